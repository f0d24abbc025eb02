// The analytics service's stand-in of the end-to-end tests that read what the product sends: it
// answers every batch and keeps each body, each event and the properties of each heartbeat.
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
          bodies_ += r.Body;
          if (doc.is_object() && doc.contains("batch")) {
            for (const auto& e : doc["batch"]) {
              events_.push_back(e);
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
  // Every event received so far, whole, oldest first.
  std::vector<base::json::Any> Events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Every request body received so far, one after the other.
  std::string Bodies() {
    std::lock_guard lock(m_);
    return bodies_;
  }

 private:
  std::mutex m_;
  std::vector<base::json::Any> heartbeats_, events_;
  std::string bodies_;
  base::Result<std::unique_ptr<httpclient::httptest::Server>> server_;  // last: its handler uses the above
};

}  // namespace norvak::e2e
