/*
 * Runs the backend's sign-in: it restores a stored one at start, completes browser sign-ins from
 * their callback link, renews the tokens and signs out. Changes happen under the session lock: the
 * client talks to the provider, the credential store keeps the result and a timer plans the next
 * refresh. The outcome is published as records on the event stream and queued as hub info for a
 * follower that runs the callbacks. When the hub's name does not resolve during a restoration, a
 * retrier waits for it and repeats the restoration.
 */
#include "common/cmd/corehost/internal/auth/signin.h"

#include <netdb.h>

#include <atomic>
#include <shared_mutex>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/telemetry/trace.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/api/types/registry/registry.h"

namespace norvak::corehost::auth {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("auth");
  return log;
}

// The two margins keep reads and the timer apart. For a token that lives 3600 s the timer aims at
// about 3480 s, and a read refreshes by itself only from about 3540 s, when the timer has not done
// so.
constexpr base::Duration kCheckMargin = std::chrono::seconds(60);
constexpr base::Duration kScheduleMargin = std::chrono::seconds(120);
// The wait before another try when a timed refresh failed for a reason that may pass.
constexpr base::Duration kRetryableDelay = std::chrono::hours(1);
constexpr int kHubAttempts = 4;
constexpr size_t kLoginInfoQueue = 16;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

httpstatus::HTTPError* statusError(const base::Error& err) { return base::As<httpstatus::HTTPError>(err); }

// A status from 400 to 499 is the provider's verdict on the request, and repeating it would not
// help. Everything else counts as passing: a 503, but also a failure without any status, such as a
// broken connection.
bool isRetryableRefreshError(const base::Error& err) {
  auto* h = statusError(err);
  return !(h && h->Code >= 400 && h->Code <= 499);
}

// Looks exactly one layer down, which fits the single wrap that refreshAuth0Tokens puts around the
// client's error. An error without a cause does not count, and another wrap in between would have
// to be followed here.
bool isErrorDueToNetworkConnectivity(const base::Error& err) {
  base::Error cause = err.Unwrap();
  return cause && cause.Message().find("no such host") != std::string::npos;
}

// The callback link's one-time values stay out of the log.
std::string redactCallback(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u.ok()) return obfuscate::URLFromString(url);
  auto q = u->Query();
  for (const char* k : {"code", "state"}) {
    // Only keys that are present get replaced, so the log still shows when a link came without its
    // code or state.
    if (q.count(k)) q[k] = {"REDACTED"};
  }
  // The link is printed from its raw query, so the edited values have to be encoded back into it.
  u->RawQuery = base::EncodeValues(q);
  return obfuscate::URL(*u);
}

// Names are separated by a space inside the brackets: the names a and b give "[a b]".
std::string bracketed(const std::vector<std::string>& names) { return "[" + base::Join(names, " ") + "]"; }

base::Error defaultLookup(const base::Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Only the outcome of the lookup matters, so the addresses are released at once. The list may be
  // null after a failure, and freeaddrinfo is not defined for that.
  if (res) ::freeaddrinfo(res);
  if (rc != 0) return base::Errorf("lookup %s: no such host", host);
  return {};
}

// Repeats a function once the hub's host resolves: the restoration at start while the
// network is not up yet. One loop at a time.
// Ends the span however the step it covers returns.
struct endSpan {
  // Held by reference, so the guard has to be declared after its span and in the same or an inner
  // scope.
  telemetry::Span& s;
  ~endSpan() { s.End(); }
};

// The waiting runs on a task of its own, and m_ guards only running_. After the first successful
// lookup the function is called once and the loop ends.
class retrier {
 public:
  retrier(std::string domain, base::Duration interval, std::function<base::Error(const base::Context&, const std::string&)> lookup)
      : domain_(std::move(domain)), interval_(interval), lookup_(std::move(lookup)) {}
  ~retrier() { Stop(); }

  void Start(const base::Context& ctx, std::function<void(const base::Context&)> fn) {
    std::lock_guard l(m_);
    if (running_) {
      Log().Debug("Retrier is already running");
      return;
    }
    Log().Debugf("Starting the retrier for domain %s with interval %s", domain_, base::FormatDuration(interval_));
    // Set under the lock before the task exists, so a second Start at the same moment finds it and
    // leaves.
    running_ = true;
    auto [sctx, span] = telemetry::NamedSpan(ctx, "retrier.start");
    task_ = base::Task("auth retrier", [this, ctx = sctx, span, fn = std::move(fn)]() mutable {
      endSpan end{span};
      // The wait comes first, so the first lookup happens one interval after Start. When the
      // context ends during a wait, the loop ends without calling the function.
      while (!ctx.WaitFor(interval_)) {
        if (stop_.TryRecv()) break;
        Log().Infof("Looking up domain %s", domain_);
        auto [lctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
        base::Error err = lookup_(lctx, domain_);
        cancel();
        if (err) {
          Log().Info("DNS lookup failed, network is not available");
          continue;
        }
        Log().Info("DNS lookup succeeded, network is available");
        fn(ctx);
        break;
      }
      // Reached from every way out of the loop, whether a stop, the end of the context or success.
      // The function has returned by then, so running_ also covers its run.
      std::lock_guard l(m_);
      running_ = false;
    });
  }

  bool IsRunning() {
    std::lock_guard l(m_);
    return running_;
  }

  // The request is looked at only after a wait, so the join can last until the current interval is
  // over, or until a running lookup or function returns.
  void Stop() {
    (void)stop_.TrySend(true);
    task_.Join();
  }

 private:
  std::string domain_;
  base::Duration interval_;
  std::function<base::Error(const base::Context&, const std::string&)> lookup_;
  std::mutex m_;
  bool running_ = false;
  base::Channel<bool> stop_{2};
  base::Task task_;
};

class authenticator;

class heartbeatShare : public analytics::heartbeat::Collector {
 public:
  explicit heartbeatShare(std::weak_ptr<authenticator> a) : a_(std::move(a)) {}
  // Defined further down because the call needs the complete type of authenticator.
  void CollectHeartbeatData(const base::Context& ctx, analytics::data::DailyHeartbeat& hb) override;

