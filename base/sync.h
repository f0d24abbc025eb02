// Go's sync helpers for threads: WaitGroup, ErrGroup (errgroup.WithContext), Once and
// SingleFlight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/panic.h"
#include "base/result.h"
#include "base/stack.h"
#include "base/task.h"

namespace norvak::base {

class WaitGroup {
 public:
  void Add(int delta);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs functions on tasks of its own; the first error (or panic) cancels the group's
// context and is what Wait returns (a panic is re-thrown by Wait). The destructor waits.
class ErrGroup {
 public:
  // A group whose context derives from parent.
  explicit ErrGroup(const Context& parent = Context::Background());
  ~ErrGroup();
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;

  // The context the functions should honour: done at the first failure or after Wait.
  const Context& context() const { return ctx_; }
  // At most n functions run at once (n < 0: no limit); Go blocks beyond the limit.
  void SetLimit(int n);
  void Go(std::function<Error()> fn);
  // A member served without a thread of its own (from the event loop): the group counts it as
  // running until the returned function is called with its result, once. The member must end
  // once the group's context has ended; the limit does not apply to it.
  std::function<void(Error)> Begin();
  Error Wait();
  // Wait without a thread waiting: once every member has ended (their threads joined), done is
  // called once, on a worker of the event loop, with what Wait would return (a panic's error).
  // For a group whose members are added before; done may destroy the group, which must not go
  // before done has been called. Called instead of Wait, not beside it.
  void WhenDone(std::function<void(Error)> done);

 private:
  void Fail(Error err, std::optional<Panic> panic);
  // Hands the group's end to WhenDone's callback once no member runs; under mu_.
  void EndIfIdle();
  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  int limit_ = -1;
  int active_ = 0;
  int begun_ = 0;  // members from Begin that have not ended
  std::function<void(Error)> whenDone_;
  bool ending_ = false;  // WhenDone's end is posted and still uses the group
  Error err_;
  std::optional<Panic> panic_;
};

// Go's sync.Once: fn runs once; when it panics the Once still counts as done and later
// calls return without running anything.
class Once {
 public:
  void Do(const std::function<void()>& fn);

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// Go's singleflight.Group: concurrent calls with the same key share the first one's result.
// A panic in fn reaches every caller of that flight.
template <typename T>
class SingleFlight {
 public:
  // `shared` is set when the result was delivered to more than one caller.
  Result<T> Do(const std::string& key, const std::function<Result<T>()>& fn, bool* shared = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->dups;
      WaitState state("singleflight");
      cv_.wait(lock, [&] { return call->done; });
      if (shared) *shared = true;
      if (call->panic) throw *call->panic;
      return *call->result;
    }
    auto call = std::make_shared<Call>();
    calls_[key] = call;
    lock.unlock();
    try {
      call->result.emplace(fn());
    } catch (...) {
      call->panic.emplace(CurrentExceptionAsPanic());
    }
    lock.lock();
    call->done = true;
    if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    cv_.notify_all();
    if (shared) *shared = call->dups > 0;
    if (call->panic) throw *call->panic;
    return *call->result;
  }

  // Lets the next Do for key start a new call instead of joining the one in flight.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

 private:
  struct Call {
    bool done = false;
    int dups = 0;
    std::optional<Result<T>> result;
    std::optional<Panic> panic;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace norvak::base
