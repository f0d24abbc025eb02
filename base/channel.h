// Channel<T>: Go's channels for threads, with Select over a few channels and a context.
//
// Design: one mutex per channel guards a bounded deque; every blocked operation (Send,
// Recv or Select) waits on a Waiter of its own that it registers with each channel it
// involves and with its context; a ChannelWatch registers one that posts to the event loop's
// pool instead of holding a thread. Any change of a channel wakes all of that channel's
// waiters, which then retry; this is simple and fair enough for the few waiters a channel
// has.
//
// Capacity 0 is a rendezvous: a blocking Send hands its value over a one-slot buffer and
// returns once a receiver has taken it (or withdraws it when its context ends). TrySend
// and a Select send case on such a channel succeed only while a receiver is blocked on it;
// should that receiver be a Select that picks another case, the value waits in the slot
// for the next receiver.
//
// Close lets receivers drain the buffer, then they get nullopt. Sending on a closed channel
// is an error (ErrChanClosed); closing twice is a no-op.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stack.h"

namespace norvak::base {

inline const Error ErrChanClosed = Error::New("send on closed channel");  // "send on closed channel"

class SelectCase;
class ChannelWatch;

namespace detail {

// What a channel wakes when it changes: a blocked thread, or a watch that posts its callback to
// the event loop's pool (ChannelWatch, base/channel_watch.h).
struct Waiter {
  virtual ~Waiter() = default;
  // Called under the channel's lock: short, never blocks, takes no channel's lock.
  virtual void Wake() = 0;
};

struct ThreadWaiter final : Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() override {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_one();
  }
  void Sleep() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
    woken = false;
  }
};

class ChannelBase {
 public:
  ChannelBase() = default;
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;

 protected:
  friend class norvak::base::SelectCase;
  friend class norvak::base::ChannelWatch;
  friend int WaitLoop(const Context&, std::vector<std::pair<ChannelBase*, bool>>,
                      const std::function<int()>&);

  void AddWaiter(Waiter* w, bool receiver) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
    if (receiver) {
      ++recv_waiting_;
      WakeAllLocked();  // a sender may be waiting for a receiver to appear
    }
  }
  void RemoveWaiter(Waiter* w, bool receiver) {
    std::lock_guard lock(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    if (receiver) --recv_waiting_;
    if (waiters_.empty()) left_.notify_all();
  }
  // A sender or receiver may still be leaving its wait when the value it handed over lets the
  // other side end the channel's life: a channel goes only once every waiter has left.
  void AwaitWaitersLeft() {
    std::unique_lock lock(mu_);
    left_.wait(lock, [&] { return waiters_.empty(); });
  }
  void WakeAllLocked() {
    for (Waiter* w : waiters_) w->Wake();
  }

  mutable std::mutex mu_;
  std::condition_variable left_;
  std::vector<Waiter*> waiters_;
  size_t recv_waiting_ = 0;
};

// Registers one waiter with every channel (as receiver or not) and the context, then calls
// attempt until it returns a case index >= 0 or the context is done (-1). Once the context is
// done attempt is called one last time, so that it can settle what it started while still
// registered: after the loop the channels may be gone.
inline int WaitLoop(const Context& ctx, std::vector<std::pair<ChannelBase*, bool>> chans,
                    const std::function<int()>& attempt) {
  ThreadWaiter w;
  for (auto& [ch, receiver] : chans) ch->AddWaiter(&w, receiver);
  uint64_t reg = OnDone(ctx, [&w] { w.Wake(); });
  int fired = -1;
  while (true) {
    fired = attempt();
    if (fired >= 0) break;
    if (ctx.IsDone()) {
      fired = attempt();
      break;
    }
    w.Sleep();
  }
  if (reg) RemoveOnDone(ctx, reg);
  // The callback may be running right now on the cancelling thread; it only touches w,
  // which must outlive it: RemoveOnDone returns after a running callback has finished.
  for (auto& [ch, receiver] : chans) ch->RemoveWaiter(&w, receiver);
  return fired;
}

}  // namespace detail

template <typename T>
class Channel : public detail::ChannelBase {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  ~Channel() { AwaitWaitersLeft(); }

  // Blocks until the value is buffered (or, unbuffered, taken by a receiver). Fails with
  // ErrChanClosed, or ctx.Err() when ctx ends first (the value is then not sent).
  Error Send(T value, const Context& ctx = Context::Background()) {
    if (cap_ > 0) {
      // Room in the buffer: no wait, so nothing of this send outlives the call.
      std::lock_guard lock(mu_);
      if (closed_) return ErrChanClosed;
      if (buf_.size() < cap_) {
        buf_.push_back(std::move(value));
        ++pushed_;
        WakeAllLocked();
        return {};
      }
    }
    std::optional<T> v(std::move(value));
    Error err;
    uint64_t ticket = 0;
    WaitState state("chan send");
    // Everything is settled inside the wait, the withdrawal of an unbuffered value included:
    // once a receiver has it, the channel may go as soon as this sender has left.
    detail::WaitLoop(ctx, {{this, false}}, [&]() -> int {
      std::lock_guard lock(mu_);
      if (ticket == 0) {
        if (closed_) {
          err = ErrChanClosed;
          return 0;
        }
        if (buf_.size() >= std::max<size_t>(cap_, 1)) {
          if (!ctx.IsDone()) return -1;
          err = ctx.Err();
          return 0;
        }
        buf_.push_back(std::move(*v));
        ticket = ++pushed_;
        WakeAllLocked();
        if (cap_ > 0) return 0;
      }
      if (taken_ >= ticket) return 0;
      if (!ctx.IsDone()) return -1;
      // Withdraw: only this sender's value can be in the slot.
      buf_.pop_back();
      --pushed_;
      err = ctx.Err();
      return 0;
    });
    return err;
  }