 private:
  std::weak_ptr<authenticator> a_;
};

// Slots that change the sign-in take m_ exclusively, and the private helpers they call expect it
// to be held already, since it is not recursive. The smaller locks stateM_ and timerM_ are taken
// inside m_ or alone; taking m_ while holding one of them could deadlock.
class authenticator : public Authenticator, public std::enable_shared_from_this<authenticator> {
 public:
  // Empty options are filled in here: explicit URLs win, otherwise the staging flag picks the
  // pair. Steps that need a shared_ptr to this object wait for start().
  authenticator(const base::Context& ctx, Options o) : ctx_(ctx), o_(std::move(o)) {
    hubURL_ = !o_.hubURL.empty() ? o_.hubURL : (o_.staging ? "https://hub-stage.norvak.example" : "https://hub.norvak.example");
    registryURL_ = !o_.registryURL.empty() ? o_.registryURL
                                            : (o_.staging ? "https://index-stage.norvak.io/" : "https://index.norvak.io/v1/");
    // From here on registryURL_ ends with a slash. The hub password is stored under this form,
    // while the keys of the tokens are built from the trimmed one.
    if (registryURL_.empty() || registryURL_.back() != '/') registryURL_ += "/";
    registryFile_ = o_.registryFile;
    if (registryFile_.empty()) {
      auto p = paths::ProgramData("NorvakDesktop", "registry.json");
      registryFile_ = p.ok() ? *p : "";
    }
    familyFile_ = !o_.familyTimeFile.empty() ? o_.familyTimeFile
                                             : paths::UserPaths().GroupDir("auth-token-family-creation-time.txt");
    store_ = o_.store ? o_.store : credentialdesktop::GetHelper(credentialdesktop::LoadSettings());
    userID_ = paths::UserID();
    if (!o_.lookupHost) o_.lookupHost = defaultLookup;
    if (o_.retrierDomain.empty()) {
      auto u = base::ParseURL(hubURL_);
      o_.retrierDomain = u.ok() ? u->Hostname() : "";
    }
    retrier_ = std::make_unique<retrier>(o_.retrierDomain,
                                         o_.retrierInterval, o_.lookupHost);
    // Evaluated as signed out and without organizations, so that restriction_ holds a real answer
    // before start() publishes the first state.
    restriction_ = access_.CheckRestriction(base::Context::Background(), registryFile_, false, {});
    // Followed until the queue is closed and drained, whatever the context says by then.
    forward_ = base::Follow<NorvakHubInfo>("auth login info", loginInfoC_, base::Context::Background(),
                                           [this](std::optional<NorvakHubInfo> info) {
                                             if (info) forwardNewLoginInfo(*info);
                                           });
    closeQueue_ = base::AfterFunc(ctx_, [this] { loginInfoC_.Close(); });
  }

  // The order matters: the timer is dropped and the retrier joined before the queue closes. The
  // follower uses a raw this and ends only when its queue is closed, so it is joined after Close
  // and before the members go.
  ~authenticator() override {
    {
      std::lock_guard l(timerM_);
      timer_.Reset();
    }
    retrier_.reset();
    loginInfoC_.Close();
    forward_.Join();
  }

  // Kept out of the constructor because weak_from_this gives an empty pointer until a shared_ptr
  // owns the object.
  void start() {
    initSSECache(base::Context::Background()).IgnoreError();
    // The registry outlives the service: it holds the service weakly.
    if (o_.heartbeat) o_.heartbeat->RegisterCollector("registry", std::make_shared<heartbeatShare>(weak_from_this()));
  }

  void CollectHeartbeatData(const base::Context&, analytics::data::DailyHeartbeat& hb) {
    const NorvakHubInfo info = MakeInfo();
    hb.MustLogIn = info.MustLogIn;
    hb.LoggedIntoHub = !info.Token.empty();
    if (hb.LoggedIntoHub) {
      hb.HubID = info.Uuid;
      hb.HubIDWithoutDashes = info.Uuid;
      // The second form is the same ID with its dashes removed: "0f3c2a5e-6a2b" becomes
      // "0f3c2a5e6a2b".
      std::erase(hb.HubIDWithoutDashes, '-');
      hb.Email = info.Email;
    }
    hb.Organizations = info.Organizations;
    auto listing = store_->List();
    // Without a listing the heartbeat goes out with the fields set so far and no registry
    // addresses.
    if (!listing.ok()) return;
    for (const auto& [url, user] : *listing) hb.RegistryAddresses.push_back(obfuscate::ObfuscateString(url));
  }

  // ---- slots ----

  base::Error AutoLogin(const base::Context& ctx) override {
    // Held over the whole restoration, network calls included, so token reads that arrive
    // meanwhile wait for its outcome.
    std::unique_lock l(m_);
    Log().Info("autoLogin");
    auto [sctx, span] = telemetry::NamedSpan(ctx, "auto_login", {.attributes = {telemetry::KeyValue("nd.sample", true)}});
    base::Error err = restoreAuth0LoginFromCredentialStore(sctx);
    span.End();
    return err;
  }

  base::Error CheckCredstore(const base::Context&) override {
    std::shared_lock l(m_);
    return {};
  }

  base::Result<std::string> GetAccessToken(const base::Context& ctx) override {
    // The counter has to be read before waiting for the lock. If ten reads arrive at count 4 with
    // a token about to expire, the first refreshes and raises it to 5; the other nine see the
    // difference and share that outcome, so the rotating refresh token is used once.
    const uint64_t arrived = flights_.load();
    std::unique_lock l(m_);
    // The tokens changed while this read waited for the lock: it takes that outcome rather
    // than refreshing the same tokens once more.
    if (flights_.load() != arrived) {
      // A failed refresh is shared as well, so the waiting reads do not each repeat a request that
      // has just failed.
      if (lastFlight_) return lastFlight_;
      return o_.client->Tokens().Access;
    }
    if (auto err = checkToken(ctx)) {
      Log().Errorf("checking token: %v", err);
      return err;
    }
    return o_.client->Tokens().Access;
  }

  base::Result<std::pair<std::string, std::string>> GetCredentials(const std::string& serverURL) override {
    // Reads may run side by side, but not while a sign-in or sign-out is rewriting the stored
    // entries.
    std::shared_lock l(m_);
    auto c = getCredentials(trimSlashes(serverURL), false);
    if (!c.ok() && serverURL.ends_with("/")) return getCredentials(serverURL, false);
    return c;
  }

