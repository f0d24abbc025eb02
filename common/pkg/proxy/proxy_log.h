// The proxy package's component logger.
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::proxy {

const logger::ComponentLogger& ProxyLog();

}  // namespace norvak::proxy
