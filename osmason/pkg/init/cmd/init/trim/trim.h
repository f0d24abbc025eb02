// Hands the blocks freed by the engine's deletions back to the host: after an image,
// container, volume or build-cache deletion, fstrim runs on the engine's data directory.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::osmason::init::trim {

struct Event {
  std::string Type;
  std::string Action;
  std::string String() const;
};

// Runs an action once, some delay after the first request of a burst; requests made while a
// run is pending or running are covered by it and dropped.
class delayedAction {
 public:
  delayedAction(base::Duration delay, std::function<void()> action);
  // Stops the worker (a pending run is dropped) and waits for it.
  ~delayedAction();
  delayedAction(const delayedAction&) = delete;
  delayedAction& operator=(const delayedAction&) = delete;

  void AtLeastOnceMore();
  // Requests that were taken rather than dropped.
  int Accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }

 private:
  void Work();

  base::Duration delay_;
  std::function<void()> action_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool signalled_ = false;
  bool stop_ = false;
  int accepted_ = 0;
  base::Task worker_;
};

// Reads engine events from body until it ends, calling AtLeastOnceMore for each deletion.
base::Error decodeEvents(const base::Context& ctx, httpclient::ReadCloser& body, delayedAction& d);

struct Options {
  std::string socket = "/run/guest-services/norvak.proxy.sock";
  std::vector<std::string> command = {"/sbin/fstrim", "-v", "/var/lib/norvak"};
  base::Duration delay = std::chrono::seconds(10);
  base::Duration retry = std::chrono::seconds(1);
};

// The task's run function: follows the event stream until ctx ends; always succeeds.
base::Error Run(const base::Context& ctx);
base::Error RunWith(const base::Context& ctx, const Options& opts);

}  // namespace norvak::osmason::init::trim
