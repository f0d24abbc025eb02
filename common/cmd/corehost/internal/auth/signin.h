// The sign-in service: corehost's one owner of the user's sign-in to the hub. It completes the
// browser sign-in, applies the organisation restriction, keeps the tokens and the registry
// credentials in the credential store, refreshes the tokens before they expire, restores the
// sign-in at start, signs out, and tells the state stream, the listener and the login-info
// callbacks of every change.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json_any.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/auth/auth_settings.h"
#include "common/cmd/corehost/internal/auth/authentication/authentication.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/accessmanagement/accessmanagement.h"
#include "common/pkg/backend/registry/registry.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/norvak-credential-desktop/credentials.h"

namespace norvak::corehost::auth {

using backend::registry::NorvakHubInfo;
using backend::registry::Session;

// Told synchronously whether someone is signed in: the access token, empty once signed out.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void LoginUpdated(const std::string& accessToken) = 0;
};

using NotifyCallback = std::function<void(const base::Context&, const NorvakHubInfo&)>;

// The feature manager as sign-in sees it.
class Featurer {
 public:
  virtual ~Featurer() = default;
  // Feature name -> enabled.
  virtual std::map<std::string, bool> List(const base::Context& ctx) = 0;
  virtual base::Error SetDevOverrides(const base::Context& ctx, const std::map<std::string, bool>& features) = 0;
  virtual void UpdateOnlineFeatures(const base::Context& ctx, bool signedIn, const std::vector<std::string>& orgs) = 0;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Error AutoLogin(const base::Context& ctx) = 0;
  virtual base::Error CheckCredstore(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetAccessToken(const base::Context& ctx) = 0;
  // User name and secret.
  virtual base::Result<std::pair<std::string, std::string>> GetCredentials(const std::string& serverURL) = 0;
  virtual Session GetLoginSession(const base::Context& ctx) = 0;
  // The engine API's encoded credentials; empty when none are stored for the registry.
  virtual base::Result<std::string> GetRegistryAuth(const base::Context& ctx, const std::string& registry) = 0;
  virtual Session GetSignupSession(const base::Context& ctx) = 0;
  virtual base::Error InitSSECache(const base::Context& ctx) = 0;
  virtual bool IsLoggedIn() = 0;
  virtual base::Error LogOut(const base::Context& ctx) = 0;
  virtual base::Error LoginFromURL(const base::Context& ctx, const std::string& callbackURL) = 0;
  virtual NorvakHubInfo MakeInfo() = 0;
  virtual void OnSignInStatusChange(std::function<void(bool)> callback) = 0;
  virtual base::Error OpenBrowserForLogIn(const base::Context& ctx,
                                          const std::optional<authentication::SignInParameters>& params) = 0;
  virtual base::Error OpenBrowserForSignup(const base::Context& ctx) = 0;
  virtual base::Error PushNotification(const base::Context& ctx, const base::json::Any& record) = 0;
  virtual base::Error StreamState(ipc::Session& s) = 0;
};

struct Options {
  bool staging = false;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<authentication::Client> client;
  std::vector<NotifyCallback> callbacks;
  // None: features are not refreshed.
  std::shared_ptr<Featurer> features;
  // The service joins it as the collector "registry"; none: no heartbeat share.
  analytics::heartbeat::Heartbeat* heartbeat = nullptr;
  std::shared_ptr<component::SettingsUpdater<Settings>> settings;
  // Usage events (name, fields); none: not tracked.
  std::function<void(const std::string&, const base::json::Any&)> track;
  // None: the store the user's settings name.
  std::shared_ptr<credentialdesktop::Helper> store;
  // Empty: the machine-wide NorvakDesktop\registry.json.
  std::string registryFile;
  // Empty: "auth-token-family-creation-time.txt" in the user's group folder.
  std::string familyTimeFile;
  // Empty: by the staging flag.
  std::string hubURL, registryURL;
  // The network wait: the host that must resolve, how often it is tried, and the resolver.
  std::string retrierDomain;
  base::Duration retrierInterval = std::chrono::seconds(10);
  std::function<base::Error(const base::Context&, const std::string&)> lookupHost;
  // The hub's HTTP transport; none: the process's (the system proxy's).
  std::shared_ptr<::norvak::httpclient::RoundTripper> transport;
  // The public registry's domain, whose credentials are the hub's.
  std::string defaultRegistryDomain = "norvak.io";
};

// The service lives until ctx ends (its forwarding task and timers with it).
std::shared_ptr<Authenticator> NewAuthenticator(const base::Context& ctx, Options options);

// The refresh-token family's start, kept beside the credential store: RFC 3339 text, 0600,
// replaced whole. Reading gives the zero time for a missing or unreadable file (with a warning
// for the latter).
base::Error saveFamilyCreation(const std::string& path, base::Time t);
base::timefield::Time readFamilyCreation(const std::string& path);

// Registry URL entries of the credential store (R is the registry URL without trailing "/").
bool patInStore(const std::string& registryURL, const std::map<std::string, std::string>& listing);
bool refreshTokenInStore(const std::string& registryURL, const std::map<std::string, std::string>& listing);

}  // namespace norvak::corehost::auth
