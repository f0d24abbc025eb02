/*
 * Adds an Authorization header to registry requests by matching recorded challenges with handlers.
 * The authorizer reduces a request's URL to the registry's /v2/ root, looks up the challenges kept
 * for it and passes their parameters to the handler of the same scheme. The basic handler sets the
 * header straight from the credential store. The token handler reuses a cached token until it
 * expires, then asks the realm named in the challenge for a new one, by POST or GET. Both routes
 * end in ParseTokenAnswer, and a refresh token they receive goes back to the store, where it
 * steers the next fetch to the POST route.
 */
#include "registry/client/auth/auth.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "registry/client/client.h"

namespace norvak::registry::client::auth {
namespace {

// getToken holds its lock during the token request, so this limit also bounds how long a slow
// token service holds up other requests using the same handler.
constexpr auto kTokenRequestLimit = std::chrono::seconds(15);

// Compares whole strings: a held "repository:app:pull,push" does not count as containing
// "repository:app:pull".
bool hasScope(const std::vector<std::string>& scopes, const std::string& s) {
  return std::find(scopes.begin(), scopes.end(), s) != scopes.end();
}

// Handlers run in the order given, and an error from one stops the request. The two handlers in
// this namespace set the same Authorization header, so their order matters when a registry offers
// both schemes.
class endpointAuthorizer : public transport::RequestModifier {
 public:
  endpointAuthorizer(std::shared_ptr<challenge::Manager> m, std::vector<Handler> h)
      : challenges_(std::move(m)), handlers_(std::move(h)) {}

  base::Error ModifyRequest(httpclient::Request& req) override {
    const std::string& path = req.URL.Path;
    std::string ping_path;
    if (auto v2 = path.find("/v2/"); v2 != std::string::npos) {
      // Keeps the path through the slash after v2, four characters from the match:
      // "/mirror/v2/app/tags/list" gives "/mirror/v2/".
      ping_path = path.substr(0, v2 + 4);
    } else if (auto v1 = path.find("/v1/"); v1 != std::string::npos) {
      // A v1 request is looked up under the v2 root of the same prefix, so "/v1/search" uses the
      // challenges kept for "/v2/".
      ping_path = path.substr(0, v1) + "/v2/";
    } else {
      // Paths outside the registry API pass through unchanged and without credentials.
      return {};
    }
    // Only scheme, host and path are filled in, so the request's query plays no part in the
    // lookup.
    base::URL ping;
    ping.Scheme = req.URL.Scheme;
    ping.Host = req.URL.Host;
    ping.Path = ping_path;
    auto challenges = challenges_->GetChallenges(ping);
    if (!challenges.ok()) return challenges.error();
    for (const auto& h : handlers_) {
      for (const auto& c : *challenges) {
        // The comparison is exact, so a challenge's scheme has to be in lower case to match
        // "bearer" or "basic".
        if (c.Scheme != h->Scheme()) continue;
        if (auto err = h->AuthorizeRequest(req, c.Parameters)) return err;
      }
    }
    // Also reached when no challenge matched a handler; the request then goes out without a header
    // from here.
    return {};
  }

 private:
  std::shared_ptr<challenge::Manager> challenges_;
  std::vector<Handler> handlers_;
};

struct getTokenResponse {
  std::string Token;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  // Stays at the zero time when the answer omits it, which ParseTokenAnswer replaces with the
  // current time.
  base::Time IssuedAt;
  std::string RefreshToken;
};
BOOST_DESCRIBE_STRUCT(getTokenResponse, (), (Token, AccessToken, ExpiresIn, IssuedAt, RefreshToken))
NORVAK_TAGS(getTokenResponse, {"Token", R"(json:"token")"}, {"AccessToken", R"(json:"access_token")"},
            {"ExpiresIn", R"(json:"expires_in")"}, {"IssuedAt", R"(json:"issued_at")"},
            {"RefreshToken", R"(json:"refresh_token")"})

struct postTokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  base::Time IssuedAt;
  std::string Scope;
};
BOOST_DESCRIBE_STRUCT(postTokenResponse, (), (AccessToken, RefreshToken, ExpiresIn, IssuedAt, Scope))
NORVAK_TAGS(postTokenResponse, {"AccessToken", R"(json:"access_token")"}, {"RefreshToken", R"(json:"refresh_token")"},
            {"ExpiresIn", R"(json:"expires_in")"}, {"IssuedAt", R"(json:"issued_at")"}, {"Scope", R"(json:"scope")"})

struct fetched {
  std::string token;
  base::Time expiration;
};

// Holds one token for its own scopes and renews it on demand. The cache is not keyed by realm or
// service: the challenge parameters matter only when a fetch takes place.
class tokenHandler : public AuthenticationHandler {
 public:
  // An empty client id becomes kDefaultClientID and a null clock becomes base::Now. The store and
  // the logger may be null, as both are tested before use.
  tokenHandler(std::shared_ptr<httpclient::RoundTripper> transport, Store creds, bool offline, bool force_oauth,
               std::string client_id, std::vector<std::shared_ptr<Scope>> scopes, std::shared_ptr<Logger> logger,
               std::function<base::Time()> clock)
      : creds_(std::move(creds)),
        transport_(std::move(transport)),
        clock_(clock ? std::move(clock) : [] { return base::Now(); }),
        offline_access_(offline),
        force_oauth_(force_oauth),
        client_id_(client_id.empty() ? std::string(kDefaultClientID) : std::move(client_id)),
        scopes_(std::move(scopes)),
        logger_(std::move(logger)) {}

