// What the privileged-service engines share around a run: a lock held for the whole run, the
// run's cancel function, and the one-slot channel that carries the start's outcome to
// WaitForReady and is renewed after each run.
#pragma once

#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace norvak::corehost::engines::engine {

class RunSlot {
 public:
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
    std::unique_lock<std::mutex> lock_;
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
  std::unique_lock<std::mutex> TryLock() { return std::unique_lock(runMutex_, std::try_to_lock); }

 private:
  std::mutex runMutex_;
  std::mutex m_;  // guards cancel_ and ready_
  base::CancelFunc cancel_ = [] {};
  std::shared_ptr<base::Channel<base::Error>> ready_;
};

}  // namespace norvak::corehost::engines::engine
