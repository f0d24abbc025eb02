#include "common/cmd/corehost/internal/config/registryaccess.h"

#include "common/cmd/corehost/internal/auth/auth_settings.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/registryaccess/registryaccess_settings.h"
#include "common/cmd/corehost/internal/registryaccess/updater.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"

namespace norvak::corehost::config {

void AddRegistryAccessTask(TaskInits& tasks, const std::shared_ptr<component::Factory>& factory) {
  tasks["RAM policy updater"] = [factory](const base::Context&) -> ::norvak::services::InitResult {
    auto signIn = component::NewSettings<auth::Settings>(factory);
    auto network = component::NewSettings<registryaccess::tunnelryCIDRSettings>(factory);
    auto downloader = registryaccess::NewDownloader(false, [signIn] { return signIn->Get().AccessToken; });
    registryaccess::UpdaterOptions o;
    o.setHTTPProxy = [](const registryaccess::Download& d) { (void)systemproxy::DefaultManager()->SetRAM(d); };
    o.tunnelryCIDR = [network] { return network->Get().TunnelryCIDR; };
    std::shared_ptr<registryaccess::Updater> updater = registryaccess::NewUpdater(downloader, std::move(o));
    return {[updater, signIn](const base::Context& ctx) {
              // The stored sign-in is the first sign-in change until a sign-in service reports them;
              // nothing is pending yet, so this does not wait.
              auto s = signIn->Get();
              updater->LoginUpdated(s.Logged && !s.AccessToken.empty() ? "signed-in" : "");
              return updater->Run(ctx);
            },
            {}};
  };
}

}  // namespace norvak::corehost::config
