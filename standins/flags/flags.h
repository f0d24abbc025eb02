// The maker's feature-flag proxy on loopback for tests, over TLS with an authority made for the
// run: POST "/v2/feature-flags/proxy/" with the client token as the whole Authorization header
// answers the toggles a test set; a wrong or missing token gets 401. A test can make the next
// answers fail with a status and body of its choice. It reads and writes the wire with records
// of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::standins::flags {

struct Toggle {
  std::string Name;
  bool Enabled = false;
  // Empty: the service's "disabled" variant.
  std::string Variant;
};

class Server {
 public:
  static constexpr const char* kPath = "/v2/feature-flags/proxy/";

  static base::Result<std::unique_ptr<Server>> Start(std::string token);

  std::string URL() const { return server_->URL(); }
  const std::string& CACertPEM() const { return ca_; }
  // The fetches that reached the toggles path, in order.
  std::vector<httpclient::httptest::RecordedRequest> Fetches() const;

  void SetToggles(std::vector<Toggle> toggles);
  // The next `count` fetches get this status and body.
  void FailNext(int status, int count, std::string body);

 private:
  Server() = default;
  httpclient::httptest::Reply Handle(const httpclient::httptest::RecordedRequest& r);

  mutable std::mutex mu_;
  std::string token_;
  std::string ca_;
  std::vector<Toggle> toggles_;
  int failStatus_ = 0;
  int failCount_ = 0;
  std::string failBody_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::standins::flags
