#include "common/cmd/corehost/internal/config/registryaccess.h"

#include "common/cmd/corehost/internal/auth/auth_settings.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/registryaccess/registryaccess_settings.h"
#include "common/cmd/corehost/internal/registryaccess/updater.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"

namespace norvak::corehost::config {

std::shared_ptr<handlers::registryaccess::Handler> NewRegistryAccessGroup(const std::shared_ptr<component::Factory>& factory) {
  auto signIn = component::NewSettings<auth::Settings>(factory);
  auto network = component::NewSettings<registryaccess::tunnelryCIDRSettings>(factory);
  auto tunnelryCIDR = [network] { return network->Get().TunnelryCIDR; };
  auto downloader = registryaccess::NewDownloader(false, [signIn] { return signIn->Get().AccessToken; });
  registryaccess::UpdaterOptions o;
  o.setHTTPProxy = [](const registryaccess::Download& d) { (void)systemproxy::DefaultManager()->SetRAM(d); };
  o.tunnelryCIDR = tunnelryCIDR;
  std::shared_ptr<registryaccess::Updater> updater = registryaccess::NewUpdater(downloader, std::move(o));
  return std::make_shared<handlers::registryaccess::Handler>(updater, tunnelryCIDR);
}

void AddRegistryAccessTask(TaskInits& tasks, const std::shared_ptr<component::Factory>& factory,
                           std::shared_ptr<handlers::registryaccess::Handler> group) {
  tasks["RAM policy updater"] = [factory, group](const base::Context&) -> ::norvak::services::InitResult {
    auto signIn = component::NewSettings<auth::Settings>(factory);
    return {[group, signIn](const base::Context& ctx) {
              // The stored sign-in is the first sign-in change; nothing is pending yet, so this
              // does not wait.
              auto s = signIn->Get();
              group->LoginUpdated(s.Logged && !s.AccessToken.empty() ? "signed-in" : "");
              return group->Run(ctx);
            },
            {}};
  };
}

}  // namespace norvak::corehost::config
