// What the supervisor reports: the start-up span of its initialisers and a crash report for a
// task that panics, each read from a loopback receiver.
#include <gtest/gtest.h>

#include "base/panic.h"
#include "common/pkg/bugsnag/bugsnag_testing.h"
#include "common/pkg/services/services.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::services {
namespace {

using base::Context;
using base::Error;

Task Runs(std::string name, RunFunc run) {
  return Task{name, [run](const Context&) { return InitResult{run, {}}; }};
}

// The initialisers run inside Start, so their span exists although run is never called. It must be
// a child of the span carried by the context passed in.
TEST(SupervisorTelemetryTest, InitialisersRunInTheStartUpSpan) {
  telemetry::testing::LoopbackTelemetry t;
  auto [ctx, root] = telemetry::NamedSpan(Context(), "startup", {.attributes = {{"nd.sample", true}}});
  // There are no vital tasks, so the failure callback may be null.
  auto s = Start(ctx, nullptr, logger::Component("services"), {}, {Runs("idle", [](const Context&) { return Error(); })});
  ASSERT_TRUE(s.ok());
  // A span is exported once it has ended, so the root is ended and the exporter flushed before the
  // receiver is asked.
  root.End();
  t.Flush();
  auto init = t.receiver().WaitSpanNamed(".initServices");
  auto top = t.receiver().WaitSpanNamed("startup");
  ASSERT_TRUE(init && top);
  EXPECT_EQ(init->parent_span_id, top->span_id);
}

// The panic has to reach both sides: run returns it as an error, and exactly one crash report
// carries the same text along with a stack.
TEST(SupervisorTelemetryTest, APanickingTaskIsReportedToTheCrashService) {
  bugsnag::testing::LoopbackReports reports;
  auto s = Start(Context(), nullptr, logger::Component("services"), {},
                 {Runs("wild", [](const Context&) -> Error { base::ThrowPanic("index out of range"); })});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->run(Context()));
  auto events = reports.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exceptions"][0]["message"], "panic in wild: index out of range");
  EXPECT_TRUE(events[0]["metaData"]["panic"].contains("stack"));
}

}  // namespace
}  // namespace norvak::services
