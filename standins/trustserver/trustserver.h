// A content-trust server on loopback for tests, over TLS with a certificate authority of its
// own: "/v2/" answers with a bearer challenge whose realm is its "/token", which issues a
// token for the user and password it was given; every other path wants that token. It records
// every request it read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::standins::trustserver {

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(std::string user, std::string password);

  std::string URL() const { return server_->URL(); }
  std::string Host() const { return server_->Addr(); }
  // The authority that signed the server's certificate, PEM.
  const std::string& CACertPEM() const { return ca_; }
  std::vector<httpclient::httptest::RecordedRequest> Requests() const { return server_->Requests(); }
  static constexpr const char* kToken = "trust-token";

 private:
  Server() = default;
  httpclient::httptest::Reply Handle(const httpclient::httptest::RecordedRequest& r) const;

  std::string user_, password_, ca_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::standins::trustserver
