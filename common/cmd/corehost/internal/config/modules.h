// The modules server: its own IPC server on the pipe norvakModulesManagerAPI, with the
// modules routes over a store and an updater made once per run of the task.
#pragma once

#include <functional>

#include "base/context.h"
#include "common/pkg/services/services.h"

namespace norvak::corehost::config {

// The pipe the modules server listens on and its clients dial.
std::string ModulesPipe();

std::function<::norvak::services::InitResult(const base::Context&)> ModulesServerTask();

}  // namespace norvak::corehost::config
