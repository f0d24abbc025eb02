#include "common/cmd/corehost/internal/auth/authentication/authentication.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/format.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::auth::authentication {
namespace {

using base::json::Member;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("auth");
  return log;
}

constexpr int kMaxAttempts = 4;
constexpr size_t kMaxReply = 1 << 20;

std::string rawURLBase64(std::string_view bytes) {
  std::string s = base::Base64URLEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Base64url without padding, with Go's error texts.
base::Result<std::string> decodeRawURLBase64(std::string_view text) {
  std::string std(text);
  for (size_t i = 0; i < std.size(); ++i) {
    char& c = std[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return base::Errorf("illegal base64 data at input byte %d", int(i));
    }
  }
  if (std.size() % 4 == 1) return base::Errorf("illegal base64 data at input byte %d", int(std.size() - 1));
  std.append((4 - std.size() % 4) % 4, '=');
  return base::Base64Decode(std);
}

base::Result<std::string> randomText() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Error::New("reading random bytes failed");
  return rawURLBase64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Only for log lines: the refresh token itself is never logged.
std::string hashRefreshToken(std::string_view token) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

base::Result<base::json::Any> parseObject(std::string_view data) {
  base::json::Any v;
  if (auto err = base::json::Unmarshal(data, v)) return err;
  if (!v.is_object()) return base::Error::New("json: cannot unmarshal non-object into a record");
  return v;
}

// A string member; absent and null read as empty, any other type is an error.
base::Error readString(const base::json::Any& object, std::string_view name, std::string& out) {
  const auto* v = Member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Errorf("json: cannot unmarshal %s into string", std::string(name));
  out = v->get<std::string>();
  return {};
}

base::Error readInt(const base::json::Any& object, std::string_view name, int64_t& out) {
  const auto* v = Member(object, name);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  // Numbers read as Go's any are floats: take the ones an int64 can hold exactly.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return base::Errorf("json: cannot unmarshal %s into int64", std::string(name));
}

std::string claimTimes(const std::string& token) {
  auto c = extractClaimFromToken(token);
  if (!c.ok()) return "access sessions missing";
  return base::Sprintf("access IAT %s EXP %s", base::FormatRFC3339(base::FromUnixNano(c->iat * 1000000000)),
                       base::FormatRFC3339(base::FromUnixNano(c->exp * 1000000000)));
}

bool isClientStatusError(const base::Error& err) {
  auto* h = base::As<httpstatus::HTTPError>(err);
  return h && h->Code >= 400 && h->Code <= 499;
}

class httpPoster : public Poster {
 public:
  explicit httpPoster(std::shared_ptr<::norvak::httpclient::RoundTripper> transport) : transport_(std::move(transport)) {}
  base::Result<std::string> Post(const base::Context& ctx, const std::string& url, const std::optional<std::string>& body,
                                 const Headers& headers) override {
    auto req = httpclient::NewRequestWithContext(ctx, "POST", url, httpclient::StringBody(body.value_or("")));
    if (!req.ok()) return req.error();
    (*req)->Header.Set("Content-Type", "application/json");
    (*req)->Header.Set("User-Agent", "Norvak-Desktop");
    for (const auto& [k, v] : headers) (*req)->Header.Set(k, v);
    httpclient::Client client;
    client.Transport = transport_;
    client.Timeout = std::chrono::seconds(30);
    auto resp = client.Do(*req);
    if (!resp.ok()) return resp.error();
    auto data = httpclient::ReadAtMost(*(*resp)->Body, kMaxReply);
    (*resp)->Body->Close().IgnoreError();
    if (!data.ok()) return data.error();
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) return httpstatus::NewHTTPError((*resp)->StatusCode, *data);
    return *data;
  }

 private:
  std::shared_ptr<::norvak::httpclient::RoundTripper> transport_;
};

}  // namespace

