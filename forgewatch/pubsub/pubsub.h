// A hub that fans each published value out to every current subscriber. Each subscriber has
// one ordered queue of its own: Send appends to every queue and returns at once, so a slow or
// stuck subscriber delays no one, and each subscriber sees the values in the order they were
// sent ("update" never overtakes the "delete" sent before it). A subscriber that falls so far
// behind that its queue reaches kMaxPending is closed rather than fed without bound: its
// stream ends and its client subscribes again to a fresh snapshot.
// A subscriber served from an event loop takes its values without waiting (TakeAll) and is
// told when more wait (OnReady) instead of blocking in Receive.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/loop.h"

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

  // Moves every queued value to out, without waiting; false once the subscription has ended.
  bool TakeAll(std::vector<T>& out) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (auto& v : queue_) out.push_back(std::move(v));
    queue_.clear();
    return true;
  }

  // wake is called outside every lock of the hub whenever a value comes to an empty queue or
  // the subscription ends (once at once when values already wait): on the sending thread when
  // it is the only one a Send wakes, else on one worker of the event loop with the others that
  // Send woke, so that a publisher returns at once and a subscriber's reader that takes a while
  // finds what came meanwhile. It must be short, never wait, and own what it uses: it may still
  // run as Close returns.
  void OnReady(std::function<void()> wake) {
    auto w = std::make_shared<const std::function<void()>>(std::move(wake));
    bool now;
    {
      std::lock_guard lock(mu_);
      wake_ = w;
      now = !queue_.empty() || closed_;
    }
    if (now) (*w)();
  }

 private:
  friend class Pubsub<T>;
  explicit Channel(std::weak_ptr<Pubsub<T>> ps) : ps_(std::move(ps)) {}

  using waker = std::shared_ptr<const std::function<void()>>;

  // Called under the hub's lock; never waits for the reader. False once the subscription
  // has ended (here, when it fell too far behind). *wake: the reader's waker when it must be
  // called for this value.
  bool push(const T& v, waker* wake) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const bool wasEmpty = queue_.empty();
    if (queue_.size() >= kMaxPending) {
      closed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(v);
    }
    cv_.notify_all();
    if (wasEmpty || closed_) *wake = wake_;
    return !closed_;
  }

  std::weak_ptr<Pubsub<T>> ps_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  waker wake_;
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
    std::vector<typename Channel<T>::waker> wakes;
    {
      std::lock_guard lock(mu_);
      for (auto it = m_.begin(); it != m_.end();) {
        typename Channel<T>::waker w;
        it = (*it)->push(v, &w) ? std::next(it) : m_.erase(it);
        if (w) wakes.push_back(std::move(w));
      }
    }
    // A single wake is as cheap as the hand-off it would need.
    if (wakes.size() <= 1) {
      for (const auto& w : wakes) (*w)();
      return;
    }
    base::detail::RunOnPool("pubsub wakes", [wakes = std::move(wakes)] {
      for (const auto& w : wakes) (*w)();
    });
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
