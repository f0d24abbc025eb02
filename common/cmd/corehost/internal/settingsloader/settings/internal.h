// What the files of this package share: the component logger and error helper.
#pragma once

#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::settings {

const logger::ComponentLogger& Log();
const errordef::Helper& Errors();

}  // namespace norvak::corehost::settings
