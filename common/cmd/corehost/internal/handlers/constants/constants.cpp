#include "common/cmd/corehost/internal/handlers/constants/constants.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::constants {

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/constants",
           [this](ipc::Session& s) { return Answer(s, GetConstants(s.RequestContext())); },
           {AllowAny}}};
}

base::Result<backend::constants::Constants> Handler::GetConstants(const base::Context& ctx) {
  backend::constants::Constants c;
  c.AskpassBinary = askpassBinary ? askpassBinary() : paths::InstallPaths().AskpassBinary();
  auto norvak = norvakBinary ? norvakBinary() : paths::InstallPaths().NorvakBinary();
  if (!norvak.ok()) return norvak.error();
  c.NorvakBinary = *norvak;
  auto askmate = getNorvakAskmateBinaryPath(ctx);
  if (!askmate.ok()) return askmate.error();
  c.NorvakAskmateBinary = *askmate;
  return c;
}

base::Result<std::string> Handler::getNorvakAskmateBinaryPath(const base::Context& ctx) {
  auto candidates = listPlugins(ctx);
  if (!candidates.ok()) return candidates.error();
  // A candidate's own validation failure does not matter: its path is still the plug-in's.
  for (const auto& candidate : *candidates) {
    if (candidate.Name == "askmate") return candidate.Path;
  }
  return std::string("norvak");
}

}  // namespace norvak::corehost::handlers::constants
