// Counts how clients use the engine through the proxy. Only usage names with their counts leave
// the tracker, plus one record per created container that holds settings, names and numbers but
// no environment values, commands, labels, paths or bind sources. Sends happen in order from a
// bounded queue, drained on a worker of the event loop while it holds anything: an engine call
// never waits for them, an idle tracker holds no thread, and when the backend is slow the
// surplus is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/jsonedit.h"

namespace norvak::proxy {

class UsageListener {
 public:
  virtual ~UsageListener() = default;
  virtual base::Error IncreaseUsageCount(const base::Context& ctx, const backend::analytics::Usage& u) = 0;
  virtual base::Error UpdateImageUsage(const base::Context& ctx, const backend::analytics::ImageUsage& u) = 0;
};

// The usage counter of a mount source kind; the empty kind stands for an unrecognised one.
// Empty when the kind is not known.
std::string MountKindCounter(std::string_view kind);

class UsageTracker {
 public:
  // engine: the target engine's name, the last part of every usage name. queue_limit: how many
  // sends may wait; more are dropped.
  UsageTracker(std::shared_ptr<UsageListener> listener, std::string engine, size_t queue_limit = 256);
  ~UsageTracker();
  UsageTracker(const UsageTracker&) = delete;
  UsageTracker& operator=(const UsageTracker&) = delete;

  // Counts the request's API call and, for a container create, prepares its record.
  Handler Middleware(Handler next);
  // A container about to start: its mounts by source kind, test-library use, exposed ports.
  void TrackContainerInfo(const Request& r, const jsonedit::Value& inspect);
  // The engine's 2xx answer to a container create: sends the record prepared for it.
  void CompleteContainerCreated(const Request& r, std::string_view body);

  // The kind of client that sent the request ("Cli", "Compose", "Desktop", ...).
  static std::string Agent(const Request& r);
  // The record of a create request body; exposed for tests.
  static backend::analytics::ImageUsage CreateImageUsage(const std::string& agent, const jsonedit::Value& payload);

  // Waits until every queued send is done (tests).
  void Drain();

 private:
  void SendCommand(const std::string& command, const std::string& agent, int64_t count);
  void Post(std::function<void()> job);
  void StartCreate(Request& r);
  void RunQueued();

  std::shared_ptr<UsageListener> listener_;
  std::string engine_;
  size_t limit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;  // a drain is posted or running
  bool stop_ = false;
  uint64_t dropped_ = 0;
  base::LoopRegistration drain_;
};

}  // namespace norvak::proxy
