#include "common/cmd/corehost/internal/config/registryaccess.h"

#include <charconv>

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/config/flags.h"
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
  // A run against stand-ins finds the organisation's service at the sign-in's origin.
  const std::string origin = CloudOriginHost();
  base::URL service;
  service.Host = origin.empty() ? std::string(orgpolicy::kProductionHost) : origin;
  int port = 443;
  const std::string portText = service.Port();
  if (!portText.empty()) std::from_chars(portText.data(), portText.data() + portText.size(), port);
  auto proxyFor = [host = service.Hostname(), port] {
    auto r = systemproxy::DefaultManager()->routeRequest(systemproxy::clientHost, "https", "", host, port);
    return r.ok() && r->Upstream ? r->Upstream->String() : std::string();
  };
  auto downloader = registryaccess::NewDownloader(false, std::move(accessToken), proxyFor, origin);
  registryaccess::UpdaterOptions o;
  // Storing the policy cannot fail; the proxy applies it to each request.
  o.setHTTPProxy = [](const registryaccess::Download& d) { systemproxy::DefaultManager()->SetRAM(d).IgnoreError(); };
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