  std::string Scheme() const override { return "bearer"; }

  base::Error AuthorizeRequest(httpclient::Request& req, const std::map<std::string, std::string>& params) override {
    std::vector<std::string> extra;
    auto q = req.URL.Query();
    // A "from" query names a second repository to read from, as in a cross-repository blob mount,
    // so the token must cover pulling there too: from=library/app adds
    // "repository:library/app:pull".
    if (auto it = q.find("from"); it != q.end() && !it->second.empty() && !it->second.front().empty()) {
      extra.push_back(RepositoryScope(it->second.front(), "", {"pull"}).String());
    }
    auto token = getToken(req.URL, params, extra);
    if (!token.ok()) return token.error();
    req.Header.Set("Authorization", "Bearer " + *token);
    return {};
  }

 private:
  base::Result<std::string> getToken(const base::URL& target, const std::map<std::string, std::string>& params,
                                     const std::vector<std::string>& extra) {
    // Held across the fetch, so requests that find the token expired together cause one fetch; the
    // others wait and then read the cache.
    std::lock_guard lock(token_lock_);
    std::vector<std::string> scopes;
    for (const auto& s : scopes_) scopes.push_back(s->String());
    bool added = false;
    for (const auto& e : extra) {
      if (!hasScope(scopes, e)) {
        scopes.push_back(e);
        added = true;
      }
    }
    // The expiry starts at the zero time, which makes the first call fetch. A token at exactly its
    // expiry is still used.
    if (clock_() > token_expiration_ || added) {
      auto t = fetchToken(target, params, scopes);
      if (!t.ok()) return t.error();
      // A token with extra scopes serves this one request and is not cached, because the cache
      // does not record which scopes its token covers.
      if (!added) {
        token_cache_ = t->token;
        token_expiration_ = t->expiration;
      }
      return t->token;
    }
    return token_cache_;
  }

  base::Result<fetched> fetchToken(const base::URL& target, const std::map<std::string, std::string>& params,
                                   const std::vector<std::string>& scopes) {
    auto realm_it = params.find("realm");
    if (realm_it == params.end()) return base::Error::New("no realm specified for token auth challenge");
    auto realm = base::ParseURL(realm_it->second);
    if (!realm.ok()) return base::Errorf("invalid token auth challenge realm: %s", realm.error());
    // Credentials go to the realm the registry names only over TLS, or in the clear when the
    // registry itself is reached in the clear: a registry on https cannot send them elsewhere
    // unprotected.
    if (realm->Scheme != "https" && !(realm->Scheme == "http" && target.Scheme == "http")) {
      return base::Errorf("refusing to send credentials to token realm %s: it must use https", realm->String());
    }
    std::string service;
    if (auto it = params.find("service"); it != params.end()) service = it->second;
    // The store is asked only once the realm has passed the check above, and a null store counts
    // as having no refresh token.
    std::string refresh = creds_ ? creds_->RefreshToken(*realm, service) : "";
    // A refresh token can be redeemed only by the form post, so having one selects that route even
    // when OAuth is not forced.
    if (!refresh.empty() || force_oauth_) return fetchTokenWithOAuth(*realm, refresh, service, scopes);
    return fetchTokenWithBasicAuth(*realm, service, scopes);
  }

  // The caller gets the response with its body open; readAnswer closes it.
  base::Result<httpclient::ResponsePtr> send(const httpclient::RequestPtr& req) {
    httpclient::Client c;
    c.Transport = transport_;
    c.Timeout = kTokenRequestLimit;
    return c.Do(req);
  }