Auth0Config ProductionConfig() {
  return {"login.norvak.example", "hub.norvak.example", "Ndk7Qx2mVb9LsT4pRw8ZyH3cJf6GaE1u",
          "Cq5Wn8Rt2Yv6Bm9Kx3Lz7Hd4Jp1Fs0Ga", "https://hub.norvak.example/auth/desktop/redirect",
          "https://hub.norvak.example"};
}

Auth0Config StagingConfig() {
  return {"login-stage.norvak.example", "hub-stage.norvak.example", "Sg3Hk8Pq1Wz5Xr9Tc2Vb6Nm4Jd7Lf0Ya",
          "Cq5Wn8Rt2Yv6Bm9Kx3Lz7Hd4Jp1Fs0Ga", "https://hub-stage.norvak.example/auth/desktop/redirect",
          "https://hub-stage.norvak.example"};
}

std::string HubClaimKey() { return ProductionConfig().Audience; }

std::shared_ptr<Poster> NewHTTPPoster(std::shared_ptr<::norvak::httpclient::RoundTripper> transport) {
  return std::make_shared<httpPoster>(std::move(transport));
}

base::Result<TokenReply> parseTokenReply(std::string_view body) {
  auto v = parseObject(body);
  if (!v.ok()) return v.error();
  TokenReply r;
  for (auto [name, out] : {std::pair{"access_token", &r.AccessToken}, {"refresh_token", &r.RefreshToken},
                           {"id_token", &r.IDToken}}) {
    if (auto err = readString(*v, name, *out)) return err;
  }
  if (auto err = readInt(*v, "expires_in", r.ExpiresIn)) return err;
  return r;
}

base::Result<std::pair<std::string, std::string>> getCSRFCode(const std::string& callbackURL) {
  auto u = base::ParseURL(callbackURL);
  if (!u.ok()) return u.error();
  auto q = base::ParseQuery(u->RawQuery);
  if (!q.ok()) return q.error();
  if (auto it = q->find("error_description"); it != q->end() && it->second.size() == 1) {
    return base::Error::New(it->second[0]);
  }
  std::string values[2];
  const char* keys[2] = {"state", "code"};
  for (int i = 0; i < 2; ++i) {
    auto it = q->find(keys[i]);
    if (it == q->end() || it->second.size() != 1) return base::Errorf("key %q not found in url", keys[i]);
    values[i] = it->second[0];
  }
  return std::pair{values[0], values[1]};
}

base::Result<TokenClaims> extractClaimFromToken(const std::string& token) {
  auto parts = base::Split(token, ".");
  if (parts.size() != 3) return base::Error::New("invalid token");
  auto payload = decodeRawURLBase64(parts[1]);
  if (!payload.ok()) return payload.error();
  auto v = parseObject(*payload);
  if (!v.ok()) return v.error();
  TokenClaims c;
  if (auto err = readInt(*v, "iat", c.iat)) return err;
  if (auto err = readInt(*v, "exp", c.exp)) return err;
  if (const auto* hub = Member(*v, HubClaimKey()); hub && !hub->is_null()) {
    if (!hub->is_object()) return base::Error::New("json: cannot unmarshal hub claim into a record");
    User u;
    if (auto err = readString(*hub, "username", u.Username)) return err;
    if (auto err = readString(*hub, "email", u.Email)) return err;
    if (auto err = readString(*hub, "uuid", u.HubID)) return err;
    c.hub = u;
  }
  return c;
}

base::Result<User> extractUserFromToken(const std::string& token) {
  auto c = extractClaimFromToken(token);
  if (!c.ok()) return c.error();
  if (!c->hub) return base::Error::New("Missing Hub claim");
  if (c->hub->Username.empty()) return base::Error::New("ID hub token does not contain username");
  if (c->hub->Email.empty()) return base::Error::New("ID hub token does not contain email");
  if (c->hub->HubID.empty()) return base::Error::New("ID hub token does not contain uuid");
  return *c->hub;
}