  Session GetLoginSession(const base::Context&) override { return newSession(false); }
  Session GetSignupSession(const base::Context&) override { return newSession(true); }

  base::Result<std::string> GetRegistryAuth(const base::Context&, const std::string& registry) override {
    auto listing = store_->List();
    if (!listing.ok()) return base::Wrap(listing.error(), "listing credentials");
    std::map<std::string, std::string> byName;
    for (const auto& [serverURL, user] : *listing) {
      if (serverURL.find(o_.defaultRegistryDomain) != std::string::npos) {
        // The default registry's password, access token and refresh token are separate entries
        // that all contain its domain. They collapse into one name that leads to the password's
        // key, so a token entry is not handed out as the password.
        byName[o_.defaultRegistryDomain] = registryURL_;
        continue;
      }
      auto u = base::ParseURL(serverURL);
      if (u.ok() && !u->Host.empty()) {
        byName[u->Host] = serverURL;
      } else {
        // An entry without a scheme, such as "registry.example", has no host part and serves as
        // its own name.
        byName[serverURL] = serverURL;
      }
    }
    auto it = byName.find(registry);
    if (it == byName.end()) {
      std::vector<std::string> names;
      for (const auto& [n, _] : byName) names.push_back(n);
      Log().Warnf("credentials for registry %s not found; available registries %v", registry, names);
      // Unknown registries and missing credentials give an empty string and no error, so a caller
      // can go on without authentication. Other store failures are errors.
      return std::string();
    }
    auto c = GetCredentials(it->second);
    if (!c.ok()) {
      if (cli::credentialhelper::IsErrCredentialsNotFound(c.error())) {
        Log().Warnf("credentials not found for registry %v", it->second);
        return std::string();
      }
      return base::Errorf("getting credentials for %s: %w", it->second, c.error());
    }
    engineclient::api::types::registry::AuthConfig a;
    a.Username = c->first;
    a.Password = c->second;
    // The name the caller asked for, not the URL under which the credentials are stored.
    a.ServerAddress = registry;
    return engineclient::api::types::registry::EncodeAuthConfig(a);
  }

  base::Error InitSSECache(const base::Context& ctx) override {
    std::unique_lock l(m_);
    return initSSECache(ctx);
  }

  bool IsLoggedIn() override { return o_.client->IsLoggedIn(); }

  base::Error LogOut(const base::Context& ctx) override {
    std::unique_lock l(m_);
    // The sign-out itself publishes no record for the new state, so initSSECache follows to send
    // it to the event stream.
    doLogOut(ctx, false);
    return initSSECache(ctx);
  }

  // The code is exchanged for tokens, the hub token is fetched, finishLogIn checks membership and
  // features, and only then are the credentials stored and the refresh planned. The session lock
  // is held throughout, so no read sees a half-finished sign-in.
  base::Error LoginFromURL(const base::Context& ctx, const std::string& callbackURL) override {
    std::unique_lock l(m_);
    Log().Infof("login request received with auth0 NotifyCallback url: %s", redactCallback(callbackURL));
    // A second callback, for instance from another open tab, is accepted without effect while
    // somebody is signed in.
    if (o_.client->IsLoggedIn()) return {};
    publish({{"restricted", restriction_.Restricted}, {"type", "CodeReceived"}}).IgnoreError();
    auto user = o_.client->FetchUserFromAuth0(ctx, callbackURL);
    if (!user.ok()) return handleError(ctx, user.error());
    publish({{"email", user->Email}, {"restricted", restriction_.Restricted}, {"type", "UserdataReceived"},
             {"username", user->Username}})
        .IgnoreError();
    auto hubToken = o_.client->FetchHubToken(ctx);
    if (!hubToken.ok()) {
      // The exchange has already put tokens into the client, so without this sign-out it would
      // stay signed in with no registry password.
      doLogOut(ctx, false);
      return handleError(ctx, hubToken.error());
    }
    base::Error err = finishLogIn(ctx);
    if (!err) {
      base::Error stored = addCredentials(*user, *hubToken);
      // The hub token becomes the registry password, and the provider's tokens go under their own
      // keys. After a first failure the second step is left out and that error is kept.
      if (!stored) stored = addAuth0Tokens(user->Username, o_.client->Tokens());
      if (stored) {
        // Signed in with nothing stored and nothing refreshing would end at the next start
        // or expiry without a word: undo the sign-in instead.
        Log().Errorf("storing credentials after login: %v", stored);
        doLogOut(ctx, true);
        return notifyLoginFailure(ctx, stored);
      }
      scheduleRefreshBeforeExpiration(ctx);
    }
    // Reads that waited during the sign-in see the raised counter and take the new token instead
    // of checking it again.
    flightEnded({});
    return handleError(ctx, err);
  }

  // Takes no session lock, so it can be called with or without it: the client guards its own state
  // and stateM_ guards the organizations.
  NorvakHubInfo MakeInfo() override {
    auto user = o_.client->User();
    NorvakHubInfo info;
    info.BaseURL = hubURL_;
    info.Email = user.Email;
    info.Id = user.Username;
    info.MustLogIn = accessmanagement::IsRestrictionEnabled(registryFile_);
    {
      std::lock_guard l(stateM_);
      info.Organizations = organizations_;
    }
    info.Token = o_.client->Tokens().Access;
    info.Uuid = user.HubID;
    return info;
  }

  void OnSignInStatusChange(std::function<void(bool)> callback) override {
    std::unique_lock l(m_);
    statusCallbacks_.push_back(std::move(callback));
  }

  base::Error OpenBrowserForLogIn(const base::Context& ctx,
                                  const std::optional<authentication::SignInParameters>& params) override {
    std::unique_lock l(m_);
    Log().Info("open browser for login");
    if (auto err = o_.client->StartBrowserLoginSession(false, params)) return notifyLoginFailure(ctx, err);
    return {};
  }

  base::Error OpenBrowserForSignup(const base::Context& ctx) override {
    std::unique_lock l(m_);
    Log().Info("open browser for signup");
    if (auto err = o_.client->StartBrowserLoginSession(true, std::nullopt)) return notifyLoginFailure(ctx, err);
    return {};
  }

