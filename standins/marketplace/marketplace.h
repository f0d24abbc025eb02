// The extensions marketplace's stand-in: a loopback HTTPS server whose certificate a fresh
// authority issued, serving the files of a folder as the marketplace publishes them. A test
// changes the files to change the marketplace, and tells a path to answer another status or
// to answer late.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::standins::marketplace {

struct Answer {
  int Status = 200;  // anything else answers with no body
  base::Duration Delay{};
};

class Marketplace {
 public:
  // Serves root: GET /extensions/marketplace.json reads root/extensions/marketplace.json.
  static base::Result<std::unique_ptr<Marketplace>> Start(std::string root);
  ~Marketplace();

  // "https://127.0.0.1:port".
  std::string Origin() const;
  const std::string& CAPEM() const { return ca_; }
  void Set(const std::string& path, Answer a);
  // The paths asked for, in order.
  std::vector<std::string> Requests() const;

 private:
  explicit Marketplace(std::string root) : root_(std::move(root)) {}
  httpclient::httptest::Reply answer(const httpclient::httptest::RecordedRequest& r);

  const std::string root_;
  std::string ca_;
  std::unique_ptr<httpclient::httptest::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

}  // namespace norvak::standins::marketplace
