#include "common/cmd/corehost/internal/proxycontrolstate/proxycontrolstate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::proxycontrolstate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ProxyControlStateTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPushChannel(&ch_); }
  void TearDown() override {
    SetPushChannel(nullptr);
    Reset();
  }
  // The next published states, "locked" or "unlocked", waiting as long as their timers need.
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(30));
    for (size_t i = 0; i < n; i++) {
      auto ev = ch_.Recv(ctx);
      if (!ev) break;
      EXPECT_EQ(ev->Source, "proxy");
      EXPECT_EQ(ev->Status, "");
      out.push_back(ev->Content.at("Locked").get<bool>() ? "locked" : "unlocked");
    }
    cancel();
    return out;
  }

  base::Channel<ipc::ipcstream::Event> ch_{64};
};

TEST_F(ProxyControlStateTest, LocksArePublishedAndReleasedByTheirTimers) {
  struct Case {
    std::string name;
    std::vector<base::Duration> locks;  // LockProxy calls in a row
    std::vector<std::string> published;
  };
  const std::vector<Case> cases = {
      {"zero means one second", {base::Duration::zero()}, {"locked", "unlocked"}},
      {"ten seconds is allowed, released by the route", {seconds(10)}, {"locked"}},
      {"over ten seconds publishes unlocked", {seconds(11)}, {"unlocked"}},
      {"negative fires at once", {milliseconds(-1)}, {"locked", "unlocked"}},
      // The first timer to fire unlocks and stops the newest; an older one publishes again.
      {"older longer lock fires again", {milliseconds(600), milliseconds(100)},
       {"locked", "locked", "unlocked", "unlocked"}},
  };
  for (const auto& c : cases) {
    for (auto d : c.locks) LockProxy(d);
    EXPECT_EQ(Next(c.published.size()), c.published) << c.name;
    UnlockProxy();
    EXPECT_EQ(Next(1), std::vector<std::string>{"unlocked"}) << c.name;
    Reset();
  }
}

TEST_F(ProxyControlStateTest, RefusedTimeoutIsLoggedWithBothDurations) {
  auto& log = logger::testing::CapturedLog::Get();
  LockProxy(seconds(11));
  EXPECT_EQ(Next(1), std::vector<std::string>{"unlocked"});
  EXPECT_EQ(log.Matching("specified timeout value of 11s exceeds maximum of 10s").size(), 1u);
}

// Each sign-in change is published with the lock state it leaves alone; the token is not.
TEST_F(ProxyControlStateTest, SignInChangesArePublishedWithTheLockState) {
  LockProxy(seconds(10));
  ASSERT_EQ(Next(1), std::vector<std::string>{"locked"});
  struct Case {
    std::string name;
    backend::registry::NorvakHubInfo info;
  };
  const Case cases[] = {
      {"signed in", {"https://hub.example", "rowan@example.com", "rowan", false, {"acme"}, "secret-token", "u-1"}},
      {"signed out, sign-in required", {"https://hub.example", "", "", true, {}, "", ""}},
  };
  for (const Case& c : cases) {
    HubLogin(base::Context::Background(), c.info);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(30));
    auto ev = ch_.Recv(ctx);
    cancel();
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->Source, "proxy");
    EXPECT_EQ(ev->Content, (base::json::Any{{"Locked", true}, {"MustLogIn", c.info.MustLogIn}, {"Username", c.info.Id}}))
        << c.name;
    EXPECT_EQ(ev->Content.dump().find("secret-token"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace norvak::corehost::proxycontrolstate
