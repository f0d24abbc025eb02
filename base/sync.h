// Go's sync helpers for threads: WaitGroup, ErrGroup (errgroup.WithContext), Once and
// SingleFlight.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/panic.h"
#include "base/result.h"
#include "base/stack.h"
#include "base/loop.h"
#include "base/rand.h"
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

// What a context-taking SingleFlight::Do answers when it has met abandoned or failed runs of
// its key until the back-off between tries reached its limit.
inline const Error ErrFlightRetryTimeout = Error::New("exceeded retry timeout");

// Go's singleflight.Group: concurrent calls with the same key share the first one's result.
// A panic in fn reaches every caller of that flight.
//
// The context-taking Do runs the operation once at a time per key on a task of its own, under a
// context that lives as long as one of its waiters does: a waiter whose context ends leaves
// alone, and only the last one's leaving cancels the operation. Hooks let a group built on this
// one attach something to each run (a fan-out of the run's progress to every waiter).
template <typename T>
class SingleFlight {
 public:
  // One run's additions; every call comes outside the run's lock but the join of a waiter.
  class Hooks {
   public:
    virtual ~Hooks() = default;
    // The context the operation runs under, from the run's shared one.
    virtual Context RunContext(const Context& shared) { return shared; }
    // A waiter arrived (before the outcome, or after a success); what it returns comes back to
    // Leave when that waiter gives up while others still wait.
    virtual std::shared_ptr<void> Join(const Context& /*waiter*/) { return nullptr; }
    virtual void Leave(const std::shared_ptr<void>& /*joined*/) {}
    // The operation has returned.
    virtual void Finished() {}
  };
  using HooksFactory = std::function<std::shared_ptr<Hooks>()>;

  // The operation's outcome, as run once for every concurrent caller of key. A caller whose
  // context ends while others wait gets its context's cause; the last one to leave gets the
  // operation's outcome. A failed outcome is never handed to a caller that comes after the run:
  // it runs the operation again.
  Result<T> Do(const Context& ctx, const std::string& key, std::function<Result<T>(const Context&)> fn,
               HooksFactory hooks = nullptr) {
    Duration backoff{0};
    for (;;) {
      std::optional<Result<T>> out = attempt(ctx, key, fn, hooks);
      if (out) return std::move(*out);
      if (backoff >= std::chrono::seconds(15)) return ErrFlightRetryTimeout;
      if (backoff == Duration(0)) {
        backoff = std::chrono::microseconds(1000 + RandomInt63() % 10000);
      } else {
        backoff = Duration(static_cast<int64_t>(static_cast<double>(backoff.count()) * 1.2));
      }
      // The pause is short and not cut by ctx: the next try sees a cleaned-up key.
      std::this_thread::sleep_for(backoff);
    }
  }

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

  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    std::optional<Panic> panic;
    bool ready = false, cleaned = false, started = false, abandoned = false;
    Context shared;
    CancelCauseFunc cancelShared;
    std::vector<Context> ctxs;
    std::shared_ptr<Hooks> hooks;
  };
  // Shared with the runs' tasks, which may outlive the group.
  struct RunTable {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Run>> runs;
  };
  std::shared_ptr<RunTable> table_ = std::make_shared<RunTable>();

  static Result<T> outcome(const Run& run) {
    if (run.panic) throw *run.panic;
    return *run.result;
  }

  // One try: the outcome, or nothing when the run met was abandoned or failed (try again).
  std::optional<Result<T>> attempt(const Context& ctx, const std::string& key,
                                   const std::function<Result<T>(const Context&)>& fn, const HooksFactory& hooks) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(table_->mu);
      auto it = table_->runs.find(key);
      if (it != table_->runs.end()) {
        run = it->second;
      } else {
        run = std::make_shared<Run>();
        run->hooks = hooks ? hooks() : std::make_shared<Hooks>();
        // Values come from the first waiter; the end only from the last one's leaving.
        auto [shared, cancel] = WithCancelCause(WithoutCancel(ctx));
        run->shared = shared;
        run->cancelShared = cancel;
        table_->runs[key] = run;
      }
    }
    return wait(ctx, key, run, fn);
  }

  std::optional<Result<T>> wait(const Context& ctx, const std::string& key, const std::shared_ptr<Run>& run,
                                const std::function<Result<T>(const Context&)>& fn) {
    std::unique_lock lock(run->mu);
    if ((run->ready && (run->panic || !run->result->ok())) || run->abandoned) {
      run->cv.wait(lock, [&] { return run->cleaned; });
      return std::nullopt;
    }
    if (run->ready) {
      lock.unlock();
      (void)run->hooks->Join(ctx);  // a caller after the outcome only gets the replay
      return outcome(*run);
    }
    std::shared_ptr<void> joined = run->hooks->Join(ctx);
    auto [child, cancelChild] = WithCancel(ctx);
    ScopedCancel endWait(cancelChild);
    run->ctxs.push_back(child);
    const bool start = !run->started;
    run->started = true;
    lock.unlock();
    if (start) {
      Context runCtx = run->hooks->RunContext(run->shared);
      detail::RunOnPool("singleflight run", [table = table_, key, run, fn, runCtx] {
        LongWork long_work;  // the operation may take as long as it likes
        auto [opCtx, cancelOp] = WithCancel(runCtx);
        std::optional<Result<T>> out;
        std::optional<Panic> panic;
        try {
          out.emplace(fn(opCtx));
        } catch (...) {
          panic.emplace(CurrentExceptionAsPanic());
        }
        {
          std::lock_guard l(run->mu);
          run->result = std::move(out);
          run->panic = std::move(panic);
          run->ready = true;
          run->cv.notify_all();
        }
        cancelOp();
        run->hooks->Finished();
        {
          std::lock_guard l(table->mu);
          if (auto it = table->runs.find(key); it != table->runs.end() && it->second == run) table->runs.erase(it);
        }
        std::lock_guard l(run->mu);
        run->cleaned = true;
        run->cv.notify_all();
      });
    }
    auto wake = AfterFuncScoped(child, [run] {
      std::lock_guard l(run->mu);
      run->cv.notify_all();
    });
    lock.lock();
    run->cv.wait(lock, [&] { return run->ready || child.IsDone(); });
    const bool ready = run->ready;
    bool allGone = run->abandoned;
    Error cancelCause;
    if (!ready && !allGone) {
      allGone = std::all_of(run->ctxs.begin(), run->ctxs.end(), [](const Context& c) { return c.IsDone(); });
      if (allGone) {
        run->abandoned = true;
        cancelCause = run->ctxs.back().Err();
      }
    }
    // The wake takes the run's lock: it is stopped with the lock released, and so is the run's
    // context cancelled, whose callbacks may take it too.
    lock.unlock();
    wake.Stop();
    if (cancelCause) run->cancelShared(cancelCause);
    if (ready) return outcome(*run);
    if (allGone) {
      lock.lock();
      run->cv.wait(lock, [&] { return run->ready; });
      lock.unlock();
      return outcome(*run);
    }
    run->hooks->Leave(joined);
    return Result<T>(ctx.Cause());
  }
};

}  // namespace norvak::base
