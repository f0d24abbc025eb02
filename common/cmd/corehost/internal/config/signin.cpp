#include "common/cmd/corehost/internal/config/signin.h"
#include "common/cmd/corehost/internal/config/flags.h"

#include "base/url.h"
#include "common/cmd/corehost/internal/auth/browser/browser.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/proxycontrolstate/proxycontrolstate.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/systemproxy/proxyurl.h"
#include "common/cmd/corehost/internal/volumebackup/manager.h"
#include "common/pkg/norvak-credential-desktop/credentials.h"
#include "common/pkg/wardholdclient/client.h"
#include "platform/env.h"

namespace norvak::corehost::config {
namespace {

// The maker's cloud at another origin, for a run against a stand-in: "https://host:port".
constexpr std::string_view kCloudOriginEnv = "NORVAK_CLOUD_ORIGIN";

// The administrator service's identity, the id of the organisation's cloud settings.
constexpr std::string_view kAdminServiceID = "admin.norvak.example";

struct endpoints {
  std::string hubURL;
  auth::authentication::Auth0Config config;
};

endpoints cloudEndpoints(bool staging) {
  endpoints e{staging ? "https://hub-stage.norvak.example" : "https://hub.norvak.example",
              staging ? auth::authentication::StagingConfig() : auth::authentication::ProductionConfig()};
  const std::string host = CloudOriginHost();
  if (host.empty()) return e;
  e.hubURL = "https://" + host;
  e.config.Auth0Domain = host;
  e.config.SignupDomain = host;
  e.config.Audience = e.hubURL;
  e.config.hubRedirectUri = e.hubURL + "/auth/desktop/redirect";
  return e;
}

class listener : public auth::Listener {
 public:
  explicit listener(std::shared_ptr<handlers::registryaccess::Handler> h) : h(std::move(h)) {}
  void LoginUpdated(const std::string& accessToken) override { h->LoginUpdated(accessToken); }

 private:
  std::shared_ptr<handlers::registryaccess::Handler> h;
};

// The feature manager as the sign-in refreshes it: the records keep their variants when they
// are applied again.
class featurer : public auth::Featurer {
 public:
  explicit featurer(std::shared_ptr<features::Manager> m) : m(std::move(m)) {}
  std::map<std::string, bool> List(const base::Context& ctx) override {
    std::map<std::string, bool> out;
    for (const auto& [name, f] : m->List(ctx)) out[name] = f.Enabled;
    return out;
  }
  base::Error SetDevOverrides(const base::Context& ctx, const std::map<std::string, bool>& chosen) override {
    std::map<features::FeatureName, features::Feature> records;
    const auto all = m->List(ctx);
    for (const auto& [name, enabled] : chosen) {
      auto it = all.find(name);
      if (it == all.end()) continue;
      records[name] = it->second;
      records[name].Enabled = enabled;
    }
    return m->SetDevOverrides(ctx, records);
  }
  void UpdateOnlineFeatures(const base::Context& ctx, bool signedIn, const std::vector<std::string>& orgs) override {
    m->UpdateOnlineFeatures(ctx, signedIn, orgs);
  }

 private:
  std::shared_ptr<features::Manager> m;
};

class startupFace : public config::Authenticator {
 public:
  explicit startupFace(std::shared_ptr<auth::Authenticator> a) : a(std::move(a)) {}
  base::Error AutoLogin(const base::Context& ctx) override { return a->AutoLogin(ctx); }
  void OnSignInStatusChange(std::function<void(bool)> callback) override { a->OnSignInStatusChange(std::move(callback)); }

 private:
  std::shared_ptr<auth::Authenticator> a;
};

class registryAuthFace : public handlers::images::RegistryAuth, public volumebackup::Authenticator {
 public:
  explicit registryAuthFace(std::shared_ptr<auth::Authenticator> a) : a(std::move(a)) {}
  base::Result<std::string> GetRegistryAuth(const base::Context& ctx, const std::string& host) override {
    return a->GetRegistryAuth(ctx, host);
  }

