// The Compose bulk actions: start, stop, restart, pause, unpause or remove many Compose projects
// with one request, through the engine command-line program's compose command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/handlers/compose/compose_settings.h"
#include "common/pkg/backend/compose/compose.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::compose {

using backend::compose::Project;
using backend::compose::Result;

// The program and arguments of one compose command for a project: the engine command-line
// program directly, or `norvak` inside the project's WSL distribution when the WSL engine runs.
struct ComposeCommand {
  std::string program;
  std::vector<std::string> args;
};
ComposeCommand MakeComposeCommand(const std::string& norvakBinary, bool wslEngineEnabled,
                                  const std::vector<std::string>& args, const Project& project);

// Runs one compose command for the project within 300 s; a failure carries the combined output.
// norvakBinary gives the installation's engine command-line program.
base::Error ExecComposeCommand(const base::Context& ctx, bool wslEngineEnabled, const std::vector<std::string>& args,
                               const Project& project,
                               const std::function<base::Result<std::string>()>& norvakBinary = nullptr);

class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<component::Settings<Settings>> settings) : settings(std::move(settings)) {}

  std::vector<ipc::Route> Routes() override;

  base::Result<std::vector<Result>> ComposeBulkAction(const base::Context& ctx, const std::string& action,
                                                     const std::vector<Project>& projects,
                                                     const std::function<base::Error(base::Error)>& badRequest);

  // The program path; tests put their own in.
  std::function<base::Result<std::string>()> norvakBinary;

 private:
  std::shared_ptr<component::Settings<Settings>> settings;
};

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::handlers::compose
