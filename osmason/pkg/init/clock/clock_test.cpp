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

// The backend's socket appears only once the forwarder has published it. The first fetch
// does not wait for that: one that fails is asked again once the backend is reachable, a second
// failure fails, and a VM stopped meanwhile ends the loop without a failure.
TEST(Clock, AFailedFirstFetchWaitsForTheBackend) {
  struct Case {
    const char* name;
    int failing;   // fetches that fail before one answers
    bool stopped;  // the VM stops while the loop waits for the backend
    std::vector<std::string> steps;
    std::string err;
    size_t set;
  };
  const std::vector<Case> cases = {
      {"backend reached at once", 0, false, {"fetch"}, "", 1},
      {"backend reached later", 1, false, {"fetch", "backend ready", "fetch"}, "", 1},
      {"stopped while waiting", 1, true, {"fetch", "backend ready"}, "", 0},
      {"failing once reached", 2, false, {"fetch", "backend ready", "fetch"}, "backend time: no backend", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<RecordingSyscalls>();
    auto k = platform::kernel::NewMachine(sys);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> steps;
    int fetches = 0;
    Loop loop;
    loop.kernel = k.get();
    loop.backendReady = [&, cancel = cancel](const base::Context&) {
      steps.push_back("backend ready");
      if (c.stopped) cancel();
      return !c.stopped;
    };
    loop.hostTime = [&, cancel = cancel](const base::Context&) -> base::Result<base::Time> {
      steps.push_back("fetch");
      if (fetches++ < c.failing) return base::Error::New("no backend");
      cancel();
      return base::FromUnixNano(1714979289123456789);
    };
    base::Error err = clock::Run(ctx, loop);
    EXPECT_EQ(c.err, err ? err.Message() : "");
    EXPECT_EQ(c.steps, steps);
    EXPECT_EQ(c.set, sys->times.size());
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
