#include "common/pkg/grpcengine/engine.h"

#include <absl/synchronization/mutex.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/loop.h"
#include "base/no_destructor.h"
#include "common/pkg/grpcengine/grpcengine.h"

namespace norvak::grpcengine {

namespace {

using grpc_event_engine::experimental::EventEngine;

constexpr const char* kNoNetwork = "this event engine does no network I/O: gRPC's own I/O layer makes connections";

// A closure as gRPC hands it over: one gRPC keeps (run, never deleted) or one the engine owns
// (destroyed once it has run, or when it is cancelled).
class Work {
 public:
  explicit Work(EventEngine::Closure* closure) : closure_(closure) {}
  explicit Work(absl::AnyInvocable<void()> fn) : fn_(std::move(fn)) {}

  // Counted against the pool's bound like any other work. What this gRPC hands an engine is
  // short (a timer's wake-up of a call or a channel, a stream's destruction, a failed lookup's
  // answer) and never waits for another of its closures; exempt from the bound, a burst of
  // calls started a thread for nearly every closure queued.
  void RunOnce() {
    if (closure_ != nullptr) {
      closure_->Run();
      return;
    }
    auto fn = std::move(fn_);  // gone before the worker moves on: its captures hold references
    fn();
  }

 private:
  EventEngine::Closure* closure_ = nullptr;
  absl::AnyInvocable<void()> fn_;
};

void Post(Work work) {
  // The pool takes copyable functions; the work itself moves only.
  base::detail::RunOnPool("grpc closure", [w = std::make_shared<Work>(std::move(work))] { w->RunOnce(); });
}

// Every engine's pending timers: engines come and go as gRPC drops its last one and makes
// another, and a timer one engine set may be cancelled through the next.
class Timers {
 public:
  EventEngine::TaskHandle Add(EventEngine::Duration after, Work work) {
    auto timer = std::make_unique<Timer>(std::move(work));
    std::lock_guard lock(mu_);
    const uint64_t id = next_++;
    // Registered under the lock: a timer already due fires at once and looks for itself here.
    timer->fire = base::EventLoop::Process().At("grpc timer", Deadline(after), [this, id] { Fire(id); });
    pending_.emplace(id, std::move(timer));
    return {{static_cast<intptr_t>(id), kTag}};
  }

  bool Cancel(EventEngine::TaskHandle handle) {
    if (handle.keys[1] != kTag) return false;
    std::unique_ptr<Timer> timer;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(static_cast<uint64_t>(handle.keys[0]));
      if (it == pending_.end()) return false;  // fired (running or run) or cancelled before
      timer = std::move(it->second);
      pending_.erase(it);
    }
    // Out of the table its firing finds nothing to run; a firing under way is about to return,
    // and the reset waits only for that, never for a closure.
    (void)timer->fire.Reset();
    return true;  // the closure the engine owned goes with the timer, outside the lock
  }

 private:
  // Tells our handles from the zero and minus-one handles gRPC keeps as "none".
  static constexpr intptr_t kTag = 0x4e52564b;

  // gRPC asks for "never" as the longest duration there is, which added to now would wrap.
  static std::chrono::steady_clock::time_point Deadline(EventEngine::Duration after) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (after <= EventEngine::Duration::zero()) return now;
    if (after >= std::chrono::duration_cast<EventEngine::Duration>(Clock::time_point::max() - now)) {
      return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(after);
  }

  struct Timer {
    explicit Timer(Work w) : work(std::move(w)) {}
    Work work;
    base::LoopRegistration fire;
  };

  // On a worker of the pool, which runs the closure itself: no second hand-over.
  void Fire(uint64_t id) {
    std::unique_ptr<Timer> timer;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // cancelled as it fell due
      timer = std::move(it->second);
      pending_.erase(it);
    }
    timer->work.RunOnce();
    // The timer's registration goes here, from its own callback, which then does not wait.
  }

  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Timer>> pending_;
};

Timers& ProcessTimers() {
  // Closures gRPC left pending at exit may still fire or be cancelled during static teardown.
  static base::NoDestructor<Timers> timers;
  return *timers;
}

class NoResolver final : public EventEngine::DNSResolver {
 public:
  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view, absl::string_view,
                                  EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view, EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view, EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  // A lookup has always ended (in its failure) by the time it could be cancelled.
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  static LookupTaskHandle Fail(Callback on_resolve) {
    Post(Work([cb = std::move(on_resolve)]() mutable { cb(absl::UnimplementedError(kNoNetwork)); }));
    return {{0, 0}};
  }
};

}  // namespace

bool Engine::IsWorkerThread() { return base::EventLoop::OnWorker(); }

void Engine::Run(Closure* closure) { Post(Work(closure)); }

void Engine::Run(absl::AnyInvocable<void()> closure) { Post(Work(std::move(closure))); }

Engine::TaskHandle Engine::RunAfter(Duration when, Closure* closure) {
  return ProcessTimers().Add(when, Work(closure));
}

Engine::TaskHandle Engine::RunAfter(Duration when, absl::AnyInvocable<void()> closure) {
  return ProcessTimers().Add(when, Work(std::move(closure)));
}

bool Engine::Cancel(TaskHandle handle) { return ProcessTimers().Cancel(handle); }

absl::StatusOr<std::unique_ptr<Engine::Listener>> Engine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
    const grpc_event_engine::experimental::EndpointConfig&,
    std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>) {
  return absl::UnimplementedError(kNoNetwork);
}

Engine::ConnectionHandle Engine::Connect(OnConnectCallback on_connect, const ResolvedAddress&,
                                         const grpc_event_engine::experimental::EndpointConfig&,
                                         grpc_event_engine::experimental::MemoryAllocator, Duration) {
  Post(Work([cb = std::move(on_connect)]() mutable { cb(absl::UnimplementedError(kNoNetwork)); }));
  return {{0, 0}};
}

// The attempt has always ended (in its failure) by the time it could be cancelled.
bool Engine::CancelConnect(ConnectionHandle) { return false; }

std::unique_ptr<Engine::DNSResolver> Engine::GetDNSResolver(const DNSResolver::ResolverOptions&) {
  return std::make_unique<NoResolver>();
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // gRPC locks Abseil's mutexes on every call, and this build of Abseil checks each lock for
    // deadlocks in one graph of the whole process behind a global lock: every thread that
    // makes or serves a call queued on it.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    // gRPC's default poller lets one thread of the process wait in epoll at a time and hands
    // that role to another waiting thread each time it leaves with an event: every call served
    // or answered cost the wake-up of a second thread. With the poll engine a thread waiting on
    // a completion queue polls that queue's descriptors itself. gRPC reads the choice from the
    // environment each time it starts, so it stays set; a choice the caller made is kept.
    ::setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0);
    grpc_event_engine::experimental::SetEventEngineFactory(
        []() -> std::unique_ptr<EventEngine> { return std::make_unique<Engine>(); });
  });
}

}  // namespace norvak::grpcengine
