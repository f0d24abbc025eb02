// The proxy subsystem's own file log: nothing of it reaches the backend's console or main log.
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::systemproxy {

const logger::ComponentLogger& Log();

}  // namespace norvak::corehost::systemproxy
