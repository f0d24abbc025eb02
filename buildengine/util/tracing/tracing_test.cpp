/*
 * Tests tracing from the choice of untraced calls up to real uploads and HTTP requests. The
 * delegating exporter runs against in-memory fakes that note batch sizes, so buffering and error
 * precedence are checked without a network. The trace client, its connection and its exporter talk
 * to an OTLP receiver on a Unix socket in a temporary directory, one per test. Rebinding happens
 * in the background, so tests poll for it with a deadline instead of sleeping for a fixed time.
 */
#include "buildengine/util/tracing/tracing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "buildengine/util/tracing/otlptracegrpc.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/telemetry/otlptest/receiver.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::util::tracing {
namespace {

// The rows pair each filtered name with a near miss, such as another method of the health service
// or the export of metrics. The empty name is what the filter factories pass on when gRPC gives
// none.
TEST(StatsFilter, LeavesOutTraceExportsAndHealthProbesOnly) {
  struct row {
    const char* method;
    bool filtered;
  } rows[] = {
      {"/opentelemetry.proto.collector.trace.v1.TraceService/Export", true},
      {"/grpc.health.v1.Health/Check", true},
      {"/tavro.craftmill.v1.Health/Check", true},
      {"/grpc.health.v1.Health/Watch", false},
      {"/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", false},
      {"/tavro.craftmill.v1.Control/Info", false},
      {"/tavro.craftmill.v1.Control/Solve", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(defaultStatsFilter(r.method), r.filtered) << r.method;
}

// One byte of each id is set because OpenTelemetry treats an id of only zeros as invalid.
ReadOnlySpan spanNamed(const std::string& name, std::shared_ptr<const telemetry::Attributes> resource = nullptr) {
  ReadOnlySpan s;
  s.resource = std::move(resource);
  s.span.name = name;
  s.span.context.trace_id[0] = 1;
  s.span.context.span_id[0] = 2;
  return s;
}

std::vector<ReadOnlySpan> batch(size_t n) {
  std::vector<ReadOnlySpan> out;
  for (size_t i = 0; i < n; ++i) out.push_back(spanNamed("s" + std::to_string(i)));
  return out;
}

// Notes the size of each batch and answers every call with the same error, which is none by
// default.
class recordingExporter final : public SpanExporter {
 public:
  explicit recordingExporter(base::Error fail = {}) : fail_(std::move(fail)) {}
  base::Error ExportSpans(const base::Context&, const std::vector<ReadOnlySpan>& spans) override {
    // Noted before the error is returned, so refused batches are counted too.
    exports.push_back(spans.size());
    return fail_;
  }
  base::Error Shutdown(const base::Context&) override {
    ++shutdowns;
    return fail_;
  }
  std::vector<size_t> exports;
  int shutdowns = 0;

 private:
  base::Error fail_;
};

TEST(DelegatedExporter, KeepsTheFirstSpansForExportersAttachedLater) {
  Exporter d;
  const auto ctx = base::Context::Background();
  // Nothing attached: the spans are only kept, whole batches, until more than the limit is held.
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(d.ExportSpans(ctx, batch(10)));
  auto late = std::make_shared<recordingExporter>();
  ASSERT_FALSE(d.SetSpanExporter(ctx, late));
  // 300 spans were offered in batches of 10. After 25 batches 250 are held, which is within the
  // limit of 256, so the 26th is still taken whole; the last four find 260 held and are dropped.
  // The kept spans arrive as one export.
  EXPECT_EQ(late->exports, std::vector<size_t>{260});

  // An attached exporter gets each batch as it comes; a later one still only the kept spans.
  ASSERT_FALSE(d.ExportSpans(ctx, batch(3)));
  EXPECT_EQ(late->exports, (std::vector<size_t>{260, 3}));
  auto later = std::make_shared<recordingExporter>();
  ASSERT_FALSE(d.SetSpanExporter(ctx, later));
  // The batch of 3 came when the buffer was already over its limit, so it went to the attached
  // exporter and was not kept.
  EXPECT_EQ(later->exports, std::vector<size_t>{260});
}

TEST(DelegatedExporter, AFailingExporterFailsTheBatchWhichIsNotKept) {
  Exporter d;
  const auto ctx = base::Context::Background();
  auto empty = std::make_shared<recordingExporter>();
  ASSERT_FALSE(d.SetSpanExporter(ctx, empty));  // nothing kept yet: nothing exported
  EXPECT_TRUE(empty->exports.empty());
  auto failing = std::make_shared<recordingExporter>(base::Error::New("node gone"));
  auto first = std::make_shared<recordingExporter>(base::Error::New("first failure"));
  // The order of attachment matters below: the exporter attached last among the failing ones
  // decides which error comes back.
  ASSERT_FALSE(d.SetSpanExporter(ctx, first));
  ASSERT_FALSE(d.SetSpanExporter(ctx, failing));

  auto err = d.ExportSpans(ctx, batch(5));
  EXPECT_EQ(err.Message(), "node gone");  // the last failure
  EXPECT_EQ(empty->exports, std::vector<size_t>{5});  // the others still got the batch

  auto late = std::make_shared<recordingExporter>();
  ASSERT_FALSE(d.SetSpanExporter(ctx, late));
  // The refused batch was not buffered, and an empty buffer causes no export at all on attachment,
  // not even one of size 0.
  EXPECT_TRUE(late->exports.empty());

  // The exporter attached last succeeds here, and its success does not clear the earlier failure.
  EXPECT_EQ(d.Shutdown(ctx).Message(), "node gone");
  // One shutdown for each of the four: a failure in the middle does not keep the rest from being
  // shut down.
  EXPECT_EQ(empty->shutdowns + failing->shutdowns + first->shutdowns + late->shutdowns, 4);
}

// An OTLP receiver of its own, as an engine node's trace service.
class Collector : public ::testing::Test {
 protected:
  // Creating the channel does not connect yet; gRPC does that when it is first needed.
  Collector()
      : receiver_(dir_.Join("otlp.sock")),
        channel_(grpc::CreateChannel("unix:" + dir_.Join("otlp.sock"), grpc::InsecureChannelCredentials())) {}

  // The smallest valid upload: one span, with ids of 16 and 8 bytes, the lengths OTLP prescribes.
  static std::vector<otlptracegrpc::ResourceSpans> named(const std::string& name) {
    std::vector<otlptracegrpc::ResourceSpans> out(1);
    auto* s = out[0].add_scope_spans()->add_spans();
    s->set_name(name);
    s->set_trace_id(std::string(16, '\1'));
    s->set_span_id(std::string(8, '\2'));
    return out;
  }
  // Polls every 5 ms for up to 30 seconds, on the steady clock so that a change of the system time
  // cannot shorten or stretch the wait.
  template <typename Pred>
  static bool eventually(Pred pred) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look, for a condition that came true during the final sleep.
    return pred();
  }

  // Declared first because the receiver and the channel take their socket path from it: members
  // are built in this order and destroyed in reverse, so the directory outlives both.
  platform::testing::TempDir dir_;
  telemetry::otlptest::Receiver receiver_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Collector, AFailedUploadDisconnectsUntilTheClientIsBoundAgain) {
  auto client = otlptracegrpc::NewClient(channel_);
  const auto ctx = base::Context::Background();
  ASSERT_FALSE(client->Start(ctx));
  ASSERT_FALSE(client->UploadTraces(ctx, named("first")));
  ASSERT_TRUE(receiver_.WaitSpanNamed("first"));

  receiver_.FailExports(true);
  auto err = client->UploadTraces(ctx, named("refused"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Unavailable"), std::string::npos) << err.Message();
  // Lifted before the wait, so that the upload after the rebinding can succeed.
  receiver_.FailExports(false);
  // Bound again right after the failure, not a period later.
  ASSERT_TRUE(eventually([&] { return client->connection().Connected(); }));
  ASSERT_FALSE(client->UploadTraces(ctx, named("after")));
  EXPECT_TRUE(receiver_.WaitSpanNamed("after"));
  ASSERT_FALSE(client->Stop(ctx));
}

TEST_F(Collector, TheLastErrorStandsUntilTheClientIsBoundAgain) {
  // The rebinding waits here, so the disconnected state can be looked at.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int binds = 0;
  // The first binding passes at once with binds at 1; the second raises it to 2 and waits. Calls
  // with a null channel are neither counted nor held. The variables captured by reference are
  // declared before conn and so outlive it.
  otlptracegrpc::Connection conn(channel_, [&](const std::shared_ptr<grpc::Channel>& cc) {
    std::unique_lock lock(mu);
    if (cc) ++binds;
    // The wait gives up mu while it sleeps, which lets the test take the lock to set release.
    if (cc && binds > 1) cv.wait(lock, [&] { return release; });
  });
  const auto ctx = base::Context::Background();
  ASSERT_FALSE(conn.StartConnection(ctx));
  EXPECT_TRUE(conn.Connected());
  conn.SetStateDisconnected(base::Error::New("export refused"));
  // Holds steadily, because the rebinding cannot complete while its callback waits for release.
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.LastConnectError().Message(), "export refused");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return conn.Connected(); }));
  // Declared after conn and so released before conn is destroyed, in case its callback needs the
  // mutex then.
  std::lock_guard lock(mu);
  EXPECT_EQ(binds, 2);
}