  base::Error PushNotification(const base::Context&, const base::json::Any& record) override { return publish(record); }

  base::Error StreamState(ipc::Session& s) override { return events_->Stream(s); }

 private:
  // ---- storage ----

  std::string R() const { return trimSlashes(registryURL_); }

  base::Error addCredentials(const authentication::User& user, const std::string& secret) {
    if (auto err = store_->Add({registryURL_, user.Username, secret})) return base::Wrap(err, "adding credentials to store");
    return {};
  }

  base::Error addAuth0Tokens(const std::string& user, const authentication::Tokens& t) {
    if (auto err = store_->Add({R() + "/access-token", user, t.Access})) return base::Wrap(err, "adding access token to store");
    if (auto err = store_->Add({R() + "/refresh-token", user, t.Refresh})) return base::Wrap(err, "adding refresh token to store");
    if (!t.FamilyCreation.IsZero()) {
      if (auto err = saveFamilyCreation(familyFile_, *t.FamilyCreation.t)) {
        return base::Wrap(err, "saving token family creation time");
      }
    }
    return {};
  }

  base::Result<authentication::Tokens> getAuth0Tokens() {
    auto refresh = store_->Get(R() + "/refresh-token");
    if (!refresh.ok()) {
      // Entries may also lie under a key with a doubled slash. When neither exists, the error for
      // the regular key is the one reported.
      auto legacy = store_->Get(R() + "//refresh-token");
      if (!legacy.ok()) return refresh.error();
      refresh = legacy;
    }
    authentication::Tokens t;
    auto parts = base::Split(refresh->Secret, "..");
    // A stored secret may name the client the token belongs to: "abc..xyz" gives the refresh token
    // "abc" and the client ID "xyz". Without ".." the whole secret is the token.
    if (parts.size() >= 2) {
      t.Refresh = parts[0];
      t.ClientID = parts[1];
    } else {
      t.Refresh = refresh->Secret;
    }
    auto access = store_->Get(R() + "/access-token");
    if (!access.ok()) access = store_->Get(R() + "//access-token");
    // A missing access token is no error, since the refresh that follows a restoration brings a
    // new one.
    if (access.ok()) t.Access = access->Secret;
    t.FamilyCreation = readFamilyCreation(familyFile_);
    return t;
  }

  // Covers the spellings under which getCredentials and getAuth0Tokens look for entries, so that
  // nothing is left for the next start to restore. The first failing step ends the method with its
  // error.
  base::Error deleteCredentials() {
    for (const std::string& key : {R(), R() + "/"}) {
      if (auto err = store_->Delete(key)) return base::Wrap(err, "deleting credentials from store");
    }
    if (auto err = store_->Delete(R() + "/user")) return base::Wrap(err, "deleting email from store");
    if (auto err = store_->Delete(R() + "/access-token")) return base::Wrap(err, "deleting access token from store");
    if (auto err = store_->Delete(R() + "/refresh-token")) return base::Wrap(err, "deleting refresh token from store");
    // The file exists only when a creation time was known, so its absence is no failure.
    if (::unlink(familyFile_.c_str()) != 0 && errno != ENOENT) {
      return base::Wrap(base::PathErrno("remove", familyFile_, errno), "deleting family token creation time file");
    }
    for (const char* legacy : {"//access-token", "//refresh-token", "//user"}) store_->Delete(R() + legacy).IgnoreError();
    return {};
  }

  base::Result<std::pair<std::string, std::string>> getCredentials(const std::string& serverURL, bool bypassCache) {
    auto get = [&](const std::string& url) -> base::Result<credentialdesktop::Credentials> {
      if (bypassCache) {
        // Only some helpers have a cache to pass by; with the others the request falls through to
        // the plain Get.
        if (auto* c = dynamic_cast<credentialdesktop::CacheBypassingHelper*>(store_.get())) return c->GetBypassCache(url);
      }
      return store_->Get(url);
    };
    const std::string trimmed = trimSlashes(serverURL);
    auto c = get(trimmed);
    // The entry may be stored with or without the final slash, and the trimmed form is tried
    // first. If both fail, the error of the second try is returned.
    if (!c.ok()) c = get(trimmed + "/");
    if (!c.ok()) return c.error();
    return std::pair{c->Username, c->Secret};
  }

  // ---- notifier ----

  base::Error publish(const base::json::Any& record) {
    if (auto err = events_->Publish(record)) {
      Log().Errorf("publishing notification : %v", err);
      return err;
    }
    return {};
  }

  // Marks the current span, publishes the failure and gives the same error back, so a caller can
  // report and return in one statement.
  base::Error notifyLoginFailure(const base::Context& ctx, base::Error err) {
    telemetry::Span span = telemetry::SpanFromContext(ctx);
    telemetry::Error(span, err, "login failure").IgnoreError();
    publish({{"error", err.Message()}, {"type", "LoginFailure"}}).IgnoreError();
    return err;
  }

  base::Error notifyLoginRejected(const base::Context& ctx, base::Error err) {
    telemetry::Span span = telemetry::SpanFromContext(ctx);
    telemetry::Error(span, err, "login rejected").IgnoreError();
    publish({{"error", err.Message()}, {"type", "LoginRejected"}}).IgnoreError();
    return err;
  }

  void identify(const std::string& token) {
    if (o_.listener) o_.listener->LoginUpdated(token);
  }

  // When kLoginInfoQueue records are waiting, the sender blocks until the follower takes one or
  // the service's context ends.
  void queue(const NorvakHubInfo& info) {
    // Once the backend is going, the record is dropped rather than waited for.
    loginInfoC_.Send(info, ctx_).IgnoreError();
  }

  // Also called after each successful refresh, because the record and the queued info carry the
  // new access token to everyone who uses it.
  void notifyLoginSuccess() {
    auto user = o_.client->User();
    const std::string token = o_.client->Tokens().Access;
    publish({{"accessToken", token}, {"email", user.Email}, {"type", "LoginSuccess"}, {"username", user.Username}})
        .IgnoreError();
    identify(token);
    queue(MakeInfo());
  }

  void notifyNoCredentials() {
    if (restriction_.Restricted && o_.track) {
      o_.track("EventAllowedOrgsLogin", {{"OrgEnforcementMethod", accessmanagement::GetLastUsedRestrictionMethod()}});
    }
    identify("");
    // Built at the end of the sign-out, so the info shows the cleared user and organizations.
    queue(MakeInfo());
  }

