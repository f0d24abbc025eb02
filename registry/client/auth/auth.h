// Answers a registry's authentication challenges on every request: bearer tokens from the
// registry's token service (form post with a refresh token or password, or GET with basic
// credentials), or basic credentials.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "common/pkg/httpclient/httpclient.h"
#include "registry/client/auth/challenge/challenge.h"
#include "registry/client/transport/transport.h"

namespace norvak::registry::client::auth {

class AuthenticationHandler {
 public:
  virtual ~AuthenticationHandler() = default;
  virtual base::Error AuthorizeRequest(httpclient::Request& req, const std::map<std::string, std::string>& params) = 0;
  virtual std::string Scheme() const = 0;
};
using Handler = std::shared_ptr<AuthenticationHandler>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::pair<std::string, std::string> Basic(const base::URL& u) = 0;
  virtual std::string RefreshToken(const base::URL& realm, const std::string& service) = 0;
  virtual void SetRefreshToken(const base::URL& realm, const std::string& service, const std::string& token) = 0;
};
using Store = std::shared_ptr<CredentialStore>;

class Scope {
 public:
  virtual ~Scope() = default;
  virtual std::string String() const = 0;
};

struct RepositoryScope : Scope {
  RepositoryScope(std::string repo, std::string cls, std::vector<std::string> actions)
      : Repository(std::move(repo)), Class(std::move(cls)), Actions(std::move(actions)) {}
  std::string String() const override;
  std::string Repository;
  std::string Class;
  std::vector<std::string> Actions;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(const std::string& line) = 0;
};

inline constexpr std::string_view kDefaultClientID = "registry-client";
inline constexpr int64_t kMinimumTokenLifetimeSeconds = 60;

// What a token service's answer gives: the token, a refresh token to keep, and the expiry.
struct TokenAnswer {
  std::string Token;
  std::string RefreshToken;
  base::Time Expiration;
};
// Reads the answer to a form post (`form_post`) or to a GET; `now` stands in for a missing
// issue time. A lifetime under a minute becomes a minute.
base::Result<TokenAnswer> ParseTokenAnswer(std::string_view body, bool form_post, base::Time now,
                                           Logger* logger = nullptr);

// A request modifier that lets each handler answer the challenges recorded for the request's
// registry.
transport::Modifier NewAuthorizer(std::shared_ptr<challenge::Manager> manager, std::vector<Handler> handlers);

Handler NewTokenHandler(std::shared_ptr<httpclient::RoundTripper> transport, Store creds, const std::string& repository,
                        std::vector<std::string> actions);
Handler NewTokenHandlerWithOptions(std::shared_ptr<httpclient::RoundTripper> transport, Store creds,
                                   bool offline_access, bool force_oauth, std::string client_id,
                                   std::vector<std::shared_ptr<Scope>> scopes, std::shared_ptr<Logger> logger,
                                   std::function<base::Time()> clock = nullptr);
Handler NewBasicHandler(Store creds);

}  // namespace norvak::registry::client::auth
