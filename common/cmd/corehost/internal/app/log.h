// The application settings package's logger and error helper (component "appmanager").
#pragma once

#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::app {

const logger::ComponentLogger& Log();
const errordef::Helper& Errs();

}  // namespace norvak::corehost::app
