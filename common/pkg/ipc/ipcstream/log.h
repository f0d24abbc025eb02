// The package's component logger (field "component" = "ipcstream").
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::ipc::ipcstream {
const logger::ComponentLogger& Log();
}
