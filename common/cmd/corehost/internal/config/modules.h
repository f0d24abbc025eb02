// The modules server: its own IPC server on the pipe norvakModulesManagerAPI, with the
// modules routes over a store and an updater made once per run of the task.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/server/server.h"
#include "common/pkg/services/services.h"

namespace norvak::corehost::config {

// The pipe the modules server listens on and its clients dial.
std::string ModulesPipe();

struct ModulesServer {
  std::function<::norvak::services::InitResult(const base::Context&)> task;
  // The server of the task's current run, for the VM's relayed callers; null until it is made.
  std::function<std::shared_ptr<server::apiServer>()> current;
};
ModulesServer NewModulesServer();

// The application reset's modules step: an updater of its own, over the flags and the loaded
// settings, resets every module with the reason as origin.
std::function<base::Error(const base::Context&, std::string_view reason)> ModulesReset(
    std::function<bool(const base::Context&, std::string_view)> isEnabled, app::settingsAccessor settings);

}  // namespace norvak::corehost::config
