/*
 * Runs the handler behind a test server and checks what it does to the reports that bugsnag sends
 * to a loopback receiver. The first test is one sequence over bugsnag's shared switch and tab, so
 * each step builds on the state left by the one before. The second asks the handler for its routes
 * directly, with no server.
 */
#include "common/cmd/corehost/internal/handlers/tests/tests.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/bugsnag/bugsnag_testing.h"

namespace norvak::corehost::handlers::tests {
namespace {

class TestRoutes : public testing::RouteTest {};

// The running test's name reaches every report sent after it; the cleanup switches reporting off
// and names itself.
TEST_F(TestRoutes, ReportsNameTheRunningTestUntilTheCleanupSwitchesThemOff) {
  bugsnag::testing::LoopbackReports reports;
  bugsnag::Enable();
  Handler handler(true);
  Start({&handler}, "test-routes");
  auto set = Curl("POST", "/tests/info", R"({"name":"Suite.Case"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "");
  bugsnag::FYI(base::Error::New("during the test"));
  auto events = reports.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["metaData"]["tests"], (base::json::Any{{"name", "Suite.Case"}}));

  auto bad = Curl("POST", "/tests/info", "{");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // The last argument makes the request come from the VM's side, which AllowHost turns away with
  // 403 on both routes.
  for (const char* target : {"/tests/info", "/tests/cleanup"}) {
    EXPECT_EQ(Curl("POST", target, R"({"name":"from the VM"})", true).status, 403) << target;
  }
  auto cleanup = Curl("POST", "/tests/cleanup");
  EXPECT_EQ(cleanup.status, 200) << cleanup.body;
  bugsnag::FYI(base::Error::New("after the cleanup"));
  // Events() returns the reports collected so far, so a count still at 1 means that the second FYI
  // sent nothing.
  EXPECT_EQ(reports.Events().size(), 1u);
  // Switched on again, reporting names the cleanup.
  bugsnag::Enable();
  bugsnag::FYI(base::Error::New("switched on again"));
  events = reports.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["metaData"]["tests"], (base::json::Any{{"name", "cleanup"}}));
}

TEST_F(TestRoutes, ABackendThatIsNotUnattendedServesNone) {
  Handler handler(false);
  EXPECT_TRUE(handler.Routes().empty());
}

}  // namespace
}  // namespace norvak::corehost::handlers::tests