  base::Result<fetched> fetchTokenWithOAuth(const base::URL& realm, const std::string& refresh,
                                            const std::string& service, const std::vector<std::string>& scopes) {
    base::Values form;
    // The form carries the scopes as one value separated by spaces, while the GET route repeats
    // the scope parameter.
    form["scope"] = {base::Join(scopes, " ")};
    form["service"] = {service};
    form["client_id"] = {client_id_};
    if (!refresh.empty()) {
      form["grant_type"] = {"refresh_token"};
      form["refresh_token"] = {refresh};
    } else if (creds_) {
      form["grant_type"] = {"password"};
      auto [user, password] = creds_->Basic(realm);
      form["username"] = {user};
      form["password"] = {password};
      // Asks the service to include a refresh token, so that later fetches need not send the
      // password.
      form["access_type"] = {"offline"};
    } else {
      // Reached when OAuth is forced without a store: there is neither a refresh token nor a
      // password to offer.
      return base::Error::New("no supported grant type");
    }
    // Uses a background context, so cancelling the registry request does not stop the token
    // request; the time limit in send does.
    auto req = httpclient::NewRequestWithContext(base::Context::Background(), "POST", realm.String(),
                                                 httpclient::StringBody(base::EncodeValues(form)));
    if (!req.ok()) return req.error();
    (*req)->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto resp = send(*req);
    if (!resp.ok()) return resp.error();
    auto body = readAnswer(*resp);
    if (!body.ok()) return body.error();
    auto answer = ParseTokenAnswer(*body, true, clock_(), logger_.get());
    if (!answer.ok()) return answer.error();
    // Writes to the store only when the service issued a different refresh token; an omitted or
    // repeated one leaves the stored one alone.
    if (!answer->RefreshToken.empty() && answer->RefreshToken != refresh && creds_) {
      creds_->SetRefreshToken(realm, service, answer->RefreshToken);
    }
    return fetched{answer->Token, answer->Expiration};
  }

  base::Result<fetched> fetchTokenWithBasicAuth(const base::URL& realm, const std::string& service,
                                                const std::vector<std::string>& scopes) {
    base::URL u = realm;
    // Starts from the realm's own query so that parameters already in it survive.
    base::Values q = u.Query();
    if (!service.empty()) q["service"].push_back(service);
    for (const auto& s : scopes) q["scope"].push_back(s);
    if (offline_access_) {
      q["offline_token"].push_back("true");
      q["client_id"].push_back(client_id_);
    }
    std::string user, password;
    if (creds_) std::tie(user, password) = creds_->Basic(realm);
    // Both parts are needed. Otherwise the request goes out anonymously, without account or
    // header, which can be enough for public content.
    bool basic = !user.empty() && !password.empty();
    if (basic) q["account"].push_back(user);
    u.RawQuery = base::EncodeValues(q);
    auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", u.String());
    if (!req.ok()) return req.error();
    if (basic) (*req)->Header.Set("Authorization", "Basic " + base::Base64Encode(user + ":" + password));
    auto resp = send(*req);
    if (!resp.ok()) return resp.error();
    auto body = readAnswer(*resp);
    if (!body.ok()) return body.error();
    auto answer = ParseTokenAnswer(*body, false, clock_(), logger_.get());
    if (!answer.ok()) return answer.error();
    // No comparison with an old refresh token is needed, since this route is taken only when the
    // store had none.
    if (!answer->RefreshToken.empty() && creds_) creds_->SetRefreshToken(realm, service, answer->RefreshToken);
    return fetched{answer->Token, answer->Expiration};
  }

  // The body of a successful answer; a failed one as the registry error it carries.
  static base::Result<std::string> readAnswer(const httpclient::ResponsePtr& resp) {
    base::Result<std::string> out = SuccessStatus(resp->StatusCode)
                                        ? ReadBounded(*resp->Body, kMaxTokenAnswerBytes, "token answer")
                                        : base::Result<std::string>(HandleErrorResponse(resp));
    // Must come after the branches above, which still read the body. A failed close does not
    // matter because the result is already in hand.
    resp->Body->Close().IgnoreError();
    return out;
  }

  Store creds_;
  std::shared_ptr<httpclient::RoundTripper> transport_;
  std::function<base::Time()> clock_;
  bool offline_access_;
  bool force_oauth_;
  std::string client_id_;
  std::vector<std::shared_ptr<Scope>> scopes_;
  std::shared_ptr<Logger> logger_;
  // Guards the cached token and its expiry, which have to change together.
  std::mutex token_lock_;
  std::string token_cache_;
  base::Time token_expiration_{};
};

class basicHandler : public AuthenticationHandler {
 public:
  explicit basicHandler(Store creds) : creds_(std::move(creds)) {}
  std::string Scheme() const override { return "basic"; }
  base::Error AuthorizeRequest(httpclient::Request& req, const std::map<std::string, std::string>&) override {
    if (creds_) {
      // Looks up credentials by the request's own URL, whereas the token handler looks them up by
      // realm.
      auto [user, password] = creds_->Basic(req.URL);
      if (!user.empty() && !password.empty()) {
        req.Header.Set("Authorization", "Basic " + base::Base64Encode(user + ":" + password));
        return {};
      }
    }
    // Missing credentials are an error here, which stops the request, because this handler runs
    // only after the registry asked for basic authentication.
    return base::Error::New("no basic auth credentials");
  }