  void forwardNewLoginInfo(const NorvakHubInfo& info) {
    for (const auto& cb : o_.callbacks) cb(ctx_, info);
  }

  // ---- sign-in and sign-out ----

  Session newSession(bool signup) {
    auto s = o_.client->OpenNewSession(std::nullopt);
    // The result type has no place for an error, so the caller gets a session without a URL and
    // the reason is only in the log.
    if (!s.ok()) {
      Log().Warnf("could not open a new auth session: %v", s.error());
      return {};
    }
    return {signup ? s->SignupURL : s->LoginURL};
  }

  // The first flag derives Logged from the access token instead of the user name. Without the
  // second, as on a sign-out, the email already in the settings stays as it is.
  void writeSettings(bool loggedFromToken, bool withEmail) {
    if (!o_.settings) return;
    auto info = MakeInfo();
    o_.settings->Update([&](Settings* s) {
      s->AccessToken = info.Token;
      s->Logged = loggedFromToken ? !info.Token.empty() : !info.Id.empty();
      s->MustLogIn = info.MustLogIn;
      s->Organisations = info.Organizations;
      if (withEmail) s->UserEmail = info.Email;
    });
  }

  base::Error refreshFeatures(const base::Context& ctx, bool signedIn, const std::vector<std::string>& orgs) {
    if (!o_.features) return {};
    auto before = o_.features->List(ctx);
    o_.features->UpdateOnlineFeatures(ctx, signedIn, orgs);
    auto after = o_.features->List(ctx);
    // The first call pushes the features even when no flag differs, and so does every later one
    // until a push has succeeded.
    bool changed = firstLogin_;
    for (const auto& [name, enabled] : before) {
      auto it = after.find(name);
      if (it == after.end() || it->second != enabled) changed = true;
    }
    if (!changed) return {};
    if (auto err = o_.features->SetDevOverrides(ctx, after)) {
      Log().Warnf("refreshing features: %v", err);
      return err;
    }
    firstLogin_ = false;
    return {};
  }

  // Asks for up to 999 organizations in one page, as no further page is fetched. Up to four
  // attempts follow each other without a pause.
  base::Result<std::vector<std::string>> fetchOrganizations(const base::Context& ctx) {
    const std::string url = hubURL_ + "/v2/user/orgs/?page_size=999";
    base::Result<std::string> body = base::Error::New("no attempt");
    for (int attempt = 1; attempt <= kHubAttempts; ++attempt) {
      body = hubGet(ctx, url);
      if (body.ok()) break;
      auto* h = dynamic_cast<const httpstatus::HTTPError*>(body.error().get());
      // A 401 will not change by repeating, and a finished context would fail each further
      // attempt. The last attempt returns here too, so the code after the loop has a body.
      if (attempt == kHubAttempts || (h && h->Code == 401) || ctx.IsDone()) return body.error();
      Log().Warnf("retrying http call: %s", body.error());
    }
    base::json::Any v;
    if (auto err = base::json::Unmarshal(*body, v)) return err;
    std::vector<std::string> out;
    const base::json::Any* results = nullptr;
    // Keys are compared without regard to case. An answer that is valid JSON but has no results
    // list gives an empty list, not an error.
    for (auto it = v.begin(); v.is_object() && it != v.end(); ++it) {
      if (base::EqualFold(it.key(), "Results")) results = &*it;
    }
    if (results && results->is_array()) {
      for (const auto& r : *results) {
        for (auto it = r.begin(); r.is_object() && it != r.end(); ++it) {
          if (base::EqualFold(it.key(), "OrgName") && it->is_string()) out.push_back(it->get<std::string>());
        }
      }
    }
    return out;
  }

  base::Result<std::string> hubGet(const base::Context& ctx, const std::string& url) {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", url);
    if (!req.ok()) return req.error();
    (*req)->Header.Set("X-Norvak-Desktop-ID", userID_);
    // Read from the client for each request, so a repeated attempt uses the token that is current
    // then.
    if (auto token = o_.client->Tokens().Access; !token.empty()) (*req)->Header.Set("Authorization", "Bearer " + token);
    httpclient::Client c;
    c.Transport = o_.transport;
    c.Timeout = std::chrono::seconds(30);
    auto resp = c.Do(*req);
    if (!resp.ok()) return resp.error();
    // At most 4 MiB are read. The body is read before the status is judged, because a refusal
    // carries it in its error.
    auto data = httpclient::ReadAtMost(*(*resp)->Body, 4 << 20);
    (*resp)->Body->Close().IgnoreError();
    if (!data.ok()) return data.error();
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) return httpstatus::NewHTTPError((*resp)->StatusCode, *data);
    return *data;
  }

