// A loopback stand-in of the image-analysis service: it takes GraphQL POSTs at "/v1/graphql"
// (plain HTTP, or TLS under an authority of its own), answers each with the reply it was last
// given, and keeps every question as the service reads it, with records of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::standins::imageanalysis {

struct Variables {
  std::map<std::string, std::string> context;
  std::vector<std::string> diffIds;
};

struct Question {
  std::string target;
  std::string feature;      // the "X-Norvak-Feature" header: which part of the product asks
  std::string contentType;
  std::string query;
  Variables variables;
  bool decoded = false;     // the body was a query with variables of the service's shape
  std::string body;
};

struct Options {
  // Set: serve TLS under a fresh authority (CAPEM) named so.
  std::string tlsAuthority;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The origin, "http://127.0.0.1:<port>" or "https://...".
  std::string URL() const;
  std::string Endpoint() const { return URL() + "/v1/graphql"; }
  // The authority a client must trust under TLS; empty otherwise.
  const std::string& CAPEM() const { return ca_; }
  // What every later question gets.
  void Answer(int status, std::string body);
  std::vector<Question> Questions() const;
  void Close();

 private:
  Server() = default;
  httpclient::httptest::Reply reply(const httpclient::httptest::RecordedRequest& r);

  std::unique_ptr<httpclient::httptest::Server> http_;
  std::string ca_;
  mutable std::mutex m_;
  int status_ = 200;
  std::string answer_ = R"({"data":{"imagesByDiffIds":[]}})";
  std::vector<Question> questions_;
};

}  // namespace norvak::standins::imageanalysis