  // Sends without blocking; false when the buffer is full (unbuffered: no receiver waits)
  // or the channel is closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    return TrySendLocked(value);
  }

  // The next value; nullopt once the channel is closed and drained, or when ctx ends.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    std::optional<T> out;
    if (TryRecvNow(out)) return out;
    WaitState state("chan receive");
    detail::WaitLoop(ctx, {{this, true}}, [&]() -> int { return TryRecvNow(out) ? 0 : -1; });
    return out;
  }

  // A value if one is ready; `closed` tells an empty closed channel from an empty open one.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::optional<T> out;
    bool ready = TryRecvNow(out);
    if (closed) *closed = ready && !out;
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    WakeAllLocked();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return cap_ == 0 ? 0 : buf_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  friend class SelectCase;
class ChannelWatch;

  bool TrySendLocked(T& value) {
    if (closed_) return false;
    if (cap_ == 0 ? (!buf_.empty() || recv_waiting_ == 0) : buf_.size() >= cap_) return false;
    buf_.push_back(std::move(value));
    ++pushed_;
    WakeAllLocked();
    return true;
  }
  // True when a receive completed: a value, or nullopt from a closed, drained channel.
  bool TryRecvNow(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      ++taken_;
      WakeAllLocked();
      return true;
    }
    return closed_;
  }

  const size_t cap_;
  std::deque<T> buf_;
  bool closed_ = false;
  uint64_t pushed_ = 0;  // values ever put in buf_
  uint64_t taken_ = 0;   // values ever taken out
};

// One case of a Select: a receive or a send with the code to run when it is chosen.
class SelectCase {
 public:
  // Chosen when a value arrives or the channel is closed and drained (nullopt).
  template <typename T>
  static SelectCase Recv(Channel<T>& ch, std::function<void(std::optional<T>)> on = {}) {
    SelectCase c(&ch, true);
    c.attempt_ = [&ch, on = std::move(on)]() -> bool {
      std::optional<T> v;
      if (!ch.TryRecvNow(v)) return false;
      if (on) on(std::move(v));
      return true;
    };
    return c;
  }
  // Chosen when the value is sent (see Channel for unbuffered channels); a closed channel
  // is never chosen.
  template <typename T>
  static SelectCase Send(Channel<T>& ch, T value, std::function<void()> on = {}) {
    SelectCase c(&ch, false);
    c.attempt_ = [&ch, v = std::make_shared<T>(std::move(value)), on = std::move(on)]() -> bool {
      {
        std::lock_guard lock(ch.mu_);
        if (!ch.TrySendLocked(*v)) return false;
      }
      if (on) on();
      return true;
    };
    return c;
  }

 private:
  SelectCase(detail::ChannelBase* ch, bool receiver) : ch_(ch), receiver_(receiver) {}
  friend int Select(const Context& ctx, std::vector<SelectCase> cases);
  friend int TrySelect(std::vector<SelectCase> cases);
  detail::ChannelBase* ch_;
  bool receiver_;
  std::function<bool()> attempt_;
};

namespace detail {
// Tries every case once, starting at a random one so that no case starves.
inline int TryCases(std::vector<SelectCase>& cases, const std::function<bool(SelectCase&)>& run) {
  if (cases.empty()) return -1;
  thread_local std::minstd_rand rng{std::random_device{}()};
  size_t start = rng() % cases.size();
  for (size_t i = 0; i < cases.size(); ++i) {
    size_t k = (start + i) % cases.size();
    if (run(cases[k])) return static_cast<int>(k);
  }
  return -1;
}
}  // namespace detail

// Runs the first case that can proceed, waiting for one; returns its index, or -1 when ctx
// ends first (ctx.Err() tells why).
inline int Select(const Context& ctx, std::vector<SelectCase> cases) {
  auto run = [](SelectCase& c) { return c.attempt_(); };
  int fired = detail::TryCases(cases, run);
  if (fired >= 0 || ctx.IsDone()) return fired;
  std::vector<std::pair<detail::ChannelBase*, bool>> chans;
  for (auto& c : cases) chans.emplace_back(c.ch_, c.receiver_);
  WaitState state("select");
  return detail::WaitLoop(ctx, std::move(chans), [&] { return detail::TryCases(cases, run); });
}

// Go's select with a default case: runs a case that can proceed now, else returns -1.
inline int TrySelect(std::vector<SelectCase> cases) {
  return detail::TryCases(cases, [](SelectCase& c) { return c.attempt_(); });
}

}  // namespace norvak::base
