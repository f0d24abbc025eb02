// What the files of this package share: the component logger.
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::providers {

const logger::ComponentLogger& Log();

}  // namespace norvak::corehost::providers
