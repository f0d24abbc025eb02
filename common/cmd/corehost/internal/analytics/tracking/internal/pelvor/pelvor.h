// The event-tracking transport: events become records, collected into batches of up to 50 and
// posted as one JSON document, at the latest every 300 seconds. A posted batch is confirmed to
// the write cache event by event; a failed one stays there for the next start.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/client.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::analytics::tracking::internal::pelvor {

struct Options {
  size_t batch_size = 50;
  base::Duration flush_interval = std::chrono::seconds(300);
  std::shared_ptr<httpclient::RoundTripper> transport;  // null: the shared default
  // Hand-overs waiting for the run loop beyond this are dropped (they stay in the write cache).
  size_t max_waiting = 10000;
};

class Client : public trackingClient {
 public:
  Client(std::string endpoint, std::shared_ptr<writecache::Callback> cb, Options options = {});

  // The run loop; returns when ctx ends (the unsent batch is dropped) or after Close (the
  // batch is sent first).
  void Start(const base::Context& ctx);
  base::Error SendEvent(const std::string& name, const std::string& id, const Properties& properties,
                        const Properties& context) override;
  base::Error Identify(const std::string& id, const Properties& traits) override;
  base::Error Close() override;

  const std::string& URL() const { return url_; }

 private:
  void Hand(base::json::Any record);
  base::Error processBatch(std::vector<base::json::Any>& batch);

  std::string url_;
  std::string apiKey_;
  std::shared_ptr<writecache::Callback> cb_;
  Options options_;
  httpclient::Client http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::json::Any> records_;
  bool closed_ = false;
};

}  // namespace norvak::corehost::analytics::tracking::internal::pelvor
