// The extension manager's task: its API on its own pipe.
#pragma once

#include <functional>

#include "base/context.h"
#include "common/pkg/services/services.h"

namespace norvak::corehost::config {

std::function<::norvak::services::InitResult(const base::Context&)> ExtensionsManagerTask();

}  // namespace norvak::corehost::config
