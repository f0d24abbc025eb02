// The sign-in service as the assembly builds it: the identity-provider client, the service over
// the user's credential store, and its faces towards the other components.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/cmd/corehost/internal/auth/signin.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/config/unavailable.h"
#include "common/cmd/corehost/internal/handlers/images/images.h"
#include "common/cmd/corehost/internal/handlers/registryaccess/registryaccess.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"

namespace norvak::corehost::volumebackup {
class Authenticator;
}

namespace norvak::corehost::config {

// The sign-in changes that components made after the sign-in service are told of: they add
// their callback here once they exist.
class LoginInfoCallbacks {
 public:
  void Add(auth::NotifyCallback callback);
  void Notify(const base::Context& ctx, const auth::NorvakHubInfo& info) const;

 private:
  mutable std::mutex m;
  std::vector<auth::NotifyCallback> callbacks;
};

struct SignIn {
  std::shared_ptr<auth::authentication::Client> client;
  std::shared_ptr<auth::Authenticator> service;
  // The same service through the interfaces the start-up, the image routes and the volumes use.
  std::shared_ptr<config::Authenticator> startup;
  std::shared_ptr<handlers::images::RegistryAuth> images;
  std::shared_ptr<volumebackup::Authenticator> volumes;
  std::shared_ptr<LoginInfoCallbacks> loginInfo;
};

// The identity provider's client, made first: the registry access downloader reads its token.
std::shared_ptr<auth::authentication::Client> NewIdentityProviderClient(bool staging);

// What the settings loader needs to fetch the organisation's settings for the signed-in user:
// the shared client through the system proxy, the account service at the sign-in's origin,
// and the privileged service's signing of the cached copy.
settingsloader::Options CloudSettingsOptions();
// The user's credential store as the system proxy's store of proxy passwords.
void InstallProxyCredentialStore();
// Keeps the credentials of proxy addresses in the store `helper` names (the default store when
// empty). The settings are read before the rest of the backend is assembled: this installs
// the store first.
base::Error StoreProxyCredentials(const std::vector<std::string>& addresses, const std::string& helper);

// The service tells the registry access group of every sign-in change.
SignIn NewSignIn(const base::Context& ctx, bool staging, std::shared_ptr<auth::authentication::Client> client,
                 const std::shared_ptr<component::Factory>& factory,
                 std::shared_ptr<handlers::registryaccess::Handler> registryAccess,
                 std::shared_ptr<telemetrylink::Telemetry> tracker);

}  // namespace norvak::corehost::config
