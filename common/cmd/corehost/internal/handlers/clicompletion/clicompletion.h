// The shell-completion routes: install the command-line program's completions and say whether
// they are installed.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/clicompletion/clicompletion.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::clicompletion {

using backend::clicompletion::Status;

class CompletionInstaller {
 public:
  virtual ~CompletionInstaller() = default;
  virtual base::Error InstallCompletions(const base::Context& ctx) = 0;
  // The state and, where the completions are not installed, why.
  virtual base::Result<Status> InstallStatus(const base::Context& ctx) = 0;
};

// The command-line configuration component, as far as these routes use it.
class CmdlineConfiguration {
 public:
  virtual ~CmdlineConfiguration() = default;
  virtual std::shared_ptr<CompletionInstaller> ShellCompletion() = 0;
};

class Handler : public ipc::Handler {
 public:
  // A null component answers every route with "cli completions are not supported".
  explicit Handler(std::shared_ptr<CmdlineConfiguration> cmdlineInstaller)
      : cmdlineInstaller(std::move(cmdlineInstaller)) {}

  std::vector<ipc::Route> Routes() override;

  base::Error InstallCliCompletions(const base::Context& ctx);
  base::Result<Status> GetCliCompletionsStatus(const base::Context& ctx);

 private:
  std::shared_ptr<CmdlineConfiguration> cmdlineInstaller;
};

}  // namespace norvak::corehost::handlers::clicompletion
