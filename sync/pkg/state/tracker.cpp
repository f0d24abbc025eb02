/*
 * Keeps a change counter and a set of parked requests, both guarded by one mutex. A reader whose
 * index is already out of date is answered at once; otherwise its request joins the set, and the
 * next change or the termination puts an answer in the request's own channel and removes it.
 * Blocking readers receive from that channel themselves, while watches have the event loop do it
 * and then call a function.
 */
#include "sync/pkg/state/tracker.h"

#include <limits>

namespace norvak::sync::state {

// The extern declaration in the header gives this const external linkage, so callers can compare
// against it.
const base::Error ErrTrackingTerminated = base::Error::New("tracking terminated");

// The requests are answered by whoever changes the index, under the tracker's lock: each
// response queue has room for its one answer, so answering never blocks and no task of the
// tracker's own is needed.
void Tracker::AnswerLocked() {
  for (auto it = pollRequests_.begin(); it != pollRequests_.end();) {
    // Termination answers everyone, even requests whose index is still current.
    if (terminated_ || (*it)->previousIndex != index_) {
      (void)(*it)->responses.TrySend(PollResponse{index_, terminated_});
      // Erasing drops only the set's reference; the waiter holds its own, so the answer stays
      // readable.
      it = pollRequests_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tracker::NotifyOfChange() {
  std::lock_guard lock(mu_);
  if (terminated_) return;
  // After the largest value comes 1, because a reader that passed back 0 would be answered without
  // waiting.
  index_ = index_ == std::numeric_limits<uint64_t>::max() ? 1 : index_ + 1;
  AnswerLocked();
}

base::Partial<uint64_t> Tracker::WaitForChange(const base::Context& ctx, uint64_t previousIndex) {
  auto request = std::make_shared<PollRequest>();
  {
    std::lock_guard lock(mu_);
    if (terminated_ || previousIndex == 0) return {index_, terminated_ ? ErrTrackingTerminated : base::Error()};
    if (previousIndex != index_) return {index_, {}};
    request->previousIndex = previousIndex;
    // Registered under the same lock as the comparison, so no change can slip in between and leave
    // the reader asleep.
    pollRequests_.insert(request);
  }
  if (auto response = request->responses.Recv(ctx))
    return {response->index, response->terminated ? ErrTrackingTerminated : base::Error()};
  std::lock_guard lock(mu_);
  // Does nothing if an answer has already removed the request.
  pollRequests_.erase(request);
  // An answer may have raced the cancellation; the context's end wins either way.
  return {index_, ctx.Err()};
}

Tracker::ChangeWatch Tracker::WhenChanged(uint64_t previousIndex,
                                          std::function<void(uint64_t index, base::Error err)> fn) {
  ChangeWatch w;
  w.tracker_ = this;
  w.request_ = std::make_shared<PollRequest>();
  w.request_->previousIndex = previousIndex;
  {
    std::lock_guard lock(mu_);
    // An answer that is already due is queued before the watch exists, and the watch then finds it
    // in the channel.
    if (terminated_ || previousIndex == 0 || previousIndex != index_) {
      (void)w.request_->responses.TrySend(PollResponse{index_, terminated_});
    } else {
      pollRequests_.insert(w.request_);
    }
  }
  // The raw pointer stays valid when the ChangeWatch is moved, because the shared request itself
  // does not move.
  auto* responses = &w.request_->responses;
  w.watch_ = base::ChannelWatch("sync state change", base::Context::Background(), {responses},
                                [responses, fn = std::move(fn)]() -> base::ChannelWatch::Next {
                                  auto response = responses->TryRecv();
                                  if (!response) return base::ChannelWatch::kWait;
                                  fn(response->index, response->terminated ? ErrTrackingTerminated : base::Error());
                                  return base::ChannelWatch::kEnd;
                                });
  return w;
}

Tracker::ChangeWatch& Tracker::ChangeWatch::operator=(ChangeWatch&& other) noexcept {
  if (this != &other) {
    Reset();
    tracker_ = std::exchange(other.tracker_, nullptr);
    request_ = std::move(other.request_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

void Tracker::ChangeWatch::Reset() {
  // The callback is stopped first, since it reads the request's channel, and outside the lock,
  // since fn may itself need mu_.
  watch_.Reset();
  // Empty after a move, an earlier Reset or default construction, so repeated calls are harmless.
  if (!request_) return;
  {
    std::lock_guard lock(tracker_->mu_);
    tracker_->pollRequests_.erase(request_);
  }
  request_.reset();
  tracker_ = nullptr;
}

void Tracker::Terminate() {
  std::lock_guard lock(mu_);
  if (terminated_) return;
  terminated_ = true;
  AnswerLocked();
}

uint64_t Tracker::Index() const {
  std::lock_guard lock(mu_);
  return index_;
}

}  // namespace norvak::sync::state
