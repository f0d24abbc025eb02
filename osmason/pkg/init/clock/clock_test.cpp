// The clock loop: the host's time truncated to microseconds, readiness once, and its ends.
#include "osmason/pkg/init/clock/clock.h"

#include <gtest/gtest.h>

#include "osmason/pkg/init/kerneltest/kernel_testing.h"

namespace norvak::osmason::init::clock {
namespace {

using kerneltest::RecordingSyscalls;

TEST(Clock, StepsToTheHostsTimeInWholeMicrosecondsAndSignalsOnce) {
  auto sys = std::make_shared<RecordingSyscalls>();
  auto k = platform::kernel::NewMachine(sys);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int fetches = 0, ready = 0;
  Loop loop;
  loop.kernel = k.get();
  loop.interval = std::chrono::milliseconds(1);
  loop.ready = [&] { ready++; };
  loop.hostTime = [&, cancel = cancel](const base::Context&) -> base::Result<base::Time> {
    if (++fetches == 3) cancel();
    return base::FromUnixNano(1714979289123456789);
  };
  EXPECT_FALSE(clock::Run(ctx, loop));
  ASSERT_EQ(3u, sys->times.size());
  EXPECT_EQ(1714979289123456000, base::UnixNano(sys->times[0]));
  EXPECT_EQ(1, ready);
}

// The backend's socket appears only once the forwarder has published it; the first fetch
// waits for that, and a VM stopped meanwhile ends the loop without a failure.
TEST(Clock, TheFirstFetchWaitsForTheBackend) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while waiting" : "backend reached");
    auto sys = std::make_shared<RecordingSyscalls>();
    auto k = platform::kernel::NewMachine(sys);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> steps;
    Loop loop;
    loop.kernel = k.get();
    loop.backendReady = [&, cancel = cancel](const base::Context&) {
      steps.push_back("backend ready");
      if (stopped) cancel();
      return !stopped;
    };
    loop.hostTime = [&, cancel = cancel](const base::Context&) -> base::Result<base::Time> {
      steps.push_back("fetch");
      cancel();
      return base::FromUnixNano(1714979289123456789);
    };
    EXPECT_FALSE(clock::Run(ctx, loop));
    const std::vector<std::string> want =
        stopped ? std::vector<std::string>{"backend ready"} : std::vector<std::string>{"backend ready", "fetch"};
    EXPECT_EQ(steps, want);
    EXPECT_EQ(sys->times.size(), stopped ? 0u : 1u);
  }
}

TEST(Clock, Failures) {
  struct Case {
    const char* name;
    base::Error fetch, set;
    std::string want;
    int ready;
  };
  std::vector<Case> cases = {
      {"fetch", base::Error::New("connection refused"), {}, "backend time: connection refused", 0},
      {"set", {}, base::Error::New("operation not permitted"), "settimeofday: operation not permitted", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<RecordingSyscalls>();
    sys->setTimeError = c.set;
    auto k = platform::kernel::NewMachine(sys);
    int ready = 0;
    Loop loop;
    loop.kernel = k.get();
    loop.ready = [&] { ready++; };
    loop.hostTime = [&](const base::Context&) -> base::Result<base::Time> {
      if (c.fetch) return c.fetch;
      return base::Now();
    };
    EXPECT_EQ(c.want, clock::Run(base::Context::Background(), loop).Message());
    EXPECT_EQ(c.ready, ready);
  }
}

TEST(Clock, LocalVMLeavesTheClockAndCountsAsSet) {
  auto sys = std::make_shared<RecordingSyscalls>();
  auto k = platform::kernel::NewLocal(sys);
  int ready = 0;
  Loop loop;
  loop.kernel = k.get();
  loop.ready = [&] { ready++; };
  loop.hostTime = [](const base::Context&) -> base::Result<base::Time> { return base::Now(); };
  EXPECT_FALSE(clock::Run(base::Context::Background(), loop));  // ends instead of waiting 30 s
  EXPECT_EQ(1, ready);
  EXPECT_TRUE(sys->times.empty());
}

}  // namespace
}  // namespace norvak::osmason::init::clock
