#include "common/cmd/corehost/internal/config/registryaccess.h"

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/registryaccess/registryaccess_settings.h"
#include "common/cmd/corehost/internal/registryaccess/updater.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"

namespace norvak::corehost::config {

std::shared_ptr<handlers::registryaccess::Handler> NewRegistryAccessGroup(const std::shared_ptr<component::Factory>& factory,
                                                                          std::function<std::string()> accessToken) {
  auto network = component::NewSettings<registryaccess::tunnelryCIDRSettings>(factory);
  auto tunnelryCIDR = [network] { return network->Get().TunnelryCIDR; };
  auto downloader = registryaccess::NewDownloader(false, std::move(accessToken));
  registryaccess::UpdaterOptions o;
  o.setHTTPProxy = [](const registryaccess::Download& d) { (void)systemproxy::DefaultManager()->SetRAM(d); };
  o.tunnelryCIDR = tunnelryCIDR;
  std::shared_ptr<registryaccess::Updater> updater = registryaccess::NewUpdater(downloader, std::move(o));
  return std::make_shared<handlers::registryaccess::Handler>(updater, tunnelryCIDR);
}

void AddRegistryAccessTask(TaskInits& tasks, std::shared_ptr<handlers::registryaccess::Handler> group) {
  tasks["RAM policy updater"] = [group](const base::Context&) -> ::norvak::services::InitResult {
    return {[group](const base::Context& ctx) { return group->Run(ctx); }, {}};
  };
}

}  // namespace norvak::corehost::config
