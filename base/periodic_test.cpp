#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace norvak::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 30s;  // only bounds a failing test

TEST(Periodic, EachCallComesAfterThePauseTheOneBeforeAskedFor) {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  Channel<int> third(1);
  const auto begun = Clock::now();
  Periodic p("periodic test", 5ms, [&]() -> Duration {
    std::lock_guard lock(mu);
    at.push_back(Clock::now());
    if (at.size() == 3) (void)third.TrySend(1);
    return at.size() == 1 ? Duration(30ms) : Duration(10ms);
  });
  ASSERT_TRUE(third.Recv(WithTimeout(Context::Background(), kPatience).first)) << "never called three times";
  p.Reset();
  std::lock_guard lock(mu);
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[0] - begun, 5ms);
  EXPECT_GE(at[1] - at[0], 30ms);
  EXPECT_GE(at[2] - at[1], 10ms);
}

// Reset from outside waits for a call that runs; from the call itself it returns at once. No call
// comes after either.
TEST(Periodic, AfterResetNothingRunsWhetherItCameFromOutsideOrFromTheCallItself) {
  for (const bool from_inside : {false, true}) {
    SCOPED_TRACE(from_inside ? "from the call" : "from outside");
    std::atomic<int> calls{0};
    std::atomic<bool> running{false}, reset{false};
    Channel<int> in_call(1);
    Periodic p;
    p = Periodic("periodic test", 20ms, [&]() -> Duration {
      running = true;
      EXPECT_FALSE(reset) << "called after its reset";
      ++calls;
      (void)in_call.TrySend(1);
      if (from_inside) {
        p.Reset();
      } else {
        std::this_thread::sleep_for(20ms);  // a call that takes a while: Reset waits for it
      }
      running = false;
      return 1ms;
    });
    ASSERT_TRUE(in_call.Recv(WithTimeout(Context::Background(), kPatience).first));
    if (!from_inside) {
      p.Reset();
      EXPECT_FALSE(running) << "Reset returned while a call ran";
    }
    reset = true;
    const int seen = calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, seen);
    if (from_inside) {
      EXPECT_EQ(seen, 1);
    }
  }
}

}  // namespace
}  // namespace norvak::base
