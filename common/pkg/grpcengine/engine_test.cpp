#include "common/pkg/grpcengine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/loop.h"
#include "base/testmain/wait.h"

namespace norvak::grpcengine {
namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;
using testmain::WaitUntil;

// What became of one closure handed to the engine.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<bool> ran_on_worker{false};
  std::atomic<bool> destroyed{false};
};

// Marks its probe destroyed when the AnyInvocable holding it goes.
struct DestroyMark {
  std::shared_ptr<Probe> probe;
  explicit DestroyMark(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
  DestroyMark(DestroyMark&& other) noexcept : probe(std::move(other.probe)) {}
  ~DestroyMark() {
    if (probe) probe->destroyed = true;
  }
};

absl::AnyInvocable<void()> Invocable(const std::shared_ptr<Probe>& probe, Engine& engine) {
  return [mark = DestroyMark(probe), &engine] {
    mark.probe->ran_on_worker = engine.IsWorkerThread();
    mark.probe->ran = true;
  };
}

struct ProbeClosure final : EventEngine::Closure {
  explicit ProbeClosure(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
  void Run() override { probe->ran = true; }
  std::shared_ptr<Probe> probe;
};

TEST(EngineTest, RunRunsEitherKindOfClosureOnAWorker) {
  Engine engine;
  EXPECT_FALSE(engine.IsWorkerThread());
  auto owned = std::make_shared<Probe>();
  engine.Run(Invocable(owned, engine));
  auto kept = std::make_shared<Probe>();
  ProbeClosure closure(kept);
  engine.Run(&closure);
  ASSERT_TRUE(WaitUntil([&] { return owned->destroyed && kept->ran; }, 10s));
  EXPECT_TRUE(owned->ran);
  EXPECT_TRUE(owned->ran_on_worker);
}

// Cancel's answer and what became of the closure, by when it is asked and what kind of
// closure the timer holds.
TEST(EngineTest, CancelIsTrueOnlyForATimerThatHasNotFired) {
  enum class When { kBeforeFire, kAfterFire, kTwiceBeforeFire };
  struct Case {
    const char* name;
    When when;
    bool owned;  // an AnyInvocable the engine owns, else a Closure gRPC keeps
    EventEngine::Duration delay;
  } cases[] = {
      {"owned, cancelled before it fires", When::kBeforeFire, true, 30s},
      {"kept, cancelled before it fires", When::kBeforeFire, false, 30s},
      {"owned, cancelled after it fired", When::kAfterFire, true, EventEngine::Duration(0)},
      {"kept, cancelled after it fired", When::kAfterFire, false, EventEngine::Duration(0)},
      {"owned, cancelled twice", When::kTwiceBeforeFire, true, 30s},
      // Due before it was set: at once.
      {"owned, due in the past", When::kAfterFire, true, -1s},
      // "Never", which must not wrap round to a time already past.
      {"owned, never due", When::kBeforeFire, true, EventEngine::Duration::max()},
  };
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    ProbeClosure closure(probe);
    const auto handle = c.owned ? engine.RunAfter(c.delay, Invocable(probe, engine)) : engine.RunAfter(c.delay, &closure);
    if (c.when != When::kAfterFire) std::this_thread::sleep_for(5ms);  // a wrapped deadline would fire meanwhile
    if (c.when == When::kAfterFire) {
      ASSERT_TRUE(WaitUntil([&] { return probe->ran.load(); }, 10s));
      EXPECT_FALSE(engine.Cancel(handle));
      if (c.owned) {
        EXPECT_TRUE(WaitUntil([&] { return probe->destroyed.load(); }, 10s));
      }
      continue;
    }
    EXPECT_TRUE(engine.Cancel(handle));
    // What the engine owned is gone by the time Cancel returns.
    if (c.owned) {
      EXPECT_TRUE(probe->destroyed);
    }
    if (c.when == When::kTwiceBeforeFire) {
      EXPECT_FALSE(engine.Cancel(handle));
    }
    EXPECT_FALSE(probe->ran);
  }
}

TEST(EngineTest, ACancelledTimerThatFellDueNeverRuns) {
  Engine engine;
  // Due at once: the cancel races the firing, and whichever wins decides alone.
  for (int i = 0; i < 200; ++i) {
    auto probe = std::make_shared<Probe>();
    const auto handle = engine.RunAfter(EventEngine::Duration(0), Invocable(probe, engine));
    const bool cancelled = engine.Cancel(handle);
    if (cancelled) {
      EXPECT_TRUE(probe->destroyed);
      std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(probe->ran);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return probe->ran && probe->destroyed; }, 10s));
    }
  }
}