  // The part shared by browser sign-in and restoration: organizations, restriction, features, then
  // the notices. Each failing step signs out again before it returns. The caller holds the session
  // lock.
  base::Error finishLogIn(const base::Context& ctx) {
    // Writes the settings once more on every return, after a possible sign-out, so they end up
    // matching the client's final state.
    struct writeOnExit {
      authenticator* a;
      ~writeOnExit() { a->writeSettings(true, true); }
    } guard{this};
    auto orgs = fetchOrganizations(ctx);
    if (!orgs.ok()) {
      base::Error err = base::Wrap(orgs.error(), "fetching organizations from Norvak Hub");
      Log().Errorf("%v", err);
      // Without the organizations the membership rule cannot be checked, so the sign-in is not
      // kept.
      doLogOut(ctx, false);
      return notifyLoginFailure(ctx, err);
    }
    {
      std::lock_guard l(stateM_);
      organizations_ = *orgs;
    }
    writeSettings(true, true);
    // Has to follow the fetch: the result of the constructor or of the last sign-out was worked
    // out without organizations.
    restriction_ = access_.CheckRestriction(ctx, registryFile_, o_.client->IsLoggedIn(), *orgs);
    if (restriction_.Restricted) {
      // Composed before the sign-out, because doLogOut replaces restriction_ with a result for
      // nobody signed in.
      std::string text = base::Sprintf(
          "You must be a member of the %s organization. Log in with a different account, or contact your organization "
          "owner to add your account.",
          bracketed(restriction_.AllowedOrgs));
      if (restriction_.Error) text = base::Sprintf("%v Cause: %v", text, restriction_.Error);
      base::Error err = base::Error::New(text);
      Log().Warnf("fetching restrictions while finishing login: %v", err);
      doLogOut(ctx, false);
      publish({{"orgNames", restriction_.AllowedOrgs}, {"type", "LoggedOutRestricted"}}).IgnoreError();
      return err;
    }
    writeSettings(true, true);
    if (auto ferr = refreshFeatures(ctx, true, *orgs)) {
      base::Error err = base::Wrap(ferr, "fetching features while finishing login");
      Log().Errorf("%v", err);
      doLogOut(ctx, false);
      // With a list of allowed organizations the interface gets the restricted state and their
      // names; without one it gets a plain rejection.
      if (!restriction_.AllowedOrgs.empty()) {
        publish({{"orgNames", restriction_.AllowedOrgs}, {"type", "LoggedOutRestricted"}}).IgnoreError();
      } else {
        return notifyLoginRejected(ctx, err);
      }
      return err;
    }
    // The callbacks run with the session lock held, so they must not call a slot that takes it.
    for (const auto& cb : statusCallbacks_) cb(true);
    if (o_.track) {
      const std::string hubID = o_.client->User().HubID;
      o_.track("EventUserLogins", {{"Action", "login"},
                                   {"Context", "backend"},
                                   {"Reason", "successful login"},
                                   {"HubID", hubID},
                                   {"HubIDWithoutDashes", base::ReplaceAll(hubID, "-", "")},
                                   {"OrgEnforcementMethod", accessmanagement::GetLastUsedRestrictionMethod()}});
    }
    // Comes last, so that nobody hears of a success that the restriction or the features would
    // still undo.
    notifyLoginSuccess();
    return {};
  }

  // Passes success through, so it can wrap any result. Under a restriction the record names the
  // allowed organizations instead of the error.
  base::Error handleError(const base::Context& ctx, const base::Error& err) {
    if (!err) return {};
    Log().Errorf("%v", err);
    if (restriction_.Restricted) {
      publish({{"orgNames", restriction_.AllowedOrgs}, {"type", "LoggedOutRestricted"}}).IgnoreError();
      return err;
    }
    return notifyLoginFailure(ctx, err);
  }

  // A sign-in, a refresh tried or a sign-out: the token reads waiting for the lock share it.
  void flightEnded(base::Error err) {
    // Both values change under the exclusive session lock, so a read that sees the new count under
    // that lock also sees its outcome.
    lastFlight_ = std::move(err);
    ++flights_;
  }

  // The timer goes first so that no refresh renews what is being removed. The revocation needs the
  // tokens the client still holds and so precedes its LogOut, and the settings and notices come
  // after it to show the cleared state. A failed deletion or revocation is only logged and does
  // not stop the sign-out.
  void doLogOut(const base::Context& ctx, bool skipBrowser) {
    cancelRefresh();
    {
      std::lock_guard l(stateM_);
      organizations_.clear();
    }
    restriction_ = access_.CheckRestriction(ctx, registryFile_, false, {});
    if (auto err = deleteCredentials()) Log().Warnf("deleting credentials: %s", err);
    if (auto err = o_.client->RevokeTokens(ctx)) Log().Errorf("revoking auth0 tokens: %s", err);
    o_.client->LogOut(ctx, skipBrowser);
    refreshFeatures(ctx, false, {}).IgnoreError();
    for (const auto& cb : statusCallbacks_) cb(false);
    writeSettings(false, false);
    flightEnded({});
    notifyNoCredentials();
  }

  // Publishes the one record that describes the present state. A sign-in comes first, then a
  // restriction that could not be evaluated, then an active one, then the plain signed-out state.
  // Only the broken restriction is also returned as an error.
  base::Error initSSECache(const base::Context&) {
    if (o_.client->IsLoggedIn()) {
      notifyLoginSuccess();
      return {};
    }
    if (restriction_.Error) {
      publish({{"error", restriction_.Error.Message()}, {"type", "LoggedOutRestrictionBroken"}}).IgnoreError();
      return restriction_.Error;
    }
    if (restriction_.Restricted) {
      publish({{"orgNames", restriction_.AllowedOrgs}, {"type", "LoggedOutRestricted"}}).IgnoreError();
      return {};
    }
    publish({{"type", "LoggedOutOk"}}).IgnoreError();
    return {};
  }

  // ---- refresh ----

  base::Result<base::Duration> tokensRefreshDelay(bool beforeExpiry) {
    // The answer is an error when the expiry is nearer than the margin, and that is the callers'
    // sign to act now or to set no timer.
    auto d = o_.client->RefreshDelay(beforeExpiry ? kScheduleMargin : kCheckMargin);
    Log().Infof("delay %s, access token expiry %s", d.ok() ? base::FormatDuration(*d) : std::string("-"),
                o_.client->Tokens().AccessExpiry.String());
    if (!d.ok()) Log().Warnf("refreshing delay: %v", d.error());
    return d;
  }

  base::Error checkToken(const base::Context& ctx) {
    if (!o_.client->IsLoggedIn()) return {};
    Log().Info("checking token while logged in");
    // At least 60 s are left, or no expiry is known. A legacy sign-in has no expiry, gets a delay
    // of zero and keeps its token without a refresh.
    if (tokensRefreshDelay(false).ok()) return {};
    base::Error err = refreshAuth0Tokens(ctx, o_.client->Tokens());
    if (!err) {
      notifyLoginSuccess();
      return {};
    }
    Log().Errorf("error while checking Auth0 token: refreshing Auth0 tokens failed: %v", err);
    // The provider no longer accepts the session, so it ends here and the read itself succeeds.
    // After any other failure the sign-in stays and the read gets the error.
    if (auto* h = statusError(err); h && (h->Code == 401 || h->Code == 403)) {
      notifyLoginFailure(ctx, base::Error::New("Your session has expired, and you have automatically been signed out."))
          .IgnoreError();
      doLogOut(ctx, true);
      if (o_.track) o_.track("EventUserLogins", {{"Action", "logout"}, {"Context", "backend"}, {"Reason", "expired token"}});
      return {};
    }
    return err;
  }

