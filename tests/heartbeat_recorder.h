// The analytics service's stand-in of the end-to-end tests that read the daily heartbeat: it
// answers every batch and keeps the properties of each heartbeat in it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_any.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::e2e {

class HeartbeatRecorder {
 public:
  HeartbeatRecorder()
      : server_(httpclient::httptest::Server::Start([this](const httpclient::httptest::RecordedRequest& r) {
          auto doc = base::json::Any::parse(r.Body, nullptr, false);
          std::lock_guard lock(m_);
          if (doc.is_object() && doc.contains("batch")) {
            for (const auto& e : doc["batch"]) {
              if (e.value("event", "") == "dailyHeartbeat") heartbeats_.push_back(e["properties"]);
            }
          }
          return httpclient::httptest::Reply{200, {}, "{}"};
        })) {}
  HeartbeatRecorder(const HeartbeatRecorder&) = delete;
  HeartbeatRecorder& operator=(const HeartbeatRecorder&) = delete;

  bool ok() const { return server_.ok(); }
  // The port corehost's `-analytics-port` takes.
  std::string Port() const {
    const std::string addr = (*server_)->Addr();
    return addr.substr(addr.rfind(':') + 1);
  }
  // The heartbeats received so far, oldest first.
  std::vector<base::json::Any> Heartbeats() {
    std::lock_guard lock(m_);
    return heartbeats_;
  }

 private:
  std::mutex m_;
  std::vector<base::json::Any> heartbeats_;
  base::Result<std::unique_ptr<httpclient::httptest::Server>> server_;  // last: its handler uses the above
};

}  // namespace norvak::e2e