Client::Client(std::string hubURL, Auth0Config config, std::shared_ptr<Poster> poster,
               std::function<base::Error(const std::string&)> openBrowser)
    : hubURL_(std::move(hubURL)), config_(std::move(config)), poster_(std::move(poster)),
      openBrowser_(std::move(openBrowser)) {}

void Client::dropStaleSessions() {
  const auto cutoff = now() - kSessionLifetime;
  std::erase_if(sessions_, [&](const AuthSession& s) { return s.created < cutoff; });
}

base::Result<AuthSession> Client::OpenNewSession(const std::optional<SignInParameters>& params) {
  auto verifier = randomText();
  if (!verifier.ok()) return verifier.error();
  auto state = randomText();
  if (!state.ok()) return state.error();
  base::Values q = {{"scope", {"openid profile offline_access"}},
                    {"response_type", {"code"}},
                    {"code_challenge", {rawURLBase64(sha256(*verifier))}},
                    {"code_challenge_method", {"S256"}},
                    {"client_id", {config_.ClientID}},
                    {"redirect_uri", {config_.hubRedirectUri}},
                    {"audience", {config_.Audience}},
                    {"state", {*state}}};
  if (params && !params->LoginHint.empty()) q["login_hint"] = {params->LoginHint};
  if (params && !params->Connection.empty()) q["connection"] = {params->Connection};
  const std::string query = base::EncodeValues(q);
  AuthSession s;
  s.csrfToken = *state;
  s.verifier = *verifier;
  s.LoginURL = "https://" + config_.Auth0Domain + "/authorize?" + query;
  s.SignupURL = "https://" + config_.SignupDomain + "/signup?" + base::EncodeValues({{"auth_parameters", {query}}});
  s.created = now();
  std::lock_guard l(m_);
  dropStaleSessions();
  // The oldest attempt gives way: each GET of the session routes opens one.
  if (sessions_.size() >= kMaxPendingSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(s);
  return s;
}

base::Error Client::StartBrowserLoginSession(bool signup, const std::optional<SignInParameters>& params) {
  auto s = OpenNewSession(params);
  if (!s.ok()) return s.error();
  return openBrowser_(signup ? s->SignupURL : s->LoginURL);
}

base::Result<std::string> Client::postWithRetry(const base::Context& ctx, const std::string& url,
                                                const std::optional<std::string>& body, const Headers& headers) {
  base::Result<std::string> r = base::Error::New("no attempt");
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    r = poster_->Post(ctx, url, body, headers);
    if (r.ok() || isClientStatusError(r.error()) || attempt == kMaxAttempts || ctx.IsDone()) return r;
    Log().Warnf("retrying http call (%s): %v", url, r.error());
  }
  return r;
}

base::Result<TokenReply> Client::tokenFromAuth0(const base::Context& ctx, std::map<std::string, std::string> body) {
  const std::string url = base::Sprintf("https://%s/oauth/token", config_.Auth0Domain);
  auto send = [&](const std::string& clientID) -> base::Result<TokenReply> {
    body["client_id"] = clientID;
    base::json::Any b(body);
    auto reply = postWithRetry(ctx, url, b.dump(), {});
    if (!reply.ok()) return base::Errorf("failed to execute POST %s: %w", url, reply.error());
    return parseTokenReply(*reply);
  };
  auto r = send(config_.ClientID);
  if (!r.ok() && r.error().Message().find("The client associated with this refresh token") != std::string::npos) {
    Log().Info("trying to get an Auth0 token with the CLI client ID as the Norvak Desktop one was not used to "
               "generate the refresh token");
    return send(config_.CLIClientID);
  }
  return r;
}

