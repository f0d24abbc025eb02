/*
 * Tests the telemetry package from its public calls down to what a loopback receiver records. The
 * tests without an endpoint expect no-ops, and those for attributes, errors, trace parents and
 * samplers call functions directly, partly from tables of cases. The export tests start a
 * LoopbackTelemetry, emit spans or metrics, call Flush and only then look for the records by name.
 * The last test bypasses that set-up and installs a provider by hand around an exporter that
 * blocks.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json_any.h"

#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/metrics.h"
#include "common/pkg/telemetry/provider.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::telemetry {
namespace {

using otlptest::ReceivedSpan;
using testing::LoopbackTelemetry;

class TelemetryOff : public ::testing::Test {};

TEST_F(TelemetryOff, SpansAreFreeNoOpsAndSetUpWithoutEndpointSucceeds) {
  auto shutdown = InitializeOTel(base::Context::Background(), "backend", {});
  ASSERT_TRUE(shutdown.ok());
  (*shutdown)(base::Context::Background());
  base::Context ctx;
  auto [ctx2, span] = NamedSpan(ctx, "anything");
  EXPECT_FALSE(span.IsRecording());
  EXPECT_EQ(ctx2.Value(nullptr), ctx.Value(nullptr));
  // With no span context to pass on, the text is empty rather than a header full of zeros.
  EXPECT_EQ(MarshalToTraceParent(ctx2), "");
  span.SetAttributes({KeyValue("k", std::string("v"))});
  span.End();
  CountIncrIntUnit(ctx, "nothing", 1, "");
  // An error converts to true when it holds one, so EXPECT_FALSE here means that the flush
  // succeeded.
  EXPECT_FALSE(ForceFlush(ctx));
}

TEST_F(TelemetryOff, EmptyServiceNameFailsWithItsCause) {
  // An endpoint is given because set-up without one succeeds as a no-op, as the test above shows.
  // The expected message has both the failed step and its cause.
  auto r = InitializeOTel(base::Context::Background(), "", {.OTLPEndpoint = "unix:///nonexistent.sock"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "creating resource: ServiceName is required");
}

TEST(KeyValueTest, ConvertsByKind) {
  // Stands for any type that offers String(); its text becomes the attribute value.
  struct Named {
    std::string String() const { return "named"; }
  };
  EXPECT_EQ(KeyValue("b", true).value, AttributeValue(true));
  EXPECT_EQ(KeyValue("i", 7L).value, AttributeValue(int64_t{7}));
  EXPECT_EQ(KeyValue("f", 1.5).value, AttributeValue(1.5));
  EXPECT_EQ(KeyValue("s", "x").value, AttributeValue(std::string("x")));
  EXPECT_EQ(KeyValue("l", std::vector<long>{1, 2}).value, AttributeValue(std::vector<int64_t>{1, 2}));
  EXPECT_EQ(KeyValue("n", Named{}).value, AttributeValue(std::string("named")));
  // Kinds without an attribute form give the invalid attribute that spans skip.
  EXPECT_FALSE(KeyValue("i32", int32_t{1}).Valid());
  // Integers are not widened or converted from unsigned, so callers have to pass a long or
  // int64_t, as the 3L in a later test does.
  EXPECT_FALSE(KeyValue("u", 1u).Valid());
  EXPECT_FALSE(KeyValue("u64", uint64_t{1}).Valid());
  EXPECT_FALSE(KeyValue("null", nullptr).Valid());
  EXPECT_FALSE(KeyValueOfJSON("null", base::json::Any()).Valid());
}

TEST(ErrorTest, WrapsOnlyWithAMessage) {
  Span none;
  base::Error cause = base::Error::New("boom");
  // Without a message the same error comes back, with no wrapper around it.
  EXPECT_EQ(Error(none, cause), cause);
  base::Error wrapped = Error(none, cause, "starting");
  EXPECT_EQ(wrapped.Message(), "starting: boom");
  EXPECT_TRUE(base::Is(wrapped, cause));
  // A null error stays null even with a message, so callers can wrap a result without checking it
  // first.
  EXPECT_FALSE(Error(none, base::Error(), "starting"));
}

// Most rows change one thing in the first, valid value. A fifth field is accepted for version 01
// but refused for 00; version ff, an all-zero trace or span identifier, capital hexadecimal digits
// and a trace identifier of 31 digits are refused too.
TEST(TraceParentTest, ParsesOnlyWellFormedValues) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTraceParent(c.text).has_value(), c.ok) << c.text;

  auto sc = ParseTraceParent(cases[0].text);
  // Round trip: the parsed context, placed as a remote parent, must give back the same text both
  // from the marshal call and from Inject.
  base::Context ctx = ContextWithRemoteSpanContext(base::Context::Background(), *sc);
  EXPECT_EQ(MarshalToTraceParent(ctx), cases[0].text);
  std::map<std::string, std::string, std::less<>> headers;
  Inject(ctx, [&](std::string_view k, std::string v) { headers[std::string(k)] = v; });
  EXPECT_EQ(headers["traceparent"], cases[0].text);
}

TEST(SamplerTest, ManualOverrideDecidesBeforeTheNextSampler) {
  // The next sampler refuses everything, so a sampled result can only come from the attribute.
  auto s = internal::ManualOverride(internal::AlwaysOn(), internal::AlwaysOff());
  struct Case {
    const char* name;
    Attributes attrs;
    bool sampled;
  } cases[] = {
      {"none", {}, false},
      {"true", {{"nd.sample", true}}, true},
      {"false", {{"nd.sample", false}}, false},
      {"int", {{"nd.sample", int64_t{3}}}, true},
      {"zero", {{"nd.sample", int64_t{0}}}, false},
      {"float", {{"nd.sample", 0.5}}, true},
      {"positive zero", {{"nd.sample", 0.0}}, false},
      {"negative zero", {{"nd.sample", -0.0}}, true},
      {"text", {{"nd.sample", std::string("true")}}, false},
      {"first wins", {{"nd.sample", false}, {"nd.sample", true}}, false},
  };
  // Which identifier it is does not matter, since neither constant sampler reads it.
  TraceID id = internal::NewTraceID();
  for (const auto& c : cases) EXPECT_EQ(s->ShouldSample(nullptr, id, c.attrs), c.sampled) << c.name;

  // A sampled parent does not save a span that asks to be dropped.
  SpanContext parent{.trace_id = id, .span_id = internal::NewSpanID(), .flags = 1};
  auto prod = internal::ManualOverride(internal::AlwaysOn(), internal::ParentBased(internal::TraceIDRatio(0.1)));
  EXPECT_FALSE(prod->ShouldSample(&parent, id, {{"nd.sample", false}}));
  // The parent's flag settles this one and the ratio of 0.1 is not consulted, so the result does
  // not depend on the random identifier.
  EXPECT_TRUE(prod->ShouldSample(&parent, id, {}));
}

TEST(SamplerTest, RatioKeepsRoughlyOneRootInTen) {
  auto s = internal::ParentBased(internal::TraceIDRatio(0.1));
  int kept = 0;
  for (int i = 0; i < 20000; ++i) kept += s->ShouldSample(nullptr, internal::NewTraceID(), {}) ? 1 : 0;
  // About 2000 of 20000 are expected, with a standard deviation near 42, so limits 500 away leave
  // ample room for random identifiers.
  EXPECT_GT(kept, 1500);
  EXPECT_LT(kept, 2500);
}

class TelemetryExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    paths::Init(paths::ModeHost);
    // A fixed identity makes the redacted texts predictable: "/home/alice" has to come out as
    // "<HOME>".
    obfuscate::SetIdentityForTesting({.userName = "alice", .homeDir = "/home/alice", .hostName = "alicebox"});
    // Joined with BUILD_ID this becomes the resource's test_run_id, "nightly-42". The last
    // argument overwrites a value already in the environment.
    setenv("BUILD_DISPLAY_NAME", "nightly", 1);
    setenv("BUILD_ID", "42", 1);
  }
};

TEST_F(TelemetryExport, SpansReachTheReceiverWithParentsResourceAndRedactedTexts) {
  auto versions = std::make_shared<version::model::Versions>();
  versions->AppVersion = "4.40.0";
  versions->BuildNumber = "123";
  LoopbackTelemetry t("backend", {.UserID = "user-1", .Versions = versions});
  base::Context ctx;
  // The attribute forces sampling whatever the configured ratio is; the child carries none and
  // follows its parent's flag.
  auto [rootCtx, root] = NamedSpan(ctx, "startup", {.new_root = true, .attributes = {{"nd.sample", true}}});
  auto [childCtx, child] = NamedSpan(rootCtx, "child");
  child.SetAttributes({KeyValue("path", "/home/alice/.norvak/settings.json"), KeyValue("n", 3L)});
  // Called for its effect on the span, an "exception" event that is checked below; the wrapped
  // error it returns is not needed.
  Error(child, base::Error::New("open /home/alice/secret: denied"), "reading").IgnoreError();
  std::string traceparent = MarshalToTraceParent(childCtx);
  child.End();
  root.End();
  // Spans are exported in batches, so the flush sends these two without waiting for the schedule.
  t.Flush();

  auto got = t.receiver().WaitSpanNamed("child");
  ASSERT_TRUE(got);
  auto parent = t.receiver().WaitSpanNamed("startup");
  ASSERT_TRUE(parent);
  EXPECT_EQ(got->trace_id, parent->trace_id);
  EXPECT_EQ(got->parent_span_id, parent->span_id);
  // Built from the identifiers the receiver saw, which ties the propagated header to the exported
  // span; the final 01 is the sampled flag.
  EXPECT_EQ(traceparent, "00-" + got->trace_id + "-" + got->span_id + "-01");
  EXPECT_EQ(got->attributes["path"], "<HOME>/.norvak/settings.json");
  EXPECT_EQ(got->attributes["n"], "3");
  ASSERT_EQ(got->events.size(), 1u);
  EXPECT_EQ(got->events[0].first, "exception");
  // The event holds the wrapped message, and redaction reaches into event attributes as well as
  // the span's own.
  EXPECT_EQ(got->events[0].second["exception.message"], "reading: open <HOME>/secret: denied");
  EXPECT_EQ(got->resource["service.name"], "backend");
  EXPECT_EQ(got->resource["os.arch"], "amd64");
  EXPECT_EQ(got->resource["is.host"], "true");
  EXPECT_EQ(got->resource["service.version"], "4.40.0-123");
  EXPECT_EQ(got->resource["user_id"], "user-1");
  EXPECT_EQ(got->resource["test_run_id"], "nightly-42");
}

TEST_F(TelemetryExport, UnsampledRootStillPropagatesItsContext) {
  LoopbackTelemetry t;
  auto [ctx, span] = NamedSpan(base::Context(), "dropped", {.attributes = {{"nd.sample", false}}});
  EXPECT_FALSE(span.IsRecording());
  std::string tp = MarshalToTraceParent(ctx);
  ASSERT_FALSE(tp.empty());
  // The cleared flag tells the next process that this trace was not sampled, so a parent-based
  // sampler there drops its spans too.
  EXPECT_TRUE(tp.ends_with("-00"));
  span.End();
}

TEST_F(TelemetryExport, MetricsCarryThePrefixAndMetadataIsReportedOncePerEvent) {
  LoopbackTelemetry t("backend", {.UserID = "user-1"});
  base::Context ctx;
  CountIncrIntUnit(ctx, "bugsnag_fyi", 1, "");
  // Same name and same attributes as the call before, so both land in one point: 1 + 2 = 3.
  CountIncrIntUnit(ctx, "bugsnag_fyi", 2, "");
  IntHistogram("vm_manager_start_duration", "ms").Record(ctx, 30, {{"error", false}});
  GaugeObserveIntUnit("disk_bytes", 10, "By");
  GaugeObserveIntUnit("disk_bytes", 20, "By");
  // Both sets wait for the same collection and arrive as two points of one metric, in the order of
  // these calls.
  Metadata({{"event", base::json::Any("first")}, {"count", base::json::Any(2)}});
  Metadata({{"event", base::json::Any("second")}});
  t.Flush();

  // The predicate accepts anything, so the name alone selects the metric.
  auto counter = t.receiver().WaitMetric("norvak_desktop_bugsnag_fyi", [](auto&) { return true; });
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->kind, "sum");
  ASSERT_EQ(counter->points.size(), 1u);
  EXPECT_EQ(counter->points[0].value, 3);
  auto hist = t.receiver().WaitMetric("norvak_desktop_vm_manager_start_duration", [](auto&) { return true; });
  ASSERT_TRUE(hist);
  EXPECT_EQ(hist->unit, "ms");
  // For a histogram the receiver puts the number of recordings in value, here 1, and the total of
  // 30 in sum.
  EXPECT_EQ(hist->points[0].value, 1);
  EXPECT_EQ(hist->points[0].sum, 30);
  auto gauge = t.receiver().WaitMetric("norvak_desktop_disk_bytes", [](auto&) { return true; });
  ASSERT_TRUE(gauge);
  ASSERT_EQ(gauge->points.size(), 1u);  // the second observation replaced the first
  EXPECT_EQ(gauge->points[0].value, 20);
  auto meta = t.receiver().WaitMetric("norvak_desktop_metadata_info", [](auto&) { return true; });
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->points.size(), 2u);
  EXPECT_EQ(meta->points[0].attributes["event"], "first");
  EXPECT_EQ(meta->points[0].attributes["count"], "2");
  // Not passed to Metadata: the provider adds it to every set when it collects.
  EXPECT_EQ(meta->points[0].attributes["userId"], "user-1");

  auto threads = t.receiver().WaitMetric("process.runtime.threads", [](auto&) { return true; });
  ASSERT_TRUE(threads);
  EXPECT_GT(threads->points[0].value, 1);

  // A second collection reports the counter again but no event's metadata twice.
  int before = static_cast<int>(t.receiver().Metrics().size());
  t.Flush();
  auto all = t.receiver().Metrics();
  // Entries from `before` on came with the second flush, which relies on the receiver adding new
  // records at the end.
  for (size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i].name, "norvak_desktop_metadata_info");
}

TEST_F(TelemetryExport, MetadataWaitingForACollectionIsBounded) {
  LoopbackTelemetry t;
  // Offers 1024 sets with room for 256.
  for (size_t i = 0; i < internal::MeterProvider::kMaxMetadataSets * 4; ++i) {
    Metadata({{"i", base::json::Any(static_cast<int64_t>(i))}});
  }
  t.Flush();
  auto meta = t.receiver().WaitMetric("norvak_desktop_metadata_info", [](auto&) { return true; });
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->points.size(), internal::MeterProvider::kMaxMetadataSets);
}

TEST_F(TelemetryExport, GaugeCallbacksEndWithTheirRegistration) {
  LoopbackTelemetry t;
  Gauge g = IntGauge("queue_len");
  {
    // The registration lives as long as this block, and the callback with it; the first flush has
    // to happen inside.
    auto reg = g.RegisterCallback([](const Gauge::Observer& observe) { observe(5, {{"q", std::string("a")}}); });
    t.Flush();
    auto m = t.receiver().WaitMetric("norvak_desktop_queue_len", [](auto&) { return true; });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->points[0].value, 5);
  }
  int before = static_cast<int>(t.receiver().Metrics().size());
  t.Flush();
  auto all = t.receiver().Metrics();
  // Without its callback the gauge yields no point, and Collect leaves out instruments without
  // points.
  for (size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i].name, "norvak_desktop_queue_len");
}

TEST_F(TelemetryExport, ADeadReceiverCostsOneLogLineAndNeverBlocksTheCaller) {
  auto& captured = logger::testing::CapturedLog::Get();
  LoopbackTelemetry t;
  t.receiver().FailExports(true);
  // Throws away what was logged before, so that the count below covers only the failing rounds.
  captured.Take();
  for (int round = 0; round < 3; ++round) {
    auto [ctx, span] = NamedSpan(base::Context(), "lost", {.attributes = {{"nd.sample", true}}});
    span.End();
    // Each round fails again, but after the first warning the outage flag is already set, so no
    // further line is written.
    t.Flush();
  }
  EXPECT_EQ(captured.Matching("otel error").size(), 1u);
  // Once the collector is back, spans flow again and a later outage is reported again.
  t.receiver().FailExports(false);
  auto [ctx, span] = NamedSpan(base::Context(), "back", {.attributes = {{"nd.sample", true}}});
  span.End();
  t.Flush();
  // Only a span that really arrived satisfies this; the flush does not report a failed export.
  EXPECT_TRUE(t.receiver().WaitSpanNamed("back"));
}

// An exporter that holds every export until released.
class blockedExporter : public internal::Exporter {
 public:
  // Ignores its context, so the provider's 30-second limit does not end the wait. A test has to
  // call Release before it flushes or destroys the provider, or those calls would hang.
  base::Error ExportSpans(const base::Context&, const Attributes&,
                          const std::vector<internal::SpanRecord>& spans) override {
    std::unique_lock lock(mu);
    // The predicate covers a Release that comes before the wait: released stays true and later
    // exports pass straight through.
    cv.wait(lock, [&] { return released; });
    exported += spans.size();
    return {};
  }
  base::Error ExportMetrics(const base::Context&, const Attributes&,
                            const std::vector<internal::MetricRecord>&) override {
    return {};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  size_t exported = 0;
};

TEST(TracerProviderTest, AStuckExporterNeverHoldsUpEndingSpans) {
  auto exporter = std::make_shared<blockedExporter>();
  auto provider = std::make_shared<internal::TracerProvider>(exporter, internal::AlwaysOn(), Attributes{});
  // Makes NamedSpan use this provider; the null meter provider leaves metrics off.
  internal::InstallProviders(provider, nullptr);
  // Three times the queue, 6144 spans, so that it overflows even after one batch has left it.
  const size_t n = internal::TracerProvider::kMaxQueue * 3;
  for (size_t i = 0; i < n; ++i) {
    auto [ctx, span] = NamedSpan(base::Context(), "s");
    span.End();  // returns although nothing can be exported
  }
  // Only the global reference goes; the local `provider` keeps the object alive for the shutdown
  // below.
  internal::InstallProviders(nullptr, nullptr);
  // Must come before Shutdown, whose flush has no deadline with this empty context.
  exporter->Release();
  EXPECT_FALSE(provider->Shutdown(base::Context()));
  // Runs the destructor, which drains whatever is left, so the exporter's count is final and can
  // be read without its mutex.
  provider.reset();
  // What did not fit in the queue (plus the batch being exported) was dropped, not waited for.
  EXPECT_LE(exporter->exported, internal::TracerProvider::kMaxQueue + internal::TracerProvider::kMaxBatch);
  // The lower limit shows that dropping starts only once the queue is full: those 2048 spans must
  // all go out after the release.
  EXPECT_GE(exporter->exported, internal::TracerProvider::kMaxQueue);
}

}  // namespace
}  // namespace norvak::telemetry