TEST_F(Collector, UploadsOfADisconnectedOrUnboundClientFailWithoutACall) {
  const auto ctx = base::Context::Background();
  // Not started: no trace client bound, and nothing rebinds one, so the failure stays.
  auto client = otlptracegrpc::NewClient(channel_);
  EXPECT_EQ(client->UploadTraces(ctx, named("x")).Message(), "no client");
  // The first failure marked the client as disconnected, so this upload stops earlier and reports
  // that failure as the cause.
  EXPECT_EQ(client->UploadTraces(ctx, named("x")).Message(), "traces exporter is disconnected from the server: no client");
  // A connection whose engine client is gone: nothing to bind to.
  std::weak_ptr<grpc::Channel> gone;
  {
    auto c = grpc::CreateChannel("unix:" + dir_.Join("otlp.sock"), grpc::InsecureChannelCredentials());
    // Only the weak reference is left once the block ends, so it has expired before the client is
    // made.
    gone = c;
  }
  auto orphan = otlptracegrpc::NewClient(gone);
  // Starting succeeds even without a channel; the failure only shows at the upload.
  ASSERT_FALSE(orphan->Start(ctx));
  EXPECT_EQ(orphan->UploadTraces(ctx, named("x")).Message(), "no client");
  EXPECT_FALSE(orphan->Stop(ctx));
  // None of the failed uploads got as far as the receiver.
  EXPECT_EQ(receiver_.Requests(), 0);
}

