// A hub that fans each published value out to every current subscriber. Each subscriber has
// one ordered queue of its own: Send appends to every queue and returns at once, so a slow or
// stuck subscriber delays no one, and each subscriber sees the values in the order they were
// sent ("update" never overtakes the "delete" sent before it). A subscriber that falls so far
// behind that its queue reaches kMaxPending is closed rather than fed without bound: its
// stream ends and its client subscribes again to a fresh snapshot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/context.h"

namespace norvak::forgewatch::pubsub {

template <typename T>
class Pubsub;

// One subscription.
template <typename T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  static constexpr size_t kMaxPending = 4096;

  enum class Recv { Value, Closed, Done };

  // Waits for the next value, the subscription's close or the end of ctx, whichever comes
  // first; a value already queued is taken before a close is reported.
  Recv Receive(const base::Context& ctx, T& out) {
    // The waker owns the channel: it may still run after Receive has returned.
    const uint64_t id = base::detail::OnDone(ctx, [self = this->shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    Recv result;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.IsDone(); });
      if (!queue_.empty() && !closed_) {
        out = std::move(queue_.front());
        queue_.pop_front();
        result = Recv::Value;
      } else {
        result = closed_ ? Recv::Closed : Recv::Done;
      }
    }
    if (id != 0) base::detail::RemoveOnDone(ctx, id);
    return result;
  }

  // Ends the subscription (once; later calls do nothing): values sent after it do not reach
  // this channel and a waiting Receive returns Closed.
  void Close() {
    std::shared_ptr<Pubsub<T>> ps = ps_.lock();
    if (ps) ps->remove(this);
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  friend class Pubsub<T>;
  explicit Channel(std::weak_ptr<Pubsub<T>> ps) : ps_(std::move(ps)) {}

  // Called under the hub's lock; never waits for the reader. False once the subscription
  // has ended (here, when it fell too far behind).
  bool push(const T& v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= kMaxPending) {
      closed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(v);
    }
    cv_.notify_all();
    return !closed_;
  }

  std::weak_ptr<Pubsub<T>> ps_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

template <typename T>
class Pubsub : public std::enable_shared_from_this<Pubsub<T>> {
 public:
  static std::shared_ptr<Pubsub> New() { return std::shared_ptr<Pubsub>(new Pubsub()); }

  std::shared_ptr<Channel<T>> Subscribe() {
    auto ch = std::shared_ptr<Channel<T>>(new Channel<T>(this->weak_from_this()));
    std::lock_guard lock(mu_);
    m_.insert(ch);
    return ch;
  }

  // Queues v for every current subscriber and returns; nothing is kept without subscribers.
  void Send(const T& v) {
    std::lock_guard lock(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      it = (*it)->push(v) ? std::next(it) : m_.erase(it);
    }
  }

  size_t Subscribers() const {
    std::lock_guard lock(mu_);
    return m_.size();
  }

 private:
  friend class Channel<T>;
  Pubsub() = default;

  void remove(Channel<T>* ch) {
    std::lock_guard lock(mu_);
    for (auto it = m_.begin(); it != m_.end(); ++it) {
      if (it->get() == ch) {
        m_.erase(it);
        return;
      }
    }
  }

  mutable std::mutex mu_;
  std::set<std::shared_ptr<Channel<T>>> m_;
};

}  // namespace norvak::forgewatch::pubsub
