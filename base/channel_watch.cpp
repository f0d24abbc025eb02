#include "base/channel_watch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/loop.h"
#include "base/panic.h"
#include "base/task.h"

namespace norvak::base {

struct ChannelWatch::State final : detail::Waiter, std::enable_shared_from_this<State> {
  const char* name = "";
  Context ctx;
  std::vector<detail::ChannelBase*> chans;
  std::function<ChannelWatch::Next()> fn;
  uint64_t done_reg = 0;

  std::mutex mu;
  std::condition_variable cv;
  // A run is queued on the pool; set from the start until the registrations are in place, so
  // that nothing runs before they are.
  bool scheduled = true;
  bool running = false;
  bool again = false;  // woken while running: run once more
  bool ended = false;  // fn never runs again
  bool left = false;   // the channels and the context no longer know the watch
  std::thread::id runner;

  void Wake() override {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      if (running || scheduled) {
        again = true;
        return;
      }
      scheduled = true;
    }
    Schedule();
  }

  void Schedule() {
    detail::RunOnPool(name, [self = shared_from_this()] { self->Run(); });
  }

  void Run() {
    std::unique_lock lock(mu);
    scheduled = false;
    if (ended) return;
    running = true;
    runner = std::this_thread::get_id();
    while (!ended) {
      again = false;
      lock.unlock();
      Next next = kEnd;
      try {
        next = fn();
      } catch (...) {
        ReportPanic(name, CurrentExceptionAsPanic());
      }
      lock.lock();
      if (next == kEnd) ended = true;
      if (!again && next != kAgain) break;
    }
    if (ended && !left) {
      left = true;
      lock.unlock();
      Leave();
      lock.lock();
    }
    running = false;
    runner = {};
    cv.notify_all();
  }

  // Without mu: a channel's lock is taken before mu (Wake runs under it).
  void Leave() {
    for (detail::ChannelBase* ch : chans) ChannelWatch::Unregister(ch, this);
    // Waits for a Wake from the context's end that may be running now.
    if (done_reg) detail::RemoveOnDone(ctx, done_reg);
    fn = nullptr;
  }

  void Join() {
    std::unique_lock lock(mu);
    if (!(running && runner == std::this_thread::get_id())) cv.wait(lock, [&] { return ended && !running; });
    lock.unlock();
    Reset();
  }

  void Reset() {
    std::unique_lock lock(mu);
    ended = true;
    if (running && runner == std::this_thread::get_id()) return;  // Run leaves once fn returns
    cv.wait(lock, [&] { return !running; });
    if (left) return;
    left = true;
    lock.unlock();
    Leave();
  }
};

ChannelWatch::ChannelWatch(const char* name, const Context& ctx, std::vector<detail::ChannelBase*> channels,
                           std::function<Next()> fn)
    : st_(std::make_shared<State>()) {
  st_->name = name;
  st_->ctx = ctx;
  st_->chans = std::move(channels);
  st_->fn = std::move(fn);
  for (detail::ChannelBase* ch : st_->chans) Register(ch, st_.get());
  // A context that is done already runs the callback at once (and returns 0): the first run
  // below sees it.
  st_->done_reg = detail::OnDone(ctx, [st = st_.get()] { st->Wake(); });
  st_->Schedule();
}

void ChannelWatch::Join() {
  if (!st_) return;
  st_->Join();
  st_.reset();
}

ChannelWatch& ChannelWatch::operator=(ChannelWatch&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void ChannelWatch::Reset() {
  if (!st_) return;
  st_->Reset();
  st_.reset();
}

}  // namespace norvak::base
