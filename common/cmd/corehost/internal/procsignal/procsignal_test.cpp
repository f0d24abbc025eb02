#include "common/cmd/corehost/internal/procsignal/procsignal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace norvak::corehost::procsignal {
namespace {

// Blocked before anything starts a thread, as the programs' first step: a stop signal then
// reaches the watch and never ends the process unordered.
const bool kBlocked = [] {
  BlockStopSignals();
  return true;
}();

// A stop signal ends the stage's context, whose watch names it and tells its hook once.
TEST(ProcSignalTest, AStopSignalEndsTheStageOnce) {
  ASSERT_TRUE(kBlocked);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    std::atomic<int> heard{0}, calls{0};
    {
      Watch w(base::Context::Background(), "test", [&](int s) {
        heard = s;
        ++calls;
      });
      EXPECT_EQ(w.received(), 0);
      ASSERT_EQ(kill(getpid(), sig), 0);
      ASSERT_TRUE(w.context().WaitFor(std::chrono::seconds(30))) << "the signal did not end the stage";
      EXPECT_EQ(w.received(), sig);
      EXPECT_EQ(heard.load(), sig);
      EXPECT_NE(w.context().Value(StageKey()), nullptr);
    }
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace norvak::corehost::procsignal
