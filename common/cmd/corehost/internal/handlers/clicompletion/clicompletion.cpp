#include "common/cmd/corehost/internal/handlers/clicompletion/clicompletion.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"

namespace norvak::corehost::handlers::clicompletion {
namespace {

base::Error notSupported() { return base::Error::New("cli completions are not supported"); }

}  // namespace

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::POST, "/clicompletion/install",
       [this](ipc::Session& s) { return s.Error(InstallCliCompletions(s.RequestContext())); }, {AllowHost}},
      {Method::GET, "/clicompletion/status",
       [this](ipc::Session& s) { return Answer(s, GetCliCompletionsStatus(s.RequestContext())); },
       {AllowHost}},
  };
}

base::Error Handler::InstallCliCompletions(const base::Context& ctx) {
  if (!cmdlineInstaller) return notSupported();
  return cmdlineInstaller->ShellCompletion()->InstallCompletions(ctx);
}

base::Result<Status> Handler::GetCliCompletionsStatus(const base::Context& ctx) {
  if (!cmdlineInstaller) return notSupported();
  return cmdlineInstaller->ShellCompletion()->InstallStatus(ctx);
}

}  // namespace norvak::corehost::handlers::clicompletion
