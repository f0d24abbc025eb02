// A state index that long-polling readers wait on, and the lock whose release advances it.
// Writers bump the index; a reader passes back the index it last saw and is answered as soon
// as the index differs from it (at once when it already does). Several changes between two
// reads are one answer: readers re-read what they track after each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"

namespace norvak::sync::state {

// Returned by WaitForChange once the tracker was terminated.
extern const base::Error ErrTrackingTerminated;

class Tracker {
 public:
  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // After Terminate it does nothing; the index skips 0, which means "nothing seen yet".
  void NotifyOfChange();
  // previousIndex 0 answers at once; otherwise blocks until the index differs from it, the
  // context ends (the current index and the context's error) or the tracker is terminated.
  base::Partial<uint64_t> WaitForChange(const base::Context& ctx, uint64_t previousIndex);
  // Answers every pending waiter with ErrTrackingTerminated; later calls return at once.
  void Terminate();
  uint64_t Index() const;

  struct PollRequest;
  // WaitForChange for a follower that holds no thread while it waits: fn runs on a worker of the
  // event loop, once, with what WaitForChange would answer (never a context's error). Destroying
  // the watch unregisters fn; once that has returned fn is not running. It goes before the
  // tracker does.
  class [[nodiscard]] ChangeWatch {
   public:
    ChangeWatch() = default;
    ChangeWatch(ChangeWatch&&) noexcept = default;
    ChangeWatch& operator=(ChangeWatch&& other) noexcept;
    ~ChangeWatch() { Reset(); }
    void Reset();

   private:
    friend class Tracker;
    Tracker* tracker_ = nullptr;
    std::shared_ptr<PollRequest> request_;
    base::ChannelWatch watch_;
  };
  ChangeWatch WhenChanged(uint64_t previousIndex, std::function<void(uint64_t index, base::Error err)> fn);

 private:
  struct PollResponse {
    uint64_t index;
    bool terminated;
  };
  // Answers (and forgets) every request the current index satisfies; the caller holds mu_.
  void AnswerLocked();

  mutable std::mutex mu_;
  uint64_t index_ = 1;
  bool terminated_ = false;
  std::set<std::shared_ptr<PollRequest>> pollRequests_;
};

struct Tracker::PollRequest {
  uint64_t previousIndex;
  base::Channel<PollResponse> responses{1};
};

class TrackingLock {
 public:
  explicit TrackingLock(std::shared_ptr<Tracker> tracker) : tracker_(std::move(tracker)) {}
  void Lock() { lock_.lock(); }
  // Releases before notifying, so that woken readers can take the lock at once.
  void Unlock() {
    lock_.unlock();
    tracker_->NotifyOfChange();
  }
  void UnlockWithoutNotify() { lock_.unlock(); }

 private:
  std::mutex lock_;
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace norvak::sync::state
