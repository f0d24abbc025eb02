// The event-tracking transport: events become records, collected into batches of up to 50 and
// posted as one JSON document, at the latest every 300 seconds. A posted batch is confirmed to
// the write cache event by event; a failed one stays there for the next start.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/loop.h"
#include "base/periodic.h"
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

  // Starts sending from the event loop, holding no thread between sends: a full batch at once,
  // what waits each flush interval. Sending ends when ctx does (the unsent batch is dropped: it
  // stays in the write cache) or at Close (the batch is sent first).
  void Start(const base::Context& ctx);
  base::Error SendEvent(const std::string& name, const std::string& id, const Properties& properties,
                        const Properties& context) override;
  base::Error Identify(const std::string& id, const Properties& traits) override;
  // Sends what waits, once the sends from the loop have stopped; later records go nowhere.
  base::Error Close() override;
  ~Client() override;

  const std::string& URL() const { return url_; }

 private:
  void Hand(base::json::Any record);
  // With mu_ held: a full batch that waits is sent from a worker of the pool.
  void sendFullLocked();
  // Sends the full batches that wait, or everything that waits.
  void send(bool all);
  // Ends the sends from the loop; once it has returned none runs.
  void stopSending();
  base::Error processBatch(std::vector<base::json::Any>& batch);

  std::string url_;
  std::string apiKey_;
  std::shared_ptr<writecache::Callback> cb_;
  Options options_;
  httpclient::Client http_;
  std::mutex sendM_;  // the sends go one at a time, in the order their records came
  std::mutex mu_;
  std::deque<base::json::Any> records_;
  bool closed_ = false;
  base::Context ctx_;     // Start's, under mu_
  bool started_ = false;  // under mu_
  base::Periodic tick_;
  base::LoopRegistration full_;  // under mu_: the send of a full batch, while one is due
  base::LoopRegistration end_;
};

}  // namespace norvak::corehost::analytics::tracking::internal::pelvor
