// The account-settings service on loopback for tests: every operation under
// "/v2/account-settings/" (under any path prefix), the organisation's settings for the fetch and settings reads, a
// report taken, and answers as a test sets them. It records every request it read and reads
// and writes the wire with records of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::standins::accountsettings {

struct Answer {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(httpclient::httptest::Options options = {});

  std::string URL() const { return server_->URL(); }
  std::string Host() const { return server_->Addr(); }
  std::vector<httpclient::httptest::RecordedRequest> Requests() const { return server_->Requests(); }

  // The settings document (JSON object text) that the compliance fetch and the settings read
  // serve, with their version tags; the fetch carries its digest and a reporting URL.
  void SetSettings(std::string data, std::string compliance_tag = "v7", std::string settings_tag = "v8");
  // Answers requests of the method to the path (without its query) this way from now on.
  void Set(std::string method, std::string path, Answer answer);
  // The digest the compliance fetch gives for a document.
  static std::string Digest(const std::string& data);
  static constexpr const char* kReportingURL = "https://report.example/x?data=abc";

 private:
  explicit Server() = default;
  httpclient::httptest::Reply Handle(const httpclient::httptest::RecordedRequest& r);

  mutable std::mutex mu_;
  std::string data_ = "{}";
  std::string complianceTag_ = "v7";
  std::string settingsTag_ = "v8";
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::standins::accountsettings
