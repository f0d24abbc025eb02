// The whole start as corehost runs it, against loopback stand-ins: the collector (OTLP), the
// usage-analytics service (on the unattended-mode redirect port) and the crash-report service.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/analytics/startup/startup.h"
#include "common/pkg/bugsnag/bugsnag_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/telemetry/otlptest/receiver.h"
#include "common/pkg/telemetry/trace.h"
#include "platform/env_testing.h"

namespace norvak::corehost::analytics::startup {
namespace {

using Any = base::json::Any;
using httpclient::httptest::Reply;

TEST(StartupTest, EventsSpansAndReportsReachTheirServices) {
  bugsnag::testing::LoopbackReports reports;
  // The name x is a placeholder: only its parent, the group folder, is created, because the write
  // cache file read below lives there.
  std::filesystem::create_directories(std::filesystem::path(paths::UserPaths().GroupDir("x")).parent_path());
  telemetry::otlptest::Receiver collector(reports.root() + "/collector.sock");
  auto analytics = httpclient::httptest::Server::Start([](const auto&) { return Reply{.Status = 200}; });
  ASSERT_TRUE(analytics.ok());
  const std::string addr = (*analytics)->Addr();
  const int64_t port = std::stoll(addr.substr(addr.rfind(':') + 1));

  Options o;
  o.session_id = "run-1";
  o.otlp_endpoint = collector.Endpoint();
  o.backend = {.Unattended = true, .AnalyticsPort = port};
  // Analytics must be on here: the same setting opens the send gate and enables crash reports.
  o.gate_settings = {[] { return tracking::optout::settings{.AnalyticsEnabled = true}; }, [](auto) {}};
  o.allow_experimental = [] { return false; };
  o.reports = {.endpoint = reports.server().URL()};
  auto started = Start(base::Context(), o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto t = *started;

  // The two events take different branches of the adapter. The first passes its own action and
  // properties through; the second is only a name that the catalogue turns into actionRestart.
  AppTracker(t->tracker)->TrackEvent({.Name = "LegacyEvent", .Action = "actionSettingsChanged",
                                       .Properties = {{"setting", "cpus"}}});
  AppTracker(t->tracker)->TrackEvent({.Name = "ActionRestart"});
  auto [ctx, span] = telemetry::NamedSpan(base::Context(), "startup", {.attributes = {{"nd.sample", true}}});
  span.End();
  // PushEvent returns an error, which is false on success.
  ASSERT_FALSE(t->dispatcher->PushEvent(events::Event{.Norvak = "running"}));
  EXPECT_EQ(t->ring->Log().size(), 1u);
  bugsnag::FYI(base::Error::New("something handled"));
  // Everything below relies on this call: it drains the tracker and flushes reports and spans, so
  // the loopback services have received them before they are asked.
  t->Shutdown();

  ASSERT_FALSE((*analytics)->Requests().empty());
  // Both events are expected in the first request, in the order they were tracked.
  Any batch = Any::parse((*analytics)->Requests()[0].Body)["batch"];
  EXPECT_EQ(batch[0]["event"], "actionSettingsChanged");
  EXPECT_EQ(batch[0]["properties"]["setting"], "cpus");
  EXPECT_EQ(batch[1]["event"], "actionRestart");
  // Delivered: nothing is left to send at the next start.
  std::ifstream wc(paths::UserPaths().GroupDir("wc.dat"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wc), {}), "");
  EXPECT_TRUE(collector.WaitSpanNamed("startup"));
  std::vector<std::string> messages;
  for (const auto& e : reports.Events()) messages.push_back(e["exceptions"][0]["message"]);
  // A legacy event carries only its own properties: the write cache reports it has no sessionId.
  EXPECT_EQ(messages, (std::vector<std::string>{"entry without sessionId", "something handled"}));
  // The reporter installed by Start is process-wide and would otherwise stay active for later
  // tests, after this report service is gone.
  writecache::SetReporter(nullptr);
}

}  // namespace
}  // namespace norvak::corehost::analytics::startup
