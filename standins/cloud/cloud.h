// The maker's cloud on loopback for tests, over TLS with a certificate authority made for the
// run: the identity provider ("/authorize", "/oauth/token", "/oauth/revoke"), the hub's web
// site and API (the desktop redirect page, the desktop token, the organisations, the legacy
// login), the organisations' registry access policies and the account-settings service under
// "/v2/account-settings/", for the tokens it issued; the remote build service's account token
// ("/v2/auth/token") and its builder groups' instance lists. It checks PKCE, issues tokens whose payload carries
// the hub claim, forgets revoked refresh tokens, and answers a path as a test says (a status
// for the next requests, or a delay). It reads and writes the wire with records of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "standins/accountsettings/accountsettings.h"

namespace norvak::standins::cloud {

struct Account {
  std::string Username = "rowan";
  std::string Email = "rowan@example.com";
  std::string HubID = "0f3c2a5e-6a2b-4b1d-9f7e-1c2d3e4f5a6b";
  std::string Password = "hunter2";
  std::vector<std::string> Organizations = {"acme"};
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Account account = {});

  std::string URL() const { return server_->URL(); }
  std::string Host() const { return server_->Addr(); }
  const std::string& CACertPEM() const { return ca_; }
  std::vector<httpclient::httptest::RecordedRequest> Requests() const { return server_->Requests(); }
  // Requests to a path (without the query), in order.
  std::vector<httpclient::httptest::RecordedRequest> RequestsTo(const std::string& path) const;

  // Where "/auth/desktop/redirect" sends the browser: the product's URL scheme.
  static constexpr const char* kCallbackBase = "norvak-desktop://login-callback";

  // The next `count` requests to the path get this status with the body (then the normal answers),
  // with a Retry-After of that many seconds when it is not negative.
  void FailNext(const std::string& path, int status, int count = 1, std::string body = "{}", int retryAfter = -1);
  // Every request to the path waits this long before it is answered.
  void Delay(const std::string& path, base::Duration d);
  // Lifetime of issued access tokens, "expires_in".
  void SetExpiresIn(int64_t seconds);
  void SetOrganizations(std::vector<std::string> orgs);
  // The registry access policy an organisation serves its members (JSON); none: 404.
  void SetPolicy(const std::string& org, std::string policy);
  // Every refresh token issued so far stops working, as after a revocation elsewhere.
  void RevokeAll();
  // Refresh tokens that still work.
  size_t LiveRefreshTokens() const;
  // A signed-looking token whose payload carries the account's hub claim.
  std::string MakeToken(int64_t lifetime) const;

  // The engine instances of a builder group "<account>/<group>", as the account service lists
  // them to a member of the account.
  struct Instance {
    std::string name, platform, endpoint;
  };
  void SetInstances(const std::string& group, std::vector<Instance> instances);

  // The organisation's settings as the account-settings service serves them to a signed-in user.
  accountsettings::Server& AccountSettings() { return *accountSettings_; }

  httpclient::httptest::Reply Handle(const httpclient::httptest::RecordedRequest& r);

 private:
  Server() = default;

  mutable std::mutex mu_;
  Account account_;
  std::string ca_;
  int64_t expiresIn_ = 3600;
  struct failure {
    int status, count;
    std::string body;
    int retryAfter;
  };
  std::map<std::string, failure> failures_;
  std::map<std::string, std::vector<Instance>> instances_;
  std::map<std::string, base::Duration> delays_;
  // code -> code challenge, redirect URI
  std::map<std::string, std::pair<std::string, std::string>> codes_;
  std::set<std::string> refreshTokens_;
  std::set<std::string> accessTokens_;
  std::map<std::string, std::string> policies_;  // organisation -> policy
  int serial_ = 0;
  std::unique_ptr<accountsettings::Server> accountSettings_ = accountsettings::Server::Unstarted();
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::standins::cloud