base::Result<authentication::User> Client::FetchUserFromAuth0(const base::Context& ctx, const std::string& callbackURL) {
  auto sc = getCSRFCode(callbackURL);
  if (!sc.ok()) return sc.error();
  const auto& [state, code] = *sc;
  std::string verifier;
  {
    std::lock_guard l(m_);
    dropStaleSessions();
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const AuthSession& s) { return s.csrfToken == state; });
    if (it == sessions_.end()) return base::Errorf("no session found for CSRF token %s", state);
    verifier = it->verifier;
  }
  Log().Info("Getting token from Auth0");
  auto reply = tokenFromAuth0(ctx, {{"grant_type", "authorization_code"},
                                    {"code_verifier", verifier},
                                    {"code", code},
                                    {"redirect_uri", config_.hubRedirectUri}});
  if (!reply.ok()) return reply.error();
  auto user = extractUserFromToken(reply->IDToken);
  if (!user.ok()) return user.error();
  const auto t = now();
  authentication::Tokens tokens;
  tokens.Access = reply->AccessToken;
  tokens.Refresh = reply->RefreshToken;
  tokens.AccessExpiry.t = t + std::chrono::seconds(reply->ExpiresIn);
  tokens.FamilyCreation.t = t;
  Log().Infof("received tokens after swapping the authorization code at: %s", base::FormatRFC3339(t));
  {
    std::lock_guard l(m_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const AuthSession& s) { return s.csrfToken == state; });
    if (it != sessions_.end()) sessions_.erase(it);
    user_ = *user;
    tokens_ = tokens;
  }
  Log().Infof("fetched tokens for: %s, expiry at %s", user->Username, tokens.AccessExpiry.String());
  return *user;
}

