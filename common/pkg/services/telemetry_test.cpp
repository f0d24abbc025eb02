// What the supervisor reports: the start-up span of its initialisers and a crash report for a
// task that panics, each read from a loopback receiver.
#include <gtest/gtest.h>

#include "base/panic.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/services/services.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"
#include "platform/env_testing.h"

namespace norvak::services {
namespace {

using base::Context;
using base::Error;

Task Runs(std::string name, RunFunc run) {
  return Task{name, [run](const Context&) { return InitResult{run, {}}; }};
}

TEST(SupervisorTelemetryTest, InitialisersRunInTheStartUpSpan) {
  telemetry::testing::LoopbackTelemetry t;
  auto [ctx, root] = telemetry::NamedSpan(Context(), "startup", {.attributes = {{"nd.sample", true}}});
  auto s = Start(ctx, nullptr, logger::Component("services"), {}, {Runs("idle", [](const Context&) { return Error(); })});
  ASSERT_TRUE(s.ok());
  root.End();
  t.Flush();
  auto init = t.receiver().WaitSpanNamed(".initServices");
  auto top = t.receiver().WaitSpanNamed("startup");
  ASSERT_TRUE(init && top);
  EXPECT_EQ(init->parent_span_id, top->span_id);
}

TEST(SupervisorTelemetryTest, APanickingTaskIsReportedToTheCrashService) {
  platform::testing::ScopedFolders folders;
  folders.env().Set("HOME", folders.root() + "/home");
  paths::testing::Reset();
  paths::Init(paths::ModeHost);
  bugsnag::SetDuplicateCacheHooksForTesting({.file = [&] { return folders.root() + "/reports.log"; }});
  auto srv = httpclient::httptest::Server::Start([](const auto&) { return httpclient::httptest::Reply{.Status = 202}; });
  ASSERT_TRUE(srv.ok());
  bugsnag::StartBugsnag(Context(), {.endpoint = (*srv)->URL()});
  auto s = Start(Context(), nullptr, logger::Component("services"), {},
                 {Runs("wild", [](const Context&) -> Error { base::ThrowPanic("index out of range"); })});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->run(Context()));
  bugsnag::Flush();
  auto reqs = (*srv)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto event = base::json::Any::parse(reqs[0].Body)["events"][0];
  EXPECT_EQ(event["exceptions"][0]["message"], "panic in wild: index out of range");
  EXPECT_TRUE(event["metaData"]["panic"].contains("stack"));
  bugsnag::ResetForTesting();
  bugsnag::SetDuplicateCacheHooksForTesting({});
  paths::testing::Reset();
}

}  // namespace
}  // namespace norvak::services
