// The usage-analytics service transport: events and identify messages become the service's
// track and identify messages, batched and posted to "/v1/batch" from the event loop's pool and
// retried on failure. Every delivered track message is confirmed to the write cache under its
// message identifier, which is the event's identifier.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/client.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::analytics::tracking::internal::segment {

// The client's defaults; tests shorten them.
struct Options {
  base::Duration interval = std::chrono::seconds(5);
  size_t batch_size = 100;
  int max_attempts = 10;
  base::Duration retry_backoff = std::chrono::milliseconds(500);
  base::Duration request_timeout = std::chrono::seconds(10);
  size_t max_pending = 10000;
  std::shared_ptr<httpclient::RoundTripper> transport;  // null: the shared default
};

inline constexpr std::string_view kDefaultEndpoint = "https://api.segment.io";

// The write key of the build's mode.
base::Result<std::string> Token();

class Segment : public trackingClient {
 public:
  Segment(std::string endpoint, std::string key, std::shared_ptr<writecache::Callback> cb, Options options);
  ~Segment() override;

  base::Error SendEvent(const std::string& name, const std::string& id, const Properties& properties,
                        const Properties& context) override;
  base::Error Identify(const std::string& id, const Properties& traits) override;
  // Sends what is still held (one round of attempts), then stops.
  base::Error Close() override;

  // The client's log lines, quieted as the product wants them.
  void Logf(const std::string& message);
  void Errorf(const std::string& message);

 private:
  struct message {
    base::json::Any body;
    std::string id;
    bool track = false;
  };
  // A batch being sent, with the attempts it has had and may have.
  struct Batch {
    std::vector<message> messages;
    std::string body;
    bool closing = false;
    int attempt = 0;
    int attempts = 0;
    base::Error last;
  };
  base::Error Enqueue(message m);
  void tick();
  void sendLocked();
  // Sends batches until none is due or one waits out its back-off on a timer; on a worker.
  void send();
  // Under mu_: the next batch of the pass, or nothing once the pass is over.
  std::optional<Batch> nextBatchLocked();
  // Makes the batch's next attempt; true when it is done with (delivered or given up).
  bool attempt(Batch& batch);

  std::string url_;
  std::string key_;
  std::shared_ptr<writecache::Callback> cb_;
  Options options_;
  httpclient::Client http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<message> pending_;
  bool closed_ = false;
  bool sending_ = false;  // a send is posted, runs or waits out a back-off
  bool sent_ = false;     // the closing pass is done
  // The pass under way: a closing one sends all that is held, another a batch and then only
  // full ones (under mu_).
  bool pass_new_ = false;
  bool pass_closing_ = false;
  bool pass_sent_ = false;
  std::optional<Batch> batch_;  // touched by the running send only
  base::LoopRegistration timer_;
  base::LoopRegistration send_;
  base::LoopRegistration retry_;  // the back-off before a batch's next attempt
};

base::Result<std::unique_ptr<Segment>> NewSegment(const std::string& endpoint,
                                                  std::shared_ptr<writecache::Callback> cb, Options options = {});

}  // namespace norvak::corehost::analytics::tracking::internal::segment
