/*
 * A one-shot signal and a bounded priority queue, both blocking, that pass frames and events
 * between threads; each waiter re-checks its condition under the object's mutex, so an event that
 * comes before the wait is not missed.
 */
#include <algorithm>

#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::spdystream {

void Signal::Fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return fired_; });
}

void PriorityFrameQueue::Push(std::unique_ptr<spdy::Frame> frame, uint8_t priority) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return queue_.size() < size_; });
  // The rising insert id breaks ties, so frames of equal priority leave in the order they came.
  queue_.push_back({std::move(frame), priority, nextInsertId_++});
  std::push_heap(queue_.begin(), queue_.end(), later{});
  notEmpty_.notify_one();
}

std::unique_ptr<spdy::Frame> PriorityFrameQueue::Pop() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return !queue_.empty() || drain_; });
  // Empty at this point means drained. Frames queued before Drain still come out, and nullptr ends
  // the caller's loop.
  if (queue_.empty()) return nullptr;
  std::pop_heap(queue_.begin(), queue_.end(), later{});
  auto frame = std::move(queue_.back().frame);
  queue_.pop_back();
  notFull_.notify_one();
  return frame;
}

void PriorityFrameQueue::Drain() {
  std::lock_guard lock(mu_);
  drain_ = true;
  notEmpty_.notify_all();
}

}  // namespace norvak::buildplugin::spdystream
