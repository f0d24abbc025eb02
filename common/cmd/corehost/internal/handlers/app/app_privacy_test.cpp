// The app routes' masking of proxy passwords, their settings stream, and a fatal error or quit
// that holds its caller.
#include "common/cmd/corehost/internal/handlers/app/app.h"

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/handlers/app/app_routes_fixture_test.h"

namespace norvak::corehost::handlers::app {
namespace {

using JSON = base::json::Any;
using testing::AppRoutes;

TEST(MaskProxyPassword, OnlyThePasswordIsMasked) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://u:p@h:1", "http://u:********@h:1"},
      {"u:p@h:1", "u:********@h:1"},
      {"http://u@h:1", "http://u@h:1"},
      {"http://h:1/a@b", "http://h:1/a@b"},
      {"https://u:p:q@h/x", "https://u:********@h/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskProxyPassword(c.in), c.out) << c.in;
}

TEST_F(AppRoutes, TheSettingsStreamSendsTheCurrentSettingsToEveryone) {
  ipc::testing::StreamingCurl first(SocketPath("app-routes"), "/app/settings/events");
  EXPECT_NE(first.Line().find(R"("vm":)"), std::string::npos);
  (void)first.Line();  // the blank line ending the event
  ipc::testing::StreamingCurl second(SocketPath("app-routes"), "/app/settings/events");
  EXPECT_NE(second.Line().find(R"("vm":)"), std::string::npos);
  EXPECT_NE(first.Line().find(R"("vm":)"), std::string::npos);
  (void)first.Line();
  // A change of an engine daemon configuration refreshes the stream too.
  ASSERT_FALSE(loader->Update({{"linuxNorvakdConfiguration", JSON::parse(R"({"debug":true})")}}, "test"));
  // The change reaches the stream (an event read before the change landed may come first).
  bool seen = false;
  for (int event = 0; event < 3 && !seen; event++) {
    std::string line = first.Line();
    ASSERT_NE(line.find(R"("vm":)"), std::string::npos) << line;
    seen = line.find(R"(\"debug\":true)") != std::string::npos;
    (void)first.Line();
  }
  EXPECT_TRUE(seen);
}

TEST_F(AppRoutes, AFatalErrorHoldsTheCallerUntilTheRequestEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false};
  base::Task caller("fatal", [&, ctx = ctx] {
    handler->ReportFatalError(ctx, "disk gone").IgnoreError();  // what counts is when it returns
    returned = true;
  });
  // The cause reaches the backend's cancel function while the caller is still held.
  ASSERT_TRUE(testmain::WaitUntil([&] { return !cancelled.empty(); })) << "the backend was never cancelled";
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(cancelled[0].Message(), "fatal error reported: disk gone");
  cancel();
  caller.Join();
  EXPECT_TRUE(returned.load());
}


TEST_F(AppRoutes, AQuitThatHangsLeavesTheStacksInTheLogOnce) {
  auto& log = ipc::testing::CapturedLog::Get();
  // The quit returns only once the watchdog has spoken.
  auto slow = NewHandler(
      base::Context::Background(), [&log](base::Error) { log.WaitCount({"still quitting"}, 1); }, factory, manager,
      WatchdogLimits{std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(slow->QuitNorvakDesktop(ctx));
  cancel();
  auto lines = log.Matching({"still quitting"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].size(), std::string_view("still quitting").size() + 100) << lines[0];
}

}  // namespace
}  // namespace norvak::corehost::handlers::app
