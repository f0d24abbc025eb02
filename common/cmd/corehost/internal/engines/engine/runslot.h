// What the privileged-service engines share around a run: a lock held for the whole run, the
// run's cancel function, and the one-slot channel that carries the start's outcome to
// WaitForReady and is renewed after each run.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace norvak::corehost::engines::engine {

class RunSlot {
 public:
  // Held for a run's whole life: taken where the run starts and released where it ends, which
  // for a run that ends from the event loop is another thread (a mutex must be unlocked by the
  // thread that locked it).
  class Lock {
   public:
    void lock();
    bool try_lock();
    void unlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  RunSlot() : ready_(std::make_shared<base::Channel<base::Error>>(1)) {}

  // One run: holds the lock until it is destroyed, which first closes the ready channel (a
  // value already in it stays readable) and cancels the run's context.
  class Run {
   public:
    Run(RunSlot& slot, const base::Context& parent);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    const base::Context& ctx() const { return ctx_; }
    // Never blocks; dropped when the channel already holds a value.
    void Ready(const base::Error& outcome) { (void)ready_->TrySend(outcome); }

   private:
    std::unique_lock<Lock> lock_;
    base::Context ctx_;
    base::CancelFunc cancel_;
    std::shared_ptr<base::Channel<base::Error>> ready_;
  };

  // Cancels the current run and returns once it has ended (at once when none runs).
  void Stop();
  // A fresh ready channel for the next run.
  void ResetState();
  // The start's outcome, or ctx's error when ctx ends first; no error for a closed channel.
  base::Error WaitForReady(const base::Context& ctx);
  // The run lock when no run is in progress; an unlocked lock otherwise.
  std::unique_lock<Lock> TryLock() { return std::unique_lock(runMutex_, std::try_to_lock); }

 private:
  Lock runMutex_;
  std::mutex m_;  // guards cancel_ and ready_
  base::CancelFunc cancel_ = [] {};
  std::shared_ptr<base::Channel<base::Error>> ready_;
};

}  // namespace norvak::corehost::engines::engine