TEST_F(Collector, ShutdownWithAnEndedContextGivesItsCause) {
  auto client = otlptracegrpc::NewClient(channel_);
  const auto bg = base::Context::Background();
  ASSERT_FALSE(client->Start(bg));
  auto [ended, cancel] = base::WithCancelCause(bg);
  cancel(base::Error::New("caller gave up"));
  EXPECT_EQ(client->Stop(ended).Message(), "caller gave up");
  // Stopped all the same: an upload ends with the stop.
  EXPECT_TRUE(client->UploadTraces(bg, named("late")));
  // A second Stop, now with a live context, is accepted without an error.
  EXPECT_FALSE(client->Stop(bg));
  EXPECT_EQ(receiver_.Requests(), 0);
}

TEST_F(Collector, TheExporterSendsSpansUnderTheirResources) {
  auto client = otlptracegrpc::NewClient(channel_);
  auto exporter = otlptracegrpc::NewExporter(base::Context::Background(), client);
  ASSERT_TRUE(exporter.ok());
  auto a = std::make_shared<const telemetry::Attributes>(telemetry::Attributes{{"service.name", std::string("a")}});
  auto b = std::make_shared<const telemetry::Attributes>(telemetry::Attributes{{"service.name", std::string("b")}});
  // The two resources are interleaved on purpose: the exporter has to group the spans rather than
  // rely on neighbours sharing one.
  ASSERT_FALSE((*exporter)->ExportSpans(base::Context::Background(),
                                        {spanNamed("a1", a), spanNamed("b1", b), spanNamed("a2", a)}));
  for (const char* name : {"a1", "a2", "b1"}) {
    auto s = receiver_.WaitSpanNamed(name);
    ASSERT_TRUE(s) << name;
    // The first letter of each span's name is the service name of its resource, so "a2" must
    // arrive under "a".
    EXPECT_EQ(s->resource["service.name"], std::string(1, name[0]));
  }
  // Both resource groups travel in a single request.
  EXPECT_EQ(receiver_.Requests(), 1);
  EXPECT_FALSE((*exporter)->Shutdown(base::Context::Background()));
}

TEST(Transport, RequestsCarryTheirTraceAndAreSpans) {
  telemetry::testing::LoopbackTelemetry telemetry;
  auto server = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest&) {
    // An error status is still a completed round trip: the response comes back as ok, and the
    // failure shows only in the span.
    return httpclient::httptest::Reply{.Status = 503};
  });
  ASSERT_TRUE(server.ok());
  auto [ctx, parent] = telemetry::StartSpan(base::Context::Background(), "token fetch",
                                            {.attributes = {{"nd.sample", true}}});
  auto req = httpclient::NewRequestWithContext(ctx, "GET", (*server)->URL() + "/token");
  ASSERT_TRUE(req.ok());
  // A null base selects the library's default transport.
  auto resp = NewTransport(nullptr)->RoundTrip(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  (*resp)->Body->Close().IgnoreError();
  parent.End();
  EXPECT_EQ((*req)->Header.Get("traceparent"), "");  // the caller's request is left alone

  auto got = (*server)->Requests();
  ASSERT_EQ(got.size(), 1u);
  auto tp = telemetry::ParseTraceParent(got[0].Header.Get("traceparent"));
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->trace_id, parent.Context().trace_id);
  // The peer must see the request's span as its parent, in the same trace as "token fetch" but
  // with an id of its own.
  EXPECT_NE(tp->span_id, parent.Context().span_id);  // the request's own span

  telemetry.Flush();
  auto span = telemetry.receiver().WaitSpanNamed("HTTP GET");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->kind, static_cast<int>(telemetry::SpanKind::Client));
  EXPECT_EQ(span->attributes["http.response.status_code"], "503");
  // The id in the header is 8 raw bytes and the recorded one is hex text, so it is converted
  // first. Equality shows that the span sent to the peer is the one exported.
  EXPECT_EQ(telemetry::otlptest::Hex(std::string(reinterpret_cast<const char*>(tp->span_id.data()), 8)), span->span_id);
}

}  // namespace
}  // namespace norvak::buildengine::util::tracing
