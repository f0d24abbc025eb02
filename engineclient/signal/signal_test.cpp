/*
 * Checks the name tables against known numbers and sends the process a real SIGINT to follow it
 * through to a queue.
 */
#include "engineclient/signal/signal.h"

#include <gtest/gtest.h>

#include <csignal>

namespace norvak::engineclient::signal {
namespace {

TEST(SignalMapTest, Names) {
  EXPECT_EQ(SignalMap().size(), 34u);
  EXPECT_EQ(LinuxSignalMap().size(), 65u);
  EXPECT_EQ(NameOf(2), "INT");
  EXPECT_EQ(NameOf(15), "TERM");
  auto abrt = NameOf(6);
  ASSERT_TRUE(abrt);
  // Both names stand for 6, so either is accepted.
  EXPECT_TRUE(*abrt == "ABRT" || *abrt == "IOT");
  EXPECT_FALSE(NameOf(40));
  EXPECT_FALSE(SignalMap().contains("RTMIN"));
  EXPECT_EQ(LinuxSignalMap().at("RTMIN+15"), 49);
  EXPECT_EQ(LinuxSignalMap().at("RTMAX-14"), 50);
  EXPECT_EQ(LinuxSignalMap().at("RTMAX"), 64);
}

TEST(CatchTest, DeliversUntilStopped) {
  auto q = std::make_shared<base::Channel<int>>(128);
  CatchAll(q);
  ASSERT_EQ(::raise(SIGINT), 0);
  // Delivery runs on another task, so the receive waits, but at most five seconds if nothing
  // comes.
  auto got = q->Recv(base::WithTimeout(base::Context::Background(), std::chrono::seconds(5)).first);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SIGINT);
  StopCatch(q);
  EXPECT_TRUE(q->Closed());
}

}  // namespace
}  // namespace norvak::engineclient::signal
