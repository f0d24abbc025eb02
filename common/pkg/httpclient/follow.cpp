#include "common/pkg/httpclient/follow.h"

#include <mutex>
#include <utility>

#include "base/loop.h"
#include "common/pkg/httpclient/wire.h"

namespace norvak::httpclient {

struct BodyFollow::State : std::enable_shared_from_this<BodyFollow::State> {
  const char* name = nullptr;
  Body body;
  std::function<void(std::string_view)> on_data;
  std::function<void(base::Error)> on_end;

  std::mutex m;
  bool stopped = false;  // by Reset
  bool ended = false;    // on_end has been called or is being called
  // The registration that runs Drain: the first read, then a one-shot watch of the descriptor
  // after each time nothing more had arrived. Replaced only by the callback that runs.
  base::LoopRegistration next;

  // Drain as a callback: the state stays alive while it runs, even when the owner drops the
  // follow from within one of its own callbacks.
  std::function<void(uint32_t)> Run() {
    return [weak = weak_from_this()](uint32_t) {
      if (auto self = weak.lock()) self->Drain();
    };
  }

  // Reads what has arrived; waits for more as a registration.
  void Drain() {
    char buf[16 * 1024];
    for (;;) {
      base::Result<size_t> got = wire::ReadBodyNow(*body, buf, sizeof buf);
      if (got.ok()) {
        on_data(std::string_view(buf, *got));
        continue;
      }
      if (got.error() == ErrUnsupported) return Wait();
      if (got.error() != ErrNotReady) return End(got.error());
      std::lock_guard lock(m);
      if (stopped) return;
      int fd = wire::BodyFd(*body);
      if (fd < 0) break;
      // Last: the watch may fire on another worker at once.
      next = base::EventLoop::Process().WatchFdOnce(name, fd, base::kLoopReadable, Run());
      return;
    }
    End(base::ErrClosed);
  }

  // A body that only Read can serve: this worker waits in it, outside the pool's bound.
  void Wait() {
    base::LongWork waiting;
    char buf[16 * 1024];
    for (;;) {
      base::Result<size_t> got = body->Read(buf, sizeof buf);
      if (!got.ok()) return End(got.error());
      on_data(std::string_view(buf, *got));
    }
  }

  void End(base::Error err) {
    {
      std::lock_guard lock(m);
      if (stopped || ended) return;
      ended = true;
    }
    on_end(std::move(err));
  }
};

BodyFollow::BodyFollow(const char* name, Body body, std::function<void(std::string_view)> on_data,
                       std::function<void(base::Error)> on_end)
    : st_(std::make_shared<State>()) {
  st_->name = name;
  st_->body = std::move(body);
  st_->on_data = std::move(on_data);
  st_->on_end = std::move(on_end);
  std::lock_guard lock(st_->m);
  st_->next = base::EventLoop::Process().Post(name, [run = st_->Run()] { run(0); });
}

BodyFollow& BodyFollow::operator=(BodyFollow&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void BodyFollow::Reset() {
  if (!st_) return;
  base::LoopRegistration next;
  {
    std::lock_guard lock(st_->m);
    st_->stopped = true;
    next = std::move(st_->next);
  }
  // Closed first: it wakes a worker waiting in Read.
  st_->body->Close().IgnoreError();
  next.Reset();
  st_.reset();
}

}  // namespace norvak::httpclient
