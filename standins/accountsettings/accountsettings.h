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
  // The digest the compliance fetch claims; empty: the document's own.
  void SetDigest(std::string digest);
  // Answers requests of the method to the path (without its query) this way from now on;
  // Clear goes back to the stand-in's own answers.
  void Set(std::string method, std::string path, Answer answer);
  void Clear();
  // The digest the compliance fetch gives for a document.
  static std::string Digest(const std::string& data);
  static constexpr const char* kReportingURL = "https://report.example/x?data=abc";

  // The answer to one request, for a test that serves the stand-in from a server of its own.
  httpclient::httptest::Reply Handle(const httpclient::httptest::RecordedRequest& r);
  // The stand-in without a server of its own.
  static std::unique_ptr<Server> Unstarted() { return std::unique_ptr<Server>(new Server()); }

 private:
  explicit Server() = default;

  mutable std::mutex mu_;
  std::string data_ = "{}";
  std::string complianceTag_ = "v7";
  std::string settingsTag_ = "v8";
  std::string digest_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::standins::accountsettings