base::Result<authentication::Tokens> Client::RefreshAuth0Tokens(const base::Context& ctx,
                                                                const std::optional<authentication::Tokens>& current) {
  if (!current) return base::Error::New("no current tokens");
  if (current->Refresh.empty() || current->Access.empty()) return base::Error::New("missing refresh or access token");
  if (auto c = extractClaimFromToken(current->Access); !c.ok()) {
    Log().Errorf("extracting access sessions from current token: %v", c.error());
    return base::Errorf("extracting access sessions from current token: %w", c.error());
  }
  Log().Infof("performing refresh with refresh token created with hash %s: %s", hashRefreshToken(current->Refresh),
              claimTimes(current->Access));
  Log().Info("Refreshing token from Auth0");
  auto reply = tokenFromAuth0(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", current->Refresh}});
  if (!reply.ok()) return reply.error();
  authentication::Tokens tokens;
  tokens.Access = reply->AccessToken;
  tokens.Refresh = reply->RefreshToken;
  tokens.AccessExpiry.t = now() + std::chrono::seconds(reply->ExpiresIn);
  tokens.FamilyCreation = current->FamilyCreation;
  Log().Infof("received new tokens: %s. hash of refresh token: %s", claimTimes(tokens.Access),
              hashRefreshToken(tokens.Refresh));
  auto user = extractUserFromToken(tokens.Access);
  if (!user.ok()) return user.error();
  std::lock_guard l(m_);
  tokens_ = tokens;
  user_ = *user;
  return tokens;
}

base::Result<base::Duration> Client::RefreshDelay(base::Duration margin) const {
  auto expiry = Tokens().AccessExpiry;
  if (expiry.IsZero()) return base::Duration{0};
  auto d = *expiry.t - now() - margin;
  if (d < base::Duration{0}) {
    return base::Errorf("expiry %s is in less than %s", expiry.String(), base::FormatDuration(margin));
  }
  return d;
}

base::Result<std::string> Client::FetchHubToken(const base::Context& ctx) {
  auto t = Tokens();
  Headers h = {{"X-Norvak-Desktop-ID", User().HubID}};
  if (!t.Access.empty()) h["Authorization"] = "Bearer " + t.Access;
  const std::string url = base::Sprintf("%s/v2/access-tokens/desktop-generate", config_.Audience);
  Log().Infof("Fetching Hub token on URL %s", url);
  auto reply = postWithRetry(ctx, url, std::nullopt, h);
  std::string token;
  base::Error err = reply.ok() ? base::Error() : reply.error();
  if (!err) {
    auto v = parseObject(*reply);
    err = v.ok() ? base::Error() : v.error();
    if (!err) {
      if (const auto* data = Member(*v, "data"); data && data->is_object()) err = readString(*data, "token", token);
    }
  }
  if (err) {
    Log().Errorf("fetching token from Hub (%s): %v", url, err);
    return err;
  }
  return token;
}

base::Partial<bool> Client::RequestLegacyAccessToken(const base::Context& parent, const std::string& user,
                                                              const std::string& password) {
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
  base::ScopedCancel release(cancel);
  const std::string url = base::Sprintf("%s/v2/users/login?refresh_token=true", hubURL_);
  Log().Infof("Requesting legacy access token on URL %s", url);
  base::json::Any body = {{"username", user}, {"password", password}};
  auto reply = poster_->Post(ctx, url, body.dump(), {});
  if (!reply.ok() && reply.error().Message().find("EOF") != std::string::npos) {
    Log().Warn("the hub closed the connection; retrying the legacy login quickly");
    (void)ctx.WaitFor(std::chrono::milliseconds(500));
    reply = poster_->Post(ctx, url, body.dump(), {});
  }
  if (!reply.ok()) {
    Log().Errorf("fetching token from Hub (%s): %v", url, reply.error());
    if (auto* h = base::As<httpstatus::HTTPError>(reply.error())) {
      return {false, base::Errorf("response from Hub: %s", h->Data.empty() ? h->Message() : h->Data)};
    }
    return {true, reply.error()};
  }
  auto v = parseObject(*reply);
  if (!v.ok()) return {false, v.error()};
  std::string token, twoFactor, detail;
  for (auto [name, out] : {std::pair{"token", &token}, {"login_2fa_token", &twoFactor}, {"detail", &detail}}) {
    if (auto err = readString(*v, name, *out)) return {false, err};
  }
  if (!twoFactor.empty()) {
    auto u = extractUserFromToken(twoFactor);
    if (!u.ok()) return {false, u.error()};
    std::lock_guard l(m_);
    user_ = *u;
    tokens_.Access = twoFactor;
    return {false, {}};
  }
  if (!detail.empty()) return {false, base::Error::New(detail)};
  auto u = extractUserFromToken(token);
  if (!u.ok()) return {false, u.error()};
  std::lock_guard l(m_);
  user_ = *u;
  tokens_ = {};
  tokens_.Access = token;
  return {false, {}};
}

base::Error Client::RevokeTokens(const base::Context& parent) {
  auto t = Tokens();
  if (t.Refresh.empty()) {
    Log().Info("no refresh token to revoke");
    return {};
  }
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
  base::ScopedCancel release(cancel);
  const std::string url = base::Sprintf("https://%s/oauth/revoke", config_.Auth0Domain);
  Log().Infof("Revoking auth0 refresh token using URL %s", obfuscate::URLFromString(url));
  base::json::Any body = {{"client_id", config_.ClientID}, {"token", t.Refresh}};
  auto reply = poster_->Post(ctx, url, body.dump(), {});
  return reply.ok() ? base::Error() : reply.error();
}

void Client::LogOut(const base::Context&, bool skipBrowser) {
  {
    std::lock_guard l(m_);
    if (tokens_.Access.empty()) return;
    user_ = {};
    tokens_ = {};
    sessions_.clear();
  }
  if (!skipBrowser) {
    if (auto err = openBrowser_(base::Sprintf("%s/logout?client_id=%s", config_.Audience, config_.ClientID))) {
      Log().Warnf("opening browser for logout: %s", err);
    }
  }
  Log().Info("User was logged out");
}

bool Client::IsLoggedIn() const {
  std::lock_guard l(m_);
  return !tokens_.Access.empty();
}

authentication::Tokens Client::Tokens() const {
  std::lock_guard l(m_);
  return tokens_;
}

authentication::User Client::User() const {
  std::lock_guard l(m_);
  return user_;
}

}  // namespace norvak::corehost::auth::authentication
