// The logger of the bind registry and the change watcher.
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::grpcfuse::volume {

const logger::ComponentLogger& Log();

}  // namespace norvak::grpcfuse::volume
