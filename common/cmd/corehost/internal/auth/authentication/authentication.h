// The identity-provider client: the browser sign-in with the authorisation-code flow and PKCE,
// the code exchange, refresh and revocation of the tokens, the hub token that serves as the
// registry password, and the legacy sign-in with a stored password or access token. It holds
// the current user and tokens in memory; keeping them is the sign-in service's work.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/time.h"
#include "base/timefield.h"

namespace norvak::httpclient {
class RoundTripper;
}

namespace norvak::corehost::auth::authentication {

struct Auth0Config {
  std::string Auth0Domain;
  std::string SignupDomain;
  std::string ClientID;
  std::string CLIClientID;
  std::string hubRedirectUri;
  std::string Audience;
};

// The two value sets; the staging flag of the backend chooses.
Auth0Config ProductionConfig();
Auth0Config StagingConfig();
// The key of the hub claim in a token's payload: the production hub's origin.
std::string HubClaimKey();

struct SignInParameters {
  std::string LoginHint;
  std::string Connection;
};

// A pending browser sign-in. The state and the verifier are secrets of this process.
struct AuthSession {
  std::string csrfToken;
  std::string verifier;
  std::string LoginURL;
  std::string SignupURL;
  base::Time created{};
};

struct User {
  std::string Username;
  std::string Email;
  std::string HubID;
  bool operator==(const User&) const = default;
};

struct Tokens {
  std::string Access;
  std::string Refresh;
  base::timefield::Time AccessExpiry;
  base::timefield::Time FamilyCreation;
  std::string ClientID;
};

using Headers = std::map<std::string, std::string>;

// Sends one JSON POST (an empty body without one) and gives the answer's body; a status
// outside 200-299 is an httpstatus::HTTPError with the status and the body.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual base::Result<std::string> Post(const base::Context& ctx, const std::string& url,
                                         const std::optional<std::string>& body, const Headers& headers) = 0;
};
// Over the process's HTTP transport (the system proxy's) unless given one; 30 s per request.
std::shared_ptr<Poster> NewHTTPPoster(std::shared_ptr<::norvak::httpclient::RoundTripper> transport = nullptr);

// What the identity provider's token endpoint answers.
struct TokenReply {
  std::string AccessToken, RefreshToken, IDToken;
  int64_t ExpiresIn = 0;
};
base::Result<TokenReply> parseTokenReply(std::string_view body);

// "state" and "code" of a callback link, or the identity provider's error description.
base::Result<std::pair<std::string, std::string>> getCSRFCode(const std::string& callbackURL);

// The payload of a three-part token.
struct TokenClaims {
  int64_t iat = 0, exp = 0;
  std::optional<User> hub;  // the hub claim, when present
};
base::Result<TokenClaims> extractClaimFromToken(const std::string& token);
base::Result<User> extractUserFromToken(const std::string& token);

// Pending sessions the client keeps at most, and how long one stays usable: a page opened and
// abandoned must not leave a state that completes a sign-in much later.
inline constexpr size_t kMaxPendingSessions = 16;
inline constexpr base::Duration kSessionLifetime = std::chrono::minutes(30);

class Client {
 public:
  // hubURL is the base of the legacy login; openBrowser shows a page in the user's browser.
  Client(std::string hubURL, Auth0Config config, std::shared_ptr<Poster> poster,
         std::function<base::Error(const std::string&)> openBrowser);

  base::Result<std::string> FetchHubToken(const base::Context& ctx);
  base::Result<authentication::User> FetchUserFromAuth0(const base::Context& ctx, const std::string& callbackURL);
  bool IsLoggedIn() const;
  void LogOut(const base::Context& ctx, bool skipBrowser);
  base::Result<AuthSession> OpenNewSession(const std::optional<SignInParameters>& params);
  base::Result<authentication::Tokens> RefreshAuth0Tokens(const base::Context& ctx,
                                                           const std::optional<authentication::Tokens>& current);
  base::Result<base::Duration> RefreshDelay(base::Duration margin) const;
  // The retry flag: whether the failure is worth another try later.
  base::Partial<bool> RequestLegacyAccessToken(const base::Context& ctx, const std::string& user,
                                                        const std::string& password);
  base::Error RevokeTokens(const base::Context& ctx);
  base::Error StartBrowserLoginSession(bool signup, const std::optional<SignInParameters>& params);
  authentication::Tokens Tokens() const;
  authentication::User User() const;

  // The time source; tests move it.
  std::function<base::Time()> now = base::Now;

 private:
  base::Result<TokenReply> tokenFromAuth0(const base::Context& ctx, std::map<std::string, std::string> body);
  base::Result<std::string> postWithRetry(const base::Context& ctx, const std::string& url,
                                          const std::optional<std::string>& body, const Headers& headers);
  void dropStaleSessions();

  std::string hubURL_;
  Auth0Config config_;
  std::shared_ptr<Poster> poster_;
  std::function<base::Error(const std::string&)> openBrowser_;

  mutable std::mutex m_;
  authentication::Tokens tokens_;
  authentication::User user_;
  std::vector<AuthSession> sessions_;
};

}  // namespace norvak::corehost::auth::authentication
