// Composable event sinks: a broadcaster that fans events out to a changing set of sinks, a
// channel that hands them to a consumer, a filter, and a queue that keeps a slow sink from
// holding up its writer. Sinks are compared by identity.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace norvak::osmason::init::events {

using Event = std::any;

// Returned by every sink once closed; compared by identity.
inline const base::Error ErrSinkClosed = base::Error::New("events: sink closed");

class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Write(const Event& event) = 0;
};
using SinkPtr = std::shared_ptr<Sink>;

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(const Event& event) const = 0;
};
class MatcherFunc : public Matcher {
 public:
  explicit MatcherFunc(std::function<bool(const Event&)> f) : f_(std::move(f)) {}
  bool Match(const Event& event) const override { return f_(event); }

 private:
  std::function<bool(const Event&)> f_;
};

// Every call goes through one run task, which alone touches the list of sinks.
class Broadcaster : public Sink {
 public:
  Broadcaster();
  ~Broadcaster() override;
  // Waits until the run task has taken the event.
  base::Error Write(const Event& event) override;
  base::Error Add(SinkPtr sink);
  base::Error Remove(SinkPtr sink);
  // Closes every sink once; later calls succeed at once.
  base::Error Close() override;
  std::string String();

 private:
  // One call waiting for the run task: taken (an event) or answered (a change of the list).
  struct Op {
    enum Kind { kWrite, kAdd, kRemove } kind;
    Event event;
    SinkPtr sink;
    bool done = false;
    base::Error err;
  };
  base::Error Submit(Op op);
  void Run();

  std::vector<SinkPtr> sinks_;  // the run task's alone
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Op>> ops_;
  bool shutdown_ = false, closed_ = false;
  std::unique_ptr<base::Task> task_;
};

// Hands each event to the consumer through C, which holds up to `room` events.
class Channel : public Sink {
 public:
  explicit Channel(size_t room);
  base::Error Write(const Event& event) override;
  base::Error Close() override;
  // Closed once the sink is.
  base::Channel<int>& Done() { return closed_; }
  std::string String();

  base::Channel<Event> C;

 private:
  base::Channel<int> closed_{0};
  // Ends with Close: a Write waiting for room gives up then.
  base::Context closing_;
  base::CancelFunc close_;
  std::once_flag once_;
};

// Passes on only the events the matcher accepts. Its callers serialise its use.
class Filter : public Sink {
 public:
  Filter(SinkPtr dst, std::shared_ptr<Matcher> matcher) : dst_(std::move(dst)), matcher_(std::move(matcher)) {}
  base::Error Write(const Event& event) override;
  base::Error Close() override;

 private:
  SinkPtr dst_;
  std::shared_ptr<Matcher> matcher_;
  bool closed_ = false;
};

// Takes events without waiting for its sink; a run task writes them on in order.
class Queue : public Sink {
 public:
  explicit Queue(SinkPtr dst);
  ~Queue() override;
  base::Error Write(const Event& event) override;
  // Writes what is queued, then closes the sink.
  base::Error Close() override;

 private:
  void Run();

  SinkPtr dst_;
  std::deque<Event> events_;
  std::mutex mu_;
  std::condition_variable cond_;
  bool closed_ = false, drained_ = false;
  std::unique_ptr<base::Task> task_;
};

// The number of waiters of one name's lock.
class lockCtr {
 public:
  void inc() {
    std::lock_guard l(mu_);
    ++waiters_;
  }
  void dec() {
    std::lock_guard l(mu_);
    --waiters_;
  }
  int32_t count() {
    std::lock_guard l(mu_);
    return waiters_;
  }

 private:
  std::mutex mu_;
  int32_t waiters_ = 0;
};

}  // namespace norvak::osmason::init::events
