/*
 * Answers two routes with names of WSL distributions. Each request lists the distributions anew,
 * and a listing error is returned before any filtering. The list then passes the filter for the
 * user's own distributions; the integrated route narrows that result further by the settings. Only
 * the names of what remains are sent.
 */
#include "common/cmd/corehost/internal/handlers/wsl/wsl.h"

#include <algorithm>

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"

namespace norvak::corehost::handlers::wsl {
namespace {

// std::map keeps names in byte order already.
std::vector<std::string> names(const DistroMap& distros) {
  std::vector<std::string> out;
  for (const auto& [name, _] : distros) out.push_back(name);
  return out;
}

}  // namespace

DistroMap WithoutNorvakDesktopDistros(const DistroMap& distros) {
  DistroMap out;
  for (const auto& [name, d] : distros) {
    // The map's key is compared here, not d.Name. A WSL 1 distribution is dropped whatever its
    // name.
    if (d.WSLVersion >= 2 && name != kMainDistroName && name != kDataDistroName) out.emplace(name, d);
  }
  return out;
}

DistroMap GetDistrosToIntegrate(const DistroMap& distros, bool enableDefault,
                                const std::vector<std::string>& integrated) {
  DistroMap out;
  for (const auto& [name, d] : WithoutNorvakDesktopDistros(distros)) {
    // Either reason is enough: with enableDefault set, the default distribution is taken even if
    // the list lacks it. A listed name that is not installed adds nothing, because the loop runs
    // over the installed ones.
    if ((enableDefault && d.IsDefault) || std::find(integrated.begin(), integrated.end(), name) != integrated.end()) {
      out.emplace(name, d);
    }
  }
  return out;
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<DistroLister> wslDistro,
                                    const std::shared_ptr<component::Factory>& factory) {
  return std::make_shared<Handler>(std::move(wslDistro), component::NewSettings<WslSettings>(factory));
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/wsl/distros", [this](ipc::Session& s) { return Answer(s, GetWslDistros(s.RequestContext())); },
       {AllowAny}},
      {Method::GET, "/wsl/distros/integrated",
       [this](ipc::Session& s) { return Answer(s, GetWslIntegratedDistros(s.RequestContext())); }, {AllowAny}},
  };
}

base::Result<std::vector<std::string>> Handler::GetWslDistros(const base::Context& ctx) {
  auto distros = wslDistro->ListDistros(ctx);
  if (!distros.ok()) return distros.error();
  return names(WithoutNorvakDesktopDistros(*distros));
}

base::Result<std::vector<std::string>> Handler::GetWslIntegratedDistros(const base::Context& ctx) {
  auto distros = wslDistro->ListDistros(ctx);
  if (!distros.ok()) return distros.error();
  WslSettings s = settings->Get();
  return names(GetDistrosToIntegrate(*distros, s.EnableIntegrationWithDefaultWslDistro, s.IntegratedWslDistros));
}

}  // namespace norvak::corehost::handlers::wsl
