/*
 * Plays the cloud service's sign-in, account, organisation and builder endpoints for tests, with
 * all its state in memory. Start puts a test server in front of Handle, which picks the answer by
 * method and path. A sign-in goes from /authorize, which keeps a code, to /oauth/token, which
 * trades it for tokens; the two password logins give an access token directly. Paths that need a
 * bearer token look it up among the access tokens issued here. The setters change what later
 * requests see, and mu_ guards the state they share with Handle.
 */
#include "standins/cloud/cloud.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <thread>

#include "base/json_any.h"
#include "base/strings.h"
#include "base/url.h"

namespace norvak::standins::cloud {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// The stand-in's own wire records.
struct TokenRequest {
  // Serves both /oauth/token and /oauth/revoke: grant_type decides which fields the first reads,
  // and token is read only by the second.
  std::string grant_type, client_id, code, code_verifier, redirect_uri, refresh_token, token;
};
// The JSON keys are the member names, so renaming a member changes the wire format, and a new one
// must be listed here too.
BOOST_DESCRIBE_STRUCT(TokenRequest, (), (grant_type, client_id, code, code_verifier, redirect_uri, refresh_token, token))
struct TokenAnswer {
  std::string access_token, refresh_token, id_token;
  int64_t expires_in = 0;
};
BOOST_DESCRIBE_STRUCT(TokenAnswer, (), (access_token, refresh_token, id_token, expires_in))
struct LegacyLogin {
  std::string username, password;
};
BOOST_DESCRIBE_STRUCT(LegacyLogin, (), (username, password))
struct AccountLogin {
  std::string identifier, secret;
};
BOOST_DESCRIBE_STRUCT(AccountLogin, (), (identifier, secret))

std::string rawURL64(std::string_view bytes) {
  // Padding has to go because an S256 code challenge is unpadded: a 32-byte digest encodes to 44
  // characters ending in one "=", and the client sends the 43 before it.
  std::string s = base::Base64URLEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// 18 bytes give 24 characters from the URL-safe alphabet, so the text goes into a query or a JSON
// string without escaping.
std::string randomText() {
  unsigned char b[18];
  RAND_bytes(b, sizeof b);
  return rawURL64(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

Reply json(int status, std::string body) { return {status, {{"Content-Type", "application/json"}}, std::move(body)}; }

// The description is put into the JSON as it is, so it must hold no quotes or backslashes.
Reply oauthError(std::string description) {
  return json(403, R"({"error":"invalid_grant","error_description":")" + description + "\"}");
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Account account) {
  std::unique_ptr<Server> s(new Server());
  s->account_ = std::move(account);
  Server* raw = s.get();
  // The handler keeps the plain pointer, which stays valid when the unique_ptr is moved to the
  // caller. The account is set before this, as requests can arrive once the server runs.
  auto tls =
      httpclient::httptest::StartWithTestCA("Cloud Test CA", [raw](const RecordedRequest& r) { return raw->Handle(r); });
  if (!tls.ok()) return tls.error();
  s->server_ = std::move(tls->server);
  s->ca_ = std::move(tls->CAPEM);
  return s;
}

// Compares the target without its query: "/v2/user/orgs/?page=1" counts as a request to
// "/v2/user/orgs/".
std::vector<RecordedRequest> Server::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (r.Target.substr(0, r.Target.find('?')) == path) out.push_back(r);
  }
  return out;
}

// Replaces what was left of an earlier plan for the same path instead of queueing behind it. The
// path is matched without its query.
void Server::FailNext(const std::string& path, int status, int count, std::string body, int retryAfter) {
  std::lock_guard l(mu_);
  failures_[path] = {status, count, std::move(body), retryAfter};
}

// The group is "<account>/<group>", the key Handle builds from the request's path. An empty list
// answers 200 with no results, while a group never set answers 404.
void Server::SetInstances(const std::string& group, std::vector<Instance> instances) {
  std::lock_guard l(mu_);
  instances_[group] = std::move(instances);
}

// Unlike a failure, a delay is not used up: it holds for the path until it is set again, and zero
// ends it.
void Server::Delay(const std::string& path, base::Duration d) {
  std::lock_guard l(mu_);
  delays_[path] = d;
}

// Affects tokens issued from now on; those already handed out keep their "exp".
void Server::SetExpiresIn(int64_t seconds) {
  std::lock_guard l(mu_);
  expiresIn_ = seconds;
}

void Server::SetOrganizations(std::vector<std::string> orgs) {
  std::lock_guard l(mu_);
  account_.Organizations = std::move(orgs);
}

void Server::SetPolicy(const std::string& org, std::string policy) {
  std::lock_guard l(mu_);
  policies_[org] = std::move(policy);
}

// Access tokens stay admitted; only the next refresh fails, which makes the client sign in again.
void Server::RevokeAll() {
  std::lock_guard l(mu_);
  refreshTokens_.clear();
}

size_t Server::LiveRefreshTokens() const {
  std::lock_guard l(mu_);
  return refreshTokens_.size();
}

// Builds a token with the three parts of a JWT, the last one fixed text and no real signature. It
// takes no lock, since Handle calls it with mu_ held.
std::string Server::MakeToken(int64_t lifetime) const {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  base::json::Any claim = base::json::Any::object();
  claim["username"] = account_.Username;
  claim["email"] = account_.Email;
  claim["uuid"] = account_.HubID;
  // The random "jti" keeps two tokens made in the same second apart; accessTokens_ tells them
  // apart by their text alone.
  base::json::Any payload = {{"iat", now}, {"exp", now + lifetime}, {"jti", randomText()}};
  payload["https://hub.norvak.example"] = claim;
  return rawURL64(R"({"alg":"RS256","typ":"JWT"})") + "." + rawURL64(payload.dump()) + "." + rawURL64("signature");
}

// A planned failure comes first, then the delay, then the routes in order; a request that fits
// none gets 404.
Reply Server::Handle(const RecordedRequest& r) {
  const std::string path = r.Target.substr(0, r.Target.find('?'));
  const auto q = base::ParseQuery(r.Target.find('?') == std::string::npos ? "" : r.Target.substr(r.Target.find('?') + 1));
  // A query that does not parse counts as empty, so the routes see missing parameters.
  const base::Values query = q.ok() ? *q : base::Values{};
  auto one = [&](const char* k) { return query.count(k) && !query.at(k).empty() ? query.at(k)[0] : std::string(); };
  base::Duration delay{};
  {
    // This lock ends before the sleep, so a delayed path does not hold up other requests or the
    // setters.
    std::lock_guard l(mu_);
    if (auto it = delays_.find(path); it != delays_.end()) delay = it->second;
    // With a count of 2, two requests get the failure and the third goes on to the routes.
    // Failures return here, so they are not delayed.
    if (auto it = failures_.find(path); it != failures_.end() && it->second.count > 0) {
      it->second.count--;
      Reply reply = json(it->second.status, it->second.body);
      if (it->second.retryAfter >= 0) reply.Headers.emplace_back("Retry-After", std::to_string(it->second.retryAfter));
      return reply;
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  // Held to the end, so looking up a code or refresh token and erasing it is one step and two
  // requests cannot both spend it.
  std::lock_guard l(mu_);
  if (r.Method == "GET" && path == "/authorize") {
    // The user signs in on the page: the code goes back to the redirect page with the state.
    if (one("code_challenge_method") != "S256" || one("code_challenge").empty() || one("state").empty()) {
      return json(400, R"({"error":"invalid_request"})");
    }
    // The code remembers its challenge and redirect address, and the exchange must match both.
    const std::string code = randomText();
    codes_[code] = {one("code_challenge"), one("redirect_uri")};
    return {302, {{"Location", one("redirect_uri") + "?code=" + code + "&state=" + base::QueryEscape(one("state"))}}, ""};
  }
  if (r.Method == "GET" && path == "/auth/desktop/redirect") {
    // The query is passed on as text, so the escaping of the code and state stays as it was.
    const std::string target = std::string(kCallbackBase) + "?" + r.Target.substr(r.Target.find('?') + 1);
    return {302, {{"Location", target}}, ""};
  }
  if (r.Method == "POST" && path == "/oauth/token") {
    TokenRequest t;
    if (base::json::Unmarshal(r.Body, t)) return json(400, R"({"error":"invalid_request"})");
    if (t.grant_type == "authorization_code") {
      auto it = codes_.find(t.code);
      if (it == codes_.end()) return oauthError("Invalid authorization code");
      unsigned char d[SHA256_DIGEST_LENGTH];
      // The challenge was the hash of the client's verifier, so hashing the verifier sent now must
      // give the same text.
      SHA256(reinterpret_cast<const unsigned char*>(t.code_verifier.data()), t.code_verifier.size(), d);
      if (rawURL64(std::string_view(reinterpret_cast<const char*>(d), sizeof d)) != it->second.first ||
          t.redirect_uri != it->second.second) {
        return oauthError("Failed to verify code verifier");
      }
      // Erased only on success: a code buys tokens once, but a failed attempt leaves it usable.
      codes_.erase(it);
    } else if (t.grant_type == "refresh_token") {
      if (!refreshTokens_.count(t.refresh_token)) return oauthError("Unknown or invalid refresh token.");
      // Refresh tokens rotate: the old one ends here and a new one is issued below, so the number
      // of live ones stays the same.
      refreshTokens_.erase(t.refresh_token);
    } else {
      return json(400, R"({"error":"unsupported_grant_type"})");
    }
    TokenAnswer a{MakeToken(expiresIn_), "refresh-" + randomText(), MakeToken(expiresIn_), expiresIn_};
    refreshTokens_.insert(a.refresh_token);
    accessTokens_.insert(a.access_token);
    auto body = base::json::Marshal(a);
    return json(200, body.ok() ? *body : "{}");
  }
  if (r.Method == "POST" && path == "/oauth/revoke") {
    TokenRequest t;
    if (base::json::Unmarshal(r.Body, t)) return json(400, "{}");
    // Erasing an unknown token does nothing, so revoking twice also answers 200.
    refreshTokens_.erase(t.token);
    return json(200, "{}");
  }
  const std::string auth = r.Header.Get("Authorization");
  // 7 is the length of "Bearer ". The token must be one issued here; its "exp" is not read.
  const bool bearer = auth.starts_with("Bearer ") && accessTokens_.count(auth.substr(7));
  if (r.Method == "POST" && path == "/v2/access-tokens/desktop-generate") {
    if (!bearer) return json(401, R"({"message":"unauthorized"})");
    return json(200, R"({"data":{"token":"hub-token-)" + randomText() + "\"}}");
  }
  if (r.Method == "GET" && path == "/v2/user/orgs/") {
    if (!bearer) return json(401, R"({"message":"unauthorized"})");
    base::json::Any results = base::json::Any::array();
    for (const auto& o : account_.Organizations) results.push_back({{"orgname", o}, {"id", randomText()}});
    return json(200, base::json::Any({{"count", results.size()}, {"results", results}}).dump());
  }
  if (r.Method == "GET" && path.starts_with("/v2/orgs/") && path.ends_with("/settings/vetgate/policy")) {
    if (!bearer) return json(401, R"({"message":"unauthorized"})");
    // Cuts out the name between the 9-character prefix and the suffix: with "acme" the path has 37
    // characters, and 37 - 9 - 24 leaves 4. It is unescaped before it is compared with the
    // account's organisations.
    auto org = base::PathUnescape(path.substr(9, path.size() - 9 - std::string_view("/settings/vetgate/policy").size()));
    if (!org.ok()) return json(400, R"({"message":"bad organisation"})");
    const auto& orgs = account_.Organizations;
    // Membership is checked before the policy, so 403 means not a member and 404 a member's
    // organisation without a policy.
    if (std::find(orgs.begin(), orgs.end(), *org) == orgs.end()) return json(403, R"({"message":"not a member"})");
    auto it = policies_.find(*org);
    if (it == policies_.end()) return json(404, R"({"message":"no policy"})");
    return json(200, it->second);
  }
  if (path.starts_with("/v2/account-settings/")) {
    if (!bearer) return json(401, R"({"message":"unauthorized"})");
    // Any method under this prefix is passed on whole, with mu_ still held.
    return accountSettings_->Handle(r);
  }
  if (r.Method == "POST" && path == "/v2/auth/token") {
    AccountLogin login;
    if (base::json::Unmarshal(r.Body, login)) return json(400, R"({"detail":"bad request"})");
    if (login.identifier != account_.Username || login.secret != account_.Password) {
      Reply refused = json(401, R"({"detail":"Incorrect authentication credentials"})");
      refused.Headers.emplace_back("x-trace-id", "trace-" + randomText());
      return refused;
    }
    std::string token = MakeToken(expiresIn_);
    // Joins the same set as the OAuth tokens, so it opens the same bearer paths, but no refresh
    // token comes with it.
    accessTokens_.insert(token);
    return json(200, base::json::Any({{"access_token", token}}).dump());
  }
  if (r.Method == "GET" && path.starts_with("/v2/cloud-builds/accounts/")) {
    // /v2/cloud-builds/accounts/<account>/builder-groups/<group>/instances
    auto parts = base::Split(path.substr(1), "/");
    // Without the leading slash the path splits into seven parts, the account at 3 and the group
    // at 5. A path of another shape gets 404 even without a token.
    if (parts.size() != 7 || parts[4] != "builder-groups" || parts[6] != "instances") return json(404, "{}");
    if (!bearer) return json(401, R"({"message":"unauthorized"})");
    const auto& orgs = account_.Organizations;
    // The user's own name counts as an account beside the organisations.
    if (parts[3] != account_.Username && std::find(orgs.begin(), orgs.end(), parts[3]) == orgs.end()) {
      return json(403, R"({"message":"not a member"})");
    }
    auto it = instances_.find(parts[3] + "/" + parts[5]);
    if (it == instances_.end()) return json(404, R"({"message":"no such builder group"})");
    base::json::Any results = base::json::Any::array();
    for (const auto& i : it->second) results.push_back({{"name", i.name}, {"platform", i.platform}, {"endpoint", i.endpoint}});
    // A null "next" marks the list as complete, so there is one page.
    return json(200, base::json::Any({{"results", results}, {"next", nullptr}}).dump());
  }
  if (r.Method == "POST" && path == "/v2/users/login") {
    LegacyLogin login;
    if (base::json::Unmarshal(r.Body, login)) return json(400, "{}");
    if (login.username != account_.Username || login.password != account_.Password) {
      return json(401, R"({"detail":"Incorrect authentication credentials"})");
    }
    std::string token = MakeToken(expiresIn_);
    accessTokens_.insert(token);
    return json(200, base::json::Any({{"token", token}}).dump());
  }
  // A known path asked with the wrong method ends here too, where its route checks the method.
  return json(404, R"({"message":"not found"})");
}

}  // namespace norvak::standins::cloud
