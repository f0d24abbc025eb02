#include "common/cmd/corehost/internal/config/registryaccess.h"

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/registryaccess/registryaccess_settings.h"
#include "common/cmd/corehost/internal/registryaccess/updater.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/pkg/orgpolicy/orgpolicy.h"

namespace norvak::corehost::config {

std::shared_ptr<handlers::registryaccess::Handler> NewRegistryAccessGroup(const std::shared_ptr<component::Factory>& factory,
                                                                          std::function<std::string()> accessToken) {
  auto network = component::NewSettings<registryaccess::tunnelryCIDRSettings>(factory);
  auto tunnelryCIDR = [network] { return network->Get().TunnelryCIDR; };
  // The policy travels the way the system proxy routes this application's requests to the
  // organisation's service; the proxy's credentials go with it.
  auto proxyFor = [] {
    auto r = systemproxy::DefaultManager()->routeRequest(systemproxy::clientHost, "https", "",
                                                         orgpolicy::kProductionHost, 443);
    return r.ok() && r->Upstream ? r->Upstream->String() : std::string();
  };
  auto downloader = registryaccess::NewDownloader(false, std::move(accessToken), proxyFor);
  registryaccess::UpdaterOptions o;
  o.setHTTPProxy = [](const registryaccess::Download& d) { (void)systemproxy::DefaultManager()->SetRAM(d); };
  o.tunnelryCIDR = tunnelryCIDR;
  std::shared_ptr<registryaccess::Updater> updater = registryaccess::NewUpdater(downloader, std::move(o));
  return std::make_shared<handlers::registryaccess::Handler>(updater, tunnelryCIDR);
}

void AddRegistryAccessTask(TaskInits& tasks, std::shared_ptr<handlers::registryaccess::Handler> group) {
  tasks["RAM policy updater"] = [group](const base::Context&) -> ::norvak::services::InitResult {
    return {{},
            {},
            ::norvak::services::WhileRunning(
                "RAM policy updater",
                [group](const base::Context& ctx) {
                  group->Start(ctx);
                  return base::Error();
                },
                [group] {
                  group->Stop();
                  return base::Error();
                })};
  };
}

}  // namespace norvak::corehost::config
