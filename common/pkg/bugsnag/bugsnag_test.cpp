/*
 * Drives the reporting functions end to end and checks what arrives at a loopback server instead
 * of the crash-report service. The fixture pins the identity that redaction looks for, then starts
 * reporting with folders and a duplicate cache of its own. A test reports errors and reads them
 * back through Events(), which flushes first, so the assertions see finished requests. The
 * duplicate cache lives as long as the fixture's reporter, so within one test a repeated message
 * is suppressed while separate tests do not affect each other.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/bugsnag/bugsnag_testing.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "platform/env_testing.h"

namespace norvak::bugsnag {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// The crash-report service as a loopback stand-in that records every report.
class ReportTest : public ::testing::Test {
 protected:
  // The identity is fixed before reporting starts, so the expected redactions, such as /home/alice
  // becoming <HOME>, hold on whatever machine runs the test.
  void SetUp() override {
    obfuscate::SetIdentityForTesting({.userName = "alice", .homeDir = "/home/alice", .hostName = "alicebox"});
    reports_ = std::make_unique<testing::LoopbackReports>();
  }
  void TearDown() override { reports_.reset(); }
  // Waits for pending reports before reading. Requests() on the server does not wait, so a test
  // that inspects raw bodies calls this first.
  std::vector<Any> Events() { return reports_->Events(); }
  httpclient::httptest::Server* server() { return &reports_->server(); }

  std::unique_ptr<testing::LoopbackReports> reports_;
};

// Three calls give two events: the second FYI has the same message and is dropped, while
// UserIsBlocked has another message and passes. The metric stays at 1, which shows that a dropped
// duplicate is not counted either.
TEST_F(ReportTest, TheSameErrorIsSentOnceAndCountedOnce) {
  telemetry::testing::LoopbackTelemetry t;
  base::Error err = base::Error::New("disk full");
  FYI(err);
  FYI(err);
  UserIsBlocked(base::Error::New("engine failed"));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["severity"], "info");
  EXPECT_EQ(events[0]["unhandled"], false);
  EXPECT_EQ(events[1]["severity"], "error");
  EXPECT_EQ(events[1]["unhandled"], true);
  EXPECT_EQ(events[1]["severityReason"]["type"], "unhandledError");
  EXPECT_EQ(events[0]["user"]["id"], paths::UserID());
  EXPECT_EQ(events[0]["user"]["name"].get<std::string>().size(), 36u);
  t.Flush();
  auto fyi = t.receiver().WaitMetric("norvak_desktop_bugsnag_fyi", [](auto&) { return true; });
  ASSERT_TRUE(fyi);
  EXPECT_EQ(fyi->points[0].value, 1);
}

// The grouping hash is expected over the unredacted message, although the message that is sent has
// its home folder replaced. The raw body is searched as well, so a secret that turned up under
// some other key would also fail the test.
TEST_F(ReportTest, ReportsCarryNoSecretsButGroupByTheWholeMessage) {
  const std::string message = "open /home/alice/.norvak/token.json: permission denied";
  FYI(base::Error::New(message), {{"auth", {{"token", "s3cr3t"}, {"user", "alice"}}}});
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exceptions"][0]["message"], "open <HOME>/.norvak/token.json: permission denied");
  EXPECT_EQ(events[0]["groupingHash"], Grouper().computeGroupHash(message));
  EXPECT_EQ(events[0]["metaData"]["auth"]["token"], "...");
  EXPECT_EQ(server()->Requests()[0].Body.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(server()->Requests()[0].Body.find("alicebox"), std::string::npos);
}

// A plain value lands under "Extra data" by its tab name, whereas an object becomes a tab itself.
// The prefix follows the "state" tab at the time of each report: Starting alone gives
// "[starting]", Starting with Restart gives "[restarting]", and neither gives no prefix.
TEST_F(ReportTest, TabsShapeTheReport) {
  SetTabValue("version", Any("4.40.0"));
  SetTabValue("state", StartInfo{.Starting = true, .Restart = false});
  RegisterDynamicTab([] { return std::pair<std::string, TabValue>{"", Any("skipped")}; });
  RegisterDynamicTab([] { return std::pair<std::string, TabValue>{"null", Any()}; });
  RegisterDynamicTab([] { return std::pair<std::string, TabValue>{"OS", Any{{"Name", "replaced"}}}; });
  FYI(base::Error::New("first"));
  SetTabValue("state", StartInfo{.Starting = true, .Restart = true});
  FYI(base::Error::New("second"));
  SetTabValue("state", StartInfo{});
  FYI(base::Error::New("third"));
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["exceptions"][0]["message"], "[starting] first");
  EXPECT_EQ(events[1]["exceptions"][0]["message"], "[restarting] second");
  EXPECT_EQ(events[2]["exceptions"][0]["message"], "third");
  EXPECT_EQ(events[0]["metaData"]["Extra data"]["version"], "4.40.0");
  EXPECT_EQ(events[0]["metaData"]["OS"], (Any{{"Name", "replaced"}}));
  EXPECT_FALSE(events[0]["metaData"].contains("null"));
  EXPECT_EQ(events[0]["metaData"]["app"]["buildNumber"], "0");
}

// The pair holds the previous value and whether there was one: wsl2 is handed back when hyperv
// replaces it.
TEST_F(ReportTest, DimensionsKeepTheirPreviousValue) {
  auto first = AddDimension("engine", Any("wsl2"));
  EXPECT_FALSE(first.second);
  auto second = AddDimension("engine", Any("hyperv"));
  EXPECT_TRUE(second.second);
  EXPECT_EQ(second.first, "wsl2");
  // Destroying the reporter forgets the configuration. From here a dimension is discarded with a
  // log line, and no previous value is returned even though one was set above.
  reports_.reset();
  auto& captured = logger::testing::CapturedLog::Get();
  captured.Take();
  EXPECT_FALSE(AddDimension("engine", Any("x")).second);
  EXPECT_EQ(captured.Matching("discarding dimension engine").size(), 1u);
}

// An error met while reporting is disabled still enters the duplicate cache, so the same message
// stays suppressed after Enable() and only the new one is sent.
TEST_F(ReportTest, DisablingStopsSendingWithoutRestarting) {
  Disable();
  FYI(base::Error::New("while disabled"));
  EXPECT_TRUE(Events().empty());
  Enable();
  FYI(base::Error::New("while disabled"));  // already counted as reported
  FYI(base::Error::New("after enable"));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exceptions"][0]["message"], "after enable");
}

// The message gains an "[IPC]" prefix, and the stack travels in a tab of its own, where paths
// below the home folder are redacted as they are in messages.
TEST_F(ReportTest, HandlerPanicsAreBlockingReportsWithTheirStack) {
  PanicHandler(base::Error::New("nil map"), "main.handler()\n\t/home/alice/src/x.go:3");
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exceptions"][0]["message"], "[IPC] nil map");
  EXPECT_EQ(events[0]["severity"], "error");
  EXPECT_EQ(events[0]["metaData"]["handler panic"]["stack"], "main.handler()\n\t<HOME>/src/x.go:3");
}

}  // namespace
}  // namespace norvak::bugsnag