TEST(EngineTest, CancelDoesNotWaitForARunningClosure) {
  Engine engine;
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
  };
  auto latch = std::make_shared<Latch>();  // the closure may still be leaving it as the test ends
  const auto handle = engine.RunAfter(EventEngine::Duration(0), [latch] {
    std::unique_lock lock(latch->mu);
    latch->started = true;
    latch->cv.notify_all();
    latch->cv.wait_for(lock, 20s, [&] { return latch->release; });
  });
  {
    std::unique_lock lock(latch->mu);
    ASSERT_TRUE(latch->cv.wait_for(lock, 10s, [&] { return latch->started; }));
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.Cancel(handle));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  std::lock_guard lock(latch->mu);
  latch->release = true;
  latch->cv.notify_all();
}

TEST(EngineTest, HandlesThatAreNotPendingTimersCancelNothing) {
  Engine engine;
  EXPECT_FALSE(engine.Cancel({{0, 0}}));
  EXPECT_FALSE(engine.Cancel({{-1, -1}}));
  // A timer set through one engine is cancelled through another: gRPC makes engines anew.
  auto probe = std::make_shared<Probe>();
  const auto handle = Engine().RunAfter(EventEngine::Duration(30s), Invocable(probe, engine));
  EXPECT_TRUE(Engine().Cancel(handle));
  EXPECT_TRUE(probe->destroyed);
}

size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A burst of calls hands the engine closures by the thousand, from several threads at once,
// each holding its worker a moment (a lock, a write): they all run, and the workers they take
// stay within the pool's bound, as any other work on the pool. Closures exempt from the bound
// started a thread for nearly every one of them queued.
TEST(EngineTest, ABurstOfClosuresAllRunWithinThePoolsBound) {
  Engine engine;
  constexpr int kPosters = 4;
  constexpr int kEach = 1000;
  std::atomic<int> ran{0};
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{0};
  const size_t before = ThreadCount();
  std::thread sampler([&] {
    while (sampling) {
      const size_t n = ThreadCount();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        auto closure = [&ran] {
          std::this_thread::sleep_for(2ms);
          ++ran;
        };
        if ((i + p) % 2 == 0) {
          engine.Run(closure);
        } else {
          (void)engine.RunAfter(EventEngine::Duration(0), closure);
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(WaitUntil([&] { return ran == kPosters * kEach; }, 60s)) << ran << " of " << kPosters * kEach;
  sampling = false;
  sampler.join();
  // The sampler, the loop thread and the posters beside the workers.
  EXPECT_LE(peak.load(), before + base::EventLoop::kMaxWorkers + kPosters + 2);
}

TEST(EngineTest, NetworkCallsFailCleanlyAndAsynchronously) {
  Engine engine;
  // No caller may be called back from inside its own call: callbacks come on a worker.
  const auto caller = std::this_thread::get_id();
  std::atomic<int> connects{0};
  std::atomic<bool> connect_failed{false}, connect_elsewhere{false};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  EventEngine::ResolvedAddress addr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  grpc_event_engine::experimental::MemoryAllocator allocator;
  struct NoConfig final : grpc_event_engine::experimental::EndpointConfig {
    absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
    absl::optional<absl::string_view> GetString(absl::string_view) const override { return absl::nullopt; }
    void* GetVoidPointer(absl::string_view) const override { return nullptr; }
  } config;
  const auto handle = engine.Connect(
      [&](absl::StatusOr<std::unique_ptr<EventEngine::Endpoint>> endpoint) {
        connect_elsewhere = std::this_thread::get_id() != caller;
        connect_failed = !endpoint.ok();
        ++connects;
      },
      addr, config, std::move(allocator), EventEngine::Duration(1s));
  EXPECT_FALSE(engine.CancelConnect(handle));  // the callback comes all the same
  ASSERT_TRUE(WaitUntil([&] { return connects > 0; }, 10s));
  EXPECT_TRUE(connect_failed);
  EXPECT_TRUE(connect_elsewhere);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(connects, 1);

  auto listener = engine.CreateListener([](std::unique_ptr<EventEngine::Endpoint>, auto) {},
                                        [](absl::Status) { ADD_FAILURE() << "a listener never made shut down"; },
                                        config, nullptr);
  EXPECT_FALSE(listener.ok());

  auto resolver = engine.GetDNSResolver({});
  ASSERT_NE(resolver, nullptr);
  std::atomic<int> failed{0};
  (void)resolver->LookupHostname([&](auto r) { failed += !r.ok(); }, "localhost", "80", EventEngine::Duration(1s));
  (void)resolver->LookupSRV([&](auto r) { failed += !r.ok(); }, "_x._tcp.localhost", EventEngine::Duration(1s));
  (void)resolver->LookupTXT([&](auto r) { failed += !r.ok(); }, "localhost", EventEngine::Duration(1s));
  EXPECT_TRUE(WaitUntil([&] { return failed == 3; }, 10s)) << failed;
}

}  // namespace
}  // namespace norvak::grpcengine