 private:
  Store creds_;
};

}  // namespace

// Both kinds of answer are reduced to the same four values first, so the token check, minimum
// lifetime and expiry rules apply equally to them.
base::Result<TokenAnswer> ParseTokenAnswer(std::string_view body, bool form_post, base::Time now, Logger* logger) {
  std::string token, refresh;
  int64_t expires_in = 0;
  base::Time issued_at{};
  if (form_post) {
    postTokenResponse tr;
    if (auto err = base::json::Unmarshal(body, tr)) return base::Errorf("unable to decode token response: %s", err);
    token = tr.AccessToken;
    refresh = tr.RefreshToken;
    expires_in = tr.ExpiresIn;
    issued_at = tr.IssuedAt;
  } else {
    getTokenResponse tr;
    if (auto err = base::json::Unmarshal(body, tr)) return base::Errorf("unable to decode token response: %s", err);
    // A GET answer may carry the token under either name; access_token wins when both are present.
    token = tr.AccessToken.empty() ? tr.Token : tr.AccessToken;
    refresh = tr.RefreshToken;
    expires_in = tr.ExpiresIn;
    issued_at = tr.IssuedAt;
  }
  // An empty token would be cached and sent as if it were one, from either kind of answer.
  if (token.empty()) return base::Error::New("authorization server did not include a token in the response");
  // This also covers an omitted lifetime, which reads as 0, and a negative one: 0, -5 and 30 all
  // become 60.
  if (expires_in < kMinimumTokenLifetimeSeconds) {
    expires_in = kMinimumTokenLifetimeSeconds;
    if (logger) logger->Debugf(base::Sprintf("Increasing token expiration to: %d seconds", expires_in));
  }
  if (issued_at == base::Time{}) issued_at = now;
  // A lifetime past what a time point holds lasts as long as one can.
  constexpr int64_t kLongest = int64_t{1} << 32;
  // Expiry counts from the issue time, so one issued at 12:00:00 with a lifetime of 30 expires at
  // 12:01:00. The cap of 2^32 seconds is about 136 years.
  return TokenAnswer{token, refresh, issued_at + std::chrono::seconds(std::min(expires_in, kLongest))};
}

std::string RepositoryScope::String() const {
  std::string type = "repository";
  // The class is shown only when it is neither empty nor "image": class "plugin" with repository
  // "app" and action "pull" gives "repository(plugin):app:pull".
  if (!Class.empty() && Class != "image") type += "(" + Class + ")";
  return type + ":" + Repository + ":" + base::Join(Actions, ",");
}

transport::Modifier NewAuthorizer(std::shared_ptr<challenge::Manager> manager, std::vector<Handler> handlers) {
  return std::make_shared<endpointAuthorizer>(std::move(manager), std::move(handlers));
}

// The plain form: one repository scope, no offline token, OAuth not forced, the default client id,
// no logger and the system clock.
Handler NewTokenHandler(std::shared_ptr<httpclient::RoundTripper> transport, Store creds, const std::string& repository,
                        std::vector<std::string> actions) {
  return NewTokenHandlerWithOptions(std::move(transport), std::move(creds), false, false, "",
                                    {std::make_shared<RepositoryScope>(repository, "", std::move(actions))}, nullptr);
}

Handler NewTokenHandlerWithOptions(std::shared_ptr<httpclient::RoundTripper> transport, Store creds,
                                   bool offline_access, bool force_oauth, std::string client_id,
                                   std::vector<std::shared_ptr<Scope>> scopes, std::shared_ptr<Logger> logger,
                                   std::function<base::Time()> clock) {
  return std::make_shared<tokenHandler>(std::move(transport), std::move(creds), offline_access, force_oauth,
                                        std::move(client_id), std::move(scopes), std::move(logger), std::move(clock));
}

// A null store is accepted, but the handler then fails each request it is asked to authorize.
Handler NewBasicHandler(Store creds) { return std::make_shared<basicHandler>(std::move(creds)); }

}  // namespace norvak::registry::client::auth
