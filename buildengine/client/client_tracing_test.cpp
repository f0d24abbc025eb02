#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "buildengine/client/client.h"
#include "buildengine/client/client_testing.h"
#include "buildengine/session/health.grpc.pb.h"
#include "buildengine/api/services/control/control.grpc.pb.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::client {
namespace {

using testing::Node;

constexpr const char* kState = R"({"info": {"package": "craftmill", "version": "v0.19.0"}})";

class TracedNode : public ::testing::Test {
 protected:
  TracedNode() : node_(kState, {"unix://" + dir_.Join("node.sock")}) {}
  std::string addr() const { return "unix://" + dir_.Join("node.sock"); }
  std::unique_ptr<Client> Dial(const base::Context& ctx, const std::vector<ClientOptPtr>& opts = {}) {
    auto c = New(ctx, addr(), opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // The trace context the node received with the last call of that method ("" for none).
  std::string traceparentOf(const std::string& method) {
    auto calls = node_.Calls(method);
    if (calls.empty()) return "<no call>";
    const std::string& line = calls.back();
    const std::string key = "\"traceparent\":\"";
    auto at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
  }
  static std::string hex(const uint8_t* p, size_t n) {
    return telemetry::otlptest::Hex(std::string(reinterpret_cast<const char*>(p), n));
  }

  platform::testing::TempDir dir_;
  Node node_;
};

TEST_F(TracedNode, ACallInsideATraceIsASpanWhoseContextTheNodeReceives) {
  telemetry::testing::LoopbackTelemetry telemetry;
  auto [ctx, build] =
      telemetry::StartSpan(base::Context::Background(), "build", {.attributes = {{"nd.sample", true}}});
  auto c = Dial(ctx);  // made inside the trace: its calls are traced into the trace's provider
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Info(ctx).ok());
  build.End();
  telemetry.Flush();

  auto span = telemetry.receiver().WaitSpanNamed("tavro.craftmill.v1.Control/Info");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->kind, static_cast<int>(telemetry::SpanKind::Client));
  EXPECT_EQ(span->trace_id, hex(build.Context().trace_id.data(), 16));
  EXPECT_EQ(span->parent_span_id, hex(build.Context().span_id.data(), 8));
  EXPECT_EQ(span->attributes["rpc.service"], "tavro.craftmill.v1.Control");
  EXPECT_EQ(span->attributes["rpc.method"], "Info");
  EXPECT_EQ(span->attributes["rpc.grpc.status_code"], "0");
  EXPECT_EQ(traceparentOf("Info"), "00-" + span->trace_id + "-" + span->span_id + "-01");
}

TEST_F(TracedNode, TheTraceContextGoesOutOnlyWhenTheClientIsTraced) {
  const auto remote = *telemetry::ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  const auto inTrace = telemetry::ContextWithRemoteSpanContext(base::Context::Background(), remote);
  struct row {
    const char* name;
    base::Context made;
    std::vector<ClientOptPtr> opts;
    std::string want;
  } rows[] = {
      // No provider anywhere: no stats handler on the connection.
      {"made outside a trace", base::Context::Background(), {}, ""},
      // A provider that records nothing still passes the caller's trace on.
      {"an empty provider chosen", base::Context::Background(), {WithTracerProvider({})},
       "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
      {"made inside a remote trace", inTrace, {}, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
  };
  for (const auto& r : rows) {
    auto c = Dial(r.made, r.opts);
    ASSERT_TRUE(c) << r.name;
    ASSERT_TRUE(c->Info(inTrace).ok()) << r.name;
    EXPECT_EQ(traceparentOf("Info"), r.want) << r.name;
  }
}

// Counts the calls that reach it.
class countingFactory final : public util::tracing::ClientInterceptorFactory {
 public:
  explicit countingFactory(std::atomic<int>& n) : n_(n) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    ++n_;
    return nullptr;
  }

 private:
  std::atomic<int>& n_;
};

TEST_F(TracedNode, HealthProbesAndTraceExportsNeverReachTheHandler) {
  std::atomic<int> seen{0};
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> f;
  f.push_back(util::tracing::NewClientStatsFilter(std::make_unique<countingFactory>(seen),
                                                  util::tracing::defaultStatsFilter));
  auto ch = grpc::experimental::CreateCustomChannelWithInterceptors(
      "unix:" + dir_.Join("node.sock"), grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), std::move(f));

  grpc::health::v1::HealthCheckResponse hres;
  grpc::ClientContext hc;
  (void)grpc::health::v1::Health::NewStub(ch)->Check(&hc, {}, &hres);  // unserved: the call happens all the same
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse eres;
  grpc::ClientContext ec;
  ASSERT_TRUE(
      opentelemetry::proto::collector::trace::v1::TraceService::NewStub(ch)->Export(&ec, {}, &eres).ok());
  EXPECT_EQ(seen.load(), 0);
  tavro::craftmill::v1::InfoRequest ireq;
  tavro::craftmill::v1::InfoResponse ires;
  grpc::ClientContext ic;
  ASSERT_TRUE(tavro::craftmill::v1::Control::NewStub(ch)->Info(&ic, ireq, &ires).ok());
  EXPECT_EQ(seen.load(), 1);
}

// A delegate that refuses what it is given.
class refusingDelegate final : public TracerDelegate {
 public:
  base::Error SetSpanExporter(const base::Context&, std::shared_ptr<util::tracing::SpanExporter> e) override {
    got = std::move(e);
    return base::Error::New("refused");
  }
  std::shared_ptr<util::tracing::SpanExporter> got;
};

TEST_F(TracedNode, TheDelegatesExporterSendsSpansToTheNodeOverTheConnection) {
  util::tracing::Exporter delegated;
  refusingDelegate refusing;
  auto c = Dial(base::Context::Background(), {WithTracerDelegate(&refusing), WithTracerDelegate(&delegated)});
  ASSERT_TRUE(c);
  EXPECT_FALSE(refusing.got);  // the last delegate given wins
  ASSERT_TRUE(Dial(base::Context::Background(), {WithTracerDelegate(&refusing)}));  // a refusal is no failure
  EXPECT_TRUE(refusing.got);

  util::tracing::ReadOnlySpan s;
  s.span.name = "solve";
  s.span.context.trace_id[15] = 7;
  s.span.context.span_id[7] = 9;
  ASSERT_FALSE(delegated.ExportSpans(base::Context::Background(), {s}));
  auto exports = node_.Calls("Export");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_NE(exports[0].find("\"name\":\"solve\""), std::string::npos) << exports[0];
  // The client's own call is on the same connection: it still answers.
  EXPECT_TRUE(c->Info(base::Context::Background()).ok());
  // Once the client is closed, its exporter has nothing to send over.
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(delegated.ExportSpans(base::Context::Background(), {s}));
  EXPECT_EQ(node_.Calls("Export").size(), 1u);
}

}  // namespace
}  // namespace norvak::buildengine::client