 private:
  std::shared_ptr<auth::Authenticator> a;
};

}  // namespace

std::string CloudOriginHost() {
  const std::string origin = platform::LookupEnv(kCloudOriginEnv).value_or("");
  auto u = base::ParseURL(origin);
  if (origin.empty() || !u.ok() || u->Scheme != "https" || u->Host.empty()) return "";
  return u->Host;
}

void LoginInfoCallbacks::Add(auth::NotifyCallback callback) {
  std::lock_guard l(m);
  callbacks.push_back(std::move(callback));
}

void LoginInfoCallbacks::Notify(const base::Context& ctx, const auth::NorvakHubInfo& info) const {
  std::vector<auth::NotifyCallback> now;
  {
    std::lock_guard l(m);
    now = callbacks;
  }
  for (const auto& cb : now) cb(ctx, info);
}

std::shared_ptr<auth::authentication::Client> NewIdentityProviderClient(bool staging) {
  auto e = cloudEndpoints(staging);
  return std::make_shared<auth::authentication::Client>(e.hubURL, e.config, auth::authentication::NewHTTPPoster(),
                                                        auth::browser::Open);
}

namespace {

// The system proxy keeps proxy passwords in the user's credential store.
class proxyCredentials : public systemproxy::Helper {
 public:
  explicit proxyCredentials(std::shared_ptr<credentialdesktop::Helper> store) : store(std::move(store)) {}
  base::Result<systemproxy::Credentials> Get(const std::string& serverURL) override {
    auto c = store->Get(serverURL);
    if (!c.ok()) return c.error();
    return systemproxy::Credentials{c->ServerURL, c->Username, c->Secret};
  }
  base::Error Add(const systemproxy::Credentials& c) override { return store->Add({c.ServerURL, c.Username, c.Secret}); }

 private:
  std::shared_ptr<credentialdesktop::Helper> store;
};

}  // namespace

void InstallProxyCredentialStore() {
  systemproxy::SetHelperFactory([](const std::string& name) -> std::shared_ptr<systemproxy::Helper> {
    return std::make_shared<proxyCredentials>(credentialdesktop::GetHelper(name));
  });
}

base::Error StoreProxyCredentials(const std::vector<std::string>& addresses, const std::string& helper) {
  InstallProxyCredentialStore();
  return systemproxy::StoreProxyCredentials(addresses,
                                            helper.empty() ? std::string(credentialdesktop::kDefaultHelper) : helper);
}

settingsloader::Options CloudSettingsOptions() {
  settingsloader::Options o;
  o.StoreProxyCredentials = StoreProxyCredentials;
  o.HTTPClient = [] { return systemproxy::Client(); };
  const std::string host = CloudOriginHost();
  o.CloudEndpoints = host.empty() ? providers::CloudEndpoints{"hub.norvak.example", "hub-stage.norvak.example"}
                                  : providers::CloudEndpoints{host, host};
  o.Signer = signature::NewServiceSigner(std::string(wardholdclient::kPipePath));
  o.AdminServiceID = std::string(kAdminServiceID);
  return o;
}

SignIn NewSignIn(const base::Context& ctx, bool staging, std::shared_ptr<auth::authentication::Client> client,
                 const std::shared_ptr<component::Factory>& factory,
                 std::shared_ptr<handlers::registryaccess::Handler> registryAccess,
                 std::shared_ptr<telemetrylink::Telemetry> tracker) {
  auth::Options o;
  o.staging = staging;
  o.hubURL = cloudEndpoints(staging).hubURL;
  o.client = client;
  o.listener = std::make_shared<listener>(std::move(registryAccess));
  o.settings = component::NewSettingsUpdater<auth::Settings>("auth", factory);
  if (tracker) o.track = [tracker](const std::string& name, const base::json::Any& fields) { tracker->TrackEvent(name, fields); };
  if (auto* live = dynamic_cast<telemetrylink::Live*>(tracker.get()); live && live->core()->features) {
    o.features = std::make_shared<featurer>(live->core()->features);
  }
  // The login-info callbacks: the engine API proxy's control state, and those that the
  // assembly adds once their components are made (the update checker, the experiments).
  auto loginInfo = std::make_shared<LoginInfoCallbacks>();
  o.callbacks.push_back(proxycontrolstate::HubLogin);
  o.callbacks.push_back([loginInfo](const base::Context& ctx, const auth::NorvakHubInfo& info) {
    loginInfo->Notify(ctx, info);
  });
  o.heartbeat = &analytics::heartbeat::Instance();
  SignIn s;
  s.loginInfo = loginInfo;
  s.client = std::move(client);
  s.service = auth::NewAuthenticator(ctx, std::move(o));
  s.startup = std::make_shared<startupFace>(s.service);
  auto face = std::make_shared<registryAuthFace>(s.service);
  s.images = face;
  s.volumes = face;
  return s;
}

}  // namespace norvak::corehost::config