  // Reads, the timer and the restoration all renew through here, with the session lock held. A
  // success is shared with waiting reads, written to the settings and the store, and followed by a
  // new timer.
  base::Error refreshAuth0Tokens(const base::Context& ctx, const authentication::Tokens& tokens) {
    auto fresh = o_.client->RefreshAuth0Tokens(ctx, tokens);
    if (!fresh.ok()) {
      const std::string family = tokens.FamilyCreation.IsZero() ? "" : base::FormatRFC3339(*tokens.FamilyCreation.t);
      if (o_.track) o_.track("EventAuthTokenRefresh", {{"Success", false}, {"TokenFamilyCreationTime", family}});
      // One wrap, no more: isErrorDueToNetworkConnectivity looks for the host failure directly
      // beneath it.
      base::Error err = base::Wrap(fresh.error(), base::Sprintf("refreshing access token with family creation time %s",
                                                                family.empty() ? std::string("unknown") : family));
      flightEnded(err);
      return err;
    }
    flightEnded({});
    if (o_.settings) o_.settings->Update([&](Settings* s) { s->AccessToken = fresh->Access; });
    const std::string user = o_.client->User().Username;
    // The new tokens are already in use in memory, so a failing store is logged and does not turn
    // the refresh into a failure.
    if (auto err = addAuth0Tokens(user, *fresh)) Log().Errorf("failed to store auth tokens in the native keystore: %v", err);
    Log().Infof("refreshed tokens for %s and added them to the store, new expiry at %s", user,
                fresh->AccessExpiry.String());
    scheduleRefreshBeforeExpiration(ctx);
    return {};
  }

  void scheduleRefreshBeforeExpiration(const base::Context& ctx) {
    Log().Info("scheduling refresh");
    auto d = tokensRefreshDelay(true);
    // With less than 120 s left no timer is set. A later GetAccessToken refreshes through
    // checkToken instead.
    if (!d.ok()) {
      Log().Errorf("aborting token refresh: %s", d.error());
      return;
    }
    scheduleRefreshAfter(ctx, *d);
  }

  void cancelRefresh() {
    std::lock_guard l(timerM_);
    // Dropping the timer is not enough, since its callback may already be waiting for the session
    // lock; the new generation turns that one away.
    ++timerGen_;
    timer_.Reset();
  }

  // One pending timer: a new one replaces it, and one that fired after a sign-out or a new
  // schedule took the lock first finds its generation gone.
  void scheduleRefreshAfter(const base::Context& ctx, base::Duration delay) {
    Log().Infof("scheduling token refresh in %s", base::FormatDuration(delay));
    std::lock_guard l(timerM_);
    const uint64_t gen = ++timerGen_;
    // Held weakly, so a pending timer does not keep the service alive.
    std::weak_ptr<authenticator> self = weak_from_this();
    timer_ = base::EventLoop::Process().After("auth token refresh", delay, [self, gen, ctx] {
      auto a = self.lock();
      if (!a) return;
      if (ctx.IsDone()) {
        Log().Info("cancelled automatic refresh");
        return;
      }
      a->timerFired(ctx, gen);
    });
  }

  void timerFired(const base::Context& ctx, uint64_t gen) {
    std::unique_lock l(m_);
    {
      // Taken inside the session lock and released before the refresh, which takes timerM_ again
      // to set the next timer.
      std::lock_guard t(timerM_);
      // If the timer was set as generation 7 and a sign-out made it 8 while this call waited for
      // the lock, 7 no longer matches and the refresh is dropped.
      if (gen != timerGen_) {
        Log().Info("cancelled automatic refresh");
        return;
      }
    }
    Log().Info("automatically re-scheduling refresh");
    base::Error err = refreshAuth0Tokens(ctx, o_.client->Tokens());
    if (!err) {
      notifyLoginSuccess();
      return;
    }
    // A 503 or a lost connection is tried again in an hour. After a status from 400 to 499 no
    // timer is set, and the next token read finds out whether the session still holds.
    if (isRetryableRefreshError(err)) scheduleRefreshAfter(ctx, kRetryableDelay);
    Log().Warnf("refreshing tokens periodically: %v", err);
  }

  // ---- restoration ----

  void startRetrier(const base::Context& ctx) {
    std::weak_ptr<authenticator> self = weak_from_this();
    retrier_->Start(ctx, [self](const base::Context& c) {
      if (auto a = self.lock()) {
        // The retrier calls from its own task without any lock, while the restoration expects the
        // session lock to be held.
        std::unique_lock l(a->m_);
        a->restoreAuth0LoginFromCredentialStore(c).IgnoreError();
      }
    });
  }

  base::Error restoreAuth0LoginFromCredentialStore(const base::Context& parent) {
    auto [ctx, span] = telemetry::NamedSpan(parent, "restore_auth0_login_from_credential_store");
    base::Error err = restoreAuth0LoginFromCredentialStoreInSpan(ctx);
    span.End();
    return err;
  }

