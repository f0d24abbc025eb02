#include "base/periodic.h"

#include <mutex>

#include "base/loop.h"

namespace norvak::base {

struct Periodic::State {
  const char* name = "";
  std::function<Duration()> fn;
  std::weak_ptr<State> self;
  std::mutex mu;
  bool stopped = false;
  LoopRegistration timer;

  void Aim(Duration pause) {  // under mu
    // Replacing the registration whose callback runs this cannot wait for it: it is this call.
    timer = EventLoop::Process().After(name, pause, [weak = self] {
      // Held through the call: a Reset from fn itself lets the state go meanwhile.
      if (auto st = weak.lock()) st->Fire();
    });
  }

  void Fire() {
    const Duration pause = fn();
    std::lock_guard lock(mu);
    if (!stopped) Aim(pause);
  }
};

Periodic::Periodic(const char* name, Duration first, std::function<Duration()> fn) : st_(std::make_shared<State>()) {
  st_->name = name;
  st_->fn = std::move(fn);
  st_->self = st_;
  std::lock_guard lock(st_->mu);
  st_->Aim(first);
}

Periodic& Periodic::operator=(Periodic&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void Periodic::Reset() {
  if (!st_) return;
  LoopRegistration timer;
  {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
    timer = std::move(st_->timer);
  }
  // Waits for a call that runs now; the state lives until then.
  timer.Reset();
  st_.reset();
}

}  // namespace norvak::base