  // What the store lists decides the way: no hub password means signed out, a password without a
  // refresh token means the legacy login, and both together mean a token refresh followed by
  // finishLogIn.
  base::Error restoreAuth0LoginFromCredentialStoreInSpan(const base::Context& ctx) {
    auto listing = store_->List();
    if (!listing.ok()) return notifyLoginFailure(ctx, listing.error());
    Log().Infof("restoring Auth0 login from credential store %v", *listing);
    if (!patInStore(registryURL_, *listing)) {
      Log().Info("logging out from credentials store");
      // Token entries may remain without their password, so a full sign-out clears them before the
      // state is published.
      doLogOut(ctx, true);
      return initSSECache(ctx);
    }
    if (!refreshTokenInStore(registryURL_, *listing)) {
      Log().Info("no refresh token found -> fallback to PAT or PWD flow");
      return restorePatOrPwdLoginFromCredentialStore(ctx, *listing);
    }
    auto tokens = getAuth0Tokens();
    if (!tokens.ok()) {
      Log().Errorf("retrieving tokens from store by key: %s", registryURL_);
      return notifyLoginFailure(ctx, base::Wrap(tokens.error(), "retrieving tokens from store"));
    }
    // The store holds a sign-in this process made since it started (a browser sign-in that
    // finished before the start's restoration, or the wait for the network, got here): its own
    // schedule keeps it fresh, and refreshing its rotating refresh token here would race that.
    if (o_.client->IsLoggedIn() && !tokens->Refresh.empty() && tokens->Refresh == o_.client->Tokens().Refresh) {
      Log().Info("the stored sign-in is the current one, nothing to restore");
      return {};
    }
    base::Error err = refreshAuth0Tokens(ctx, *tokens);
    if (!err) return finishLogIn(ctx);
    // An age of 30 days or more only adds a line to the log; what happens next depends on the
    // error alone.
    if (!tokens->FamilyCreation.IsZero() && base::Now() - *tokens->FamilyCreation.t >= std::chrono::hours(24 * 30)) {
      Log().Errorf("token family was created since %s, potentially expired", tokens->FamilyCreation.String());
    }
    Log().Errorf("failed to fetch new access token: %v", err);
    // A backend that stops during the refresh learnt nothing about the stored sign-in:
    // signing out here would erase it.
    if (ctx.IsDone()) return {};
    if (isErrorDueToNetworkConnectivity(err)) {
      // The stored sign-in is kept, because an unresolved host says nothing about its tokens. The
      // retrier repeats this restoration once the hub's name resolves.
      startRetrier(ctx);
      return {};
    }
    doLogOut(ctx, true);
    if (o_.track) o_.track("EventUserLogins", {{"Action", "logout"}, {"Context", "backend"}, {"Reason", "token refresh failed"}});
    publish({{"type", "LoginOnStartupFailure"}}).IgnoreError();
    // The failure has been dealt with and reported through the record, so the caller sees no
    // error.
    return {};
  }

  base::Error restorePatOrPwdLoginFromCredentialStore(const base::Context& parent,
                                                      const std::map<std::string, std::string>& listing) {
    auto [ctx, span] = telemetry::NamedSpan(parent, "restore_pat_or_pwd_login_from_credential_store");
    endSpan end{span};
    Log().Infof("restoring Pat or pwd login from credential store %v", listing);
    // Reads past the cache, so a password changed in the store by another program is the one used.
    auto creds = getCredentials(registryURL_, true);
    if (!creds.ok()) return handleError(ctx, base::Wrap(creds.error(), "retrieving credentials from store"));
    Log().Info("logging in from credentials store");
    auto [retry, err] = o_.client->RequestLegacyAccessToken(ctx, creds->first, creds->second);
    // A retryable failure starts the retrier and is still reported below, so the user sees it
    // while the wait goes on.
    if (retry) startRetrier(ctx);
    if (err) return handleError(ctx, err);
    return finishLogIn(ctx);
  }

  base::Context ctx_;
  Options o_;
  std::string hubURL_, registryURL_, registryFile_, familyFile_, userID_;
  std::shared_ptr<credentialdesktop::Helper> store_;
  accessmanagement::AccessManager access_;
  std::shared_ptr<ipc::Events> events_ = ipc::NewEvents();

  std::shared_mutex m_;  // the session lock; see the header of each slot
  // The latest result of CheckRestriction, replaced by each sign-in and sign-out under the session
  // lock.
  accessmanagement::Restriction restriction_;
  bool firstLogin_ = true;
  std::vector<std::function<void(bool)>> statusCallbacks_;
  std::mutex stateM_;  // organizations_, read by MakeInfo without the session lock
  std::vector<std::string> organizations_;

  // Ends of token changes, read before the session lock is taken; the last outcome under it.
  std::atomic<uint64_t> flights_{0};
  // Empty after a success or a sign-out, otherwise the error of the last refresh.
  base::Error lastFlight_;

  std::mutex timerM_;
  // Raised by each new schedule and each cancellation; a timer is valid only while its own number
  // is the current one.
  uint64_t timerGen_ = 0;
  base::LoopRegistration timer_;

  std::unique_ptr<retrier> retrier_;
  base::Channel<NorvakHubInfo> loginInfoC_{kLoginInfoQueue};
  base::ChannelWatch forward_;
  base::AfterFuncRegistration closeQueue_;
};

}  // namespace

// The time is kept as RFC 3339 text, readable and writable by the owner only.
base::Error saveFamilyCreation(const std::string& path, base::Time t) {
  return jsonutil::WriteBytes(path, base::FormatRFC3339(t), 0600);
}

// A missing, unreadable or malformed file gives an unset time, which callers treat as unknown. A
// missing file is normal and is not logged.
base::timefield::Time readFamilyCreation(const std::string& path) {
  base::timefield::Time out;
  auto text = jsonutil::ReadBytes(path);
  if (!text.ok()) {
    if (!base::IsNotExist(text.error())) Log().Warnf("reading auth token family creation time: %v", text.error());
  } else if (auto parsed = base::ParseRFC3339(*text); parsed.ok()) {
    out.t = *parsed;
  } else {
    Log().Warnf("parsing auth token family creation time: %v", parsed.error());
  }
  return out;
}

// Accepts the password entry with or without the final slash, the same two forms that
// getCredentials tries.
bool patInStore(const std::string& registryURL, const std::map<std::string, std::string>& listing) {
  const std::string r = trimSlashes(registryURL);
  return listing.count(r) || listing.count(r + "/");
}

// Matches the regular key and the one with the doubled slash, so it finds exactly the entries that
// getAuth0Tokens can read.
bool refreshTokenInStore(const std::string& registryURL, const std::map<std::string, std::string>& listing) {
  const std::string r = trimSlashes(registryURL);
  return listing.count(r + "/refresh-token") || listing.count(r + "//refresh-token");
}

void heartbeatShare::CollectHeartbeatData(const base::Context& ctx, analytics::data::DailyHeartbeat& hb) {
  // The lock keeps the service alive during the call. Once the service is gone, the heartbeat is
  // left as it was.
  if (auto a = a_.lock()) a->CollectHeartbeatData(ctx, hb);
}

std::shared_ptr<Authenticator> NewAuthenticator(const base::Context& ctx, Options options) {
  auto a = std::make_shared<authenticator>(ctx, std::move(options));
  // Must follow make_shared: start() registers a weak pointer to the service, which exists only
  // once a shared_ptr owns it.
  a->start();
  return a;
}

}  // namespace norvak::corehost::auth
