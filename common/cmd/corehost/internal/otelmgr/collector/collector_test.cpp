#include "common/cmd/corehost/internal/otelmgr/collector/collector.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/cmd/corehost/internal/features/manager.h"

#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "common/pkg/otel/collector/collector.h"
#include "common/pkg/telemetry/otlp/metrics_service.grpc.pb.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"

namespace norvak::corehost::otelmgr::collector {
namespace {

namespace pb = opentelemetry::proto;

class recordingTracker final : public analytics::tracking::LegacyTracker {
 public:
  void Track(const std::string& name, const analytics::tracking::Properties& props) override {
    std::lock_guard g(mu);
    events.emplace_back(name, props);
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, analytics::tracking::Properties>> events;
};

TEST(CollectorAssembly, ProvidersAnswerTheBackendsValuesAndRefuseOthers) {
  Options o;
  o.ListenerSockets = {"unix:///run/ua.sock", "/run/st.sock"};
  o.SystemOTLPUploadEndpoint = "http://upload.example";
  struct Case {
    std::vector<std::string> uris;
    std::string text;  // in the error, or empty for success
  } cases[] = {
      {{"embed:nosuch_otelcol.yaml"}, "unknown embedded config: embed:nosuch_otelcol.yaml"},
      {{"yaml:x: ${orlumo:nosuch}"}, "unknown internal config uri: orlumo:nosuch"},
      {{"embed:user_analytics_otelcol.yaml"}, ""},
  };
  for (const auto& c : cases) {
    o.ConfigURIs = c.uris;
    auto got = ResolvedConfig(base::Context::Background(), o);
    if (c.text.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_NE(got->find("endpoint: /run/ua.sock"), std::string::npos) << "the unix:// prefix goes: " << *got;
      EXPECT_NE(got->find("transport: unix"), std::string::npos);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.text);
    }
  }
}

TEST(CollectorAssembly, EveryEmbeddedFileResolvesAndTheSystemHalfAloneHasNoUserAnalyticsComponent) {
  Options o;
  o.ListenerSockets = {"/tmp/ua.sock", "/tmp/st.sock"};
  o.SystemOTLPUploadEndpoint = "http://127.0.0.1:1";
  o.ConfigURIs = SystemTelemetryConfigURIs();
  auto system = ResolvedConfig(base::Context::Background(), o);
  ASSERT_TRUE(system.ok()) << system.error().Message();
  auto c = otel::collector::Collector::New(*system, otel::collector::PlatformFactories(), base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  for (const auto& id : (*c)->ComponentIDs()) EXPECT_EQ(id.find("user_analytics"), std::string::npos) << id;
  o.ConfigURIs = UserAnalyticsConfigURIs();
  o.ConfigURIs.insert(o.ConfigURIs.end(), SystemTelemetryConfigURIs().begin(), SystemTelemetryConfigURIs().end());
  EXPECT_TRUE(ResolvedConfig(base::Context::Background(), o).ok());
}

class featuresOn final : public features::Query {
 public:
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override {
    return name == "TrackComposeCliCommands";
  }
};

// A collector of the user-analytics files on a socket of the test's own, fed through gRPC.
class userAnalytics {
 public:
  explicit userAnalytics(std::shared_ptr<recordingTracker> tracker) {
    char tmpl[] = "/tmp/otelmgr-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Options o;
    o.ConfigURIs = UserAnalyticsConfigURIs();
    o.Tracker = std::move(tracker);
    o.FeaturesQuery = std::make_shared<featuresOn>();
    o.ListenerSockets.UserAnalytics = dir + "/userAnalyticsOtlpHttp.sock";
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    run = std::thread([this, o, c = c] { result = collector::Run(c, o); });
    auto channel = grpc::CreateChannel("unix:" + o.ListenerSockets.UserAnalytics, grpc::InsecureChannelCredentials());
    stub = pb::collector::trace::v1::TraceService::NewStub(channel);
    metricsStub = pb::collector::metrics::v1::MetricsService::NewStub(channel);
  }
  ~userAnalytics() {
    stop();
    run.join();
    std::filesystem::remove_all(dir);
  }
  grpc::Status Send(const pb::collector::metrics::v1::ExportMetricsServiceRequest& req) {
    grpc::ClientContext cc;
    cc.set_wait_for_ready(true);
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pb::collector::metrics::v1::ExportMetricsServiceResponse resp;
    return metricsStub->Export(&cc, req, &resp);
  }
  grpc::Status Send(const pb::collector::trace::v1::ExportTraceServiceRequest& req) {
    grpc::ClientContext cc;
    // The collector may still be starting: the call waits for the socket within its deadline.
    cc.set_wait_for_ready(true);
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pb::collector::trace::v1::ExportTraceServiceResponse resp;
    return stub->Export(&cc, req, &resp);
  }
  base::Error result;

 private:
  std::string dir;
  base::CancelFunc stop;
  std::thread run;
  std::unique_ptr<pb::collector::trace::v1::TraceService::Stub> stub;
  std::unique_ptr<pb::collector::metrics::v1::MetricsService::Stub> metricsStub;
};

void Attr(google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attrs, const std::string& k,
          const pb::common::v1::AnyValue& v) {
  auto* kv = attrs->Add();
  kv->set_key(k);
  *kv->mutable_value() = v;
}

TEST(CollectorAssembly, ComposeSpansBecomeTheirEventsAndThrottledOrForeignSpansNone) {
  auto tracker = std::make_shared<recordingTracker>();
  auto c = std::make_unique<userAnalytics>(tracker);
  pb::common::v1::AnyValue yes, no, files, flags;
  yes.set_bool_value(true);
  no.set_bool_value(false);
  files.mutable_array_value()->add_values()->set_string_value("/src/compose.yaml");
  flags.mutable_array_value()->add_values()->set_string_value("detach");
  struct Case {
    const char* what;
    std::string service, name;
    bool tty;
    std::vector<std::string> events;
  } cases[] = {
      {"a terminal command", "compose", "cli/ps", true, {"eventComposeCliCommand"}},
      {"a project start", "compose", "project/up", true, {"composeProjectUp"}},
      {"a command outside a terminal", "compose", "cli/ps", false, {}},
      {"another service", "composer", "cli/ps", true, {}},
  };
  for (const auto& k : cases) {
    pb::collector::trace::v1::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    pb::common::v1::AnyValue service;
    service.set_string_value(k.service);
    Attr(rs->mutable_resource()->mutable_attributes(), "service.name", service);
    auto* span = rs->add_scope_spans()->add_spans();
    span->set_name(k.name);
    // Later than the collector's start, whenever its thread got there: a span that ended before
    // the processor's window began would not count.
    const auto later = (std::chrono::system_clock::now() + std::chrono::minutes(1)).time_since_epoch().count();
    span->set_start_time_unix_nano(later);
    span->set_end_time_unix_nano(later);
    Attr(span->mutable_attributes(), "cli.isatty", k.tty ? yes : no);
    Attr(span->mutable_attributes(), "cli.flags", flags);
    Attr(span->mutable_attributes(), "project.compose_files", files);
    {
      std::lock_guard g(tracker->mu);
      tracker->events.clear();
    }
    grpc::Status st = c->Send(req);
    ASSERT_TRUE(st.ok()) << k.what << ": " << st.error_message();
    // Each export is handled whole before its answer: what it sends has been tracked.
    std::lock_guard g(tracker->mu);
    std::vector<std::string> got;
    for (const auto& [name, _] : tracker->events) got.push_back(name);
    EXPECT_EQ(got, k.events) << k.what;
  }
  // At shutdown the flag counts are handed over, one event per counted span name.
  c.reset();
  std::lock_guard g(tracker->mu);
  std::vector<std::string> commands;
  for (const auto& [name, props] : tracker->events) {
    if (name == "composeAggCliFlags" && props.count("command")) commands.push_back(props.at("command"));
  }
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{"ps"})) << "command spans count, in a terminal or not; project starts and other services do not";
}

TEST(CollectorAssembly, RemoteEngineMetricsBecomeEventsWithOnlyTheirProperties) {
  auto tracker = std::make_shared<recordingTracker>();
  userAnalytics c(tracker);
  struct Case {
    const char* service;
    std::vector<std::string> events;
  } cases[] = {{"cadenza-cli", {"eventOstrelCliCommand"}}, {"cadenza", {"eventOstrelCliCommand"}}, {"xcadenza", {}}};
  for (const auto& k : cases) {
    pb::collector::metrics::v1::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    pb::common::v1::AnyValue v;
    v.set_string_value(k.service);
    Attr(rm->mutable_resource()->mutable_attributes(), "service.name", v);
    auto* m = rm->add_scope_metrics()->add_metrics();
    m->set_name("cadenza_cli_command");
    auto* dp = m->mutable_sum()->add_data_points();
    dp->set_as_int(1);
    v.set_string_value("ls");
    Attr(dp->mutable_attributes(), "command", v);
    v.set_string_value("/home/someone");
    Attr(dp->mutable_attributes(), "cwd", v);
    {
      std::lock_guard g(tracker->mu);
      tracker->events.clear();
    }
    grpc::Status st = c.Send(req);
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::lock_guard g(tracker->mu);
    std::vector<std::string> got;
    for (const auto& [name, props] : tracker->events) {
      got.push_back(name);
      EXPECT_EQ(props, (analytics::tracking::Properties{{"command", "ls"}})) << "only the kept properties leave";
    }
    EXPECT_EQ(got, k.events) << k.service;
  }
}

TEST(CollectorAssembly, AConversionSpanOnTheUserAnalyticsSocketBecomesItsUsageEvent) {
  char tmpl[] = "/tmp/otelmgr-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto tracker = std::make_shared<recordingTracker>();
  Options o;
  o.ConfigURIs = UserAnalyticsConfigURIs();
  o.Tracker = tracker;
  o.ListenerSockets.UserAnalytics = dir + "/userAnalyticsOtlpHttp.sock";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread run([&, ctx = ctx] { result = collector::Run(ctx, o); });

  auto stub = pb::collector::trace::v1::TraceService::NewStub(
      grpc::CreateChannel("unix:" + o.ListenerSockets.UserAnalytics, grpc::InsecureChannelCredentials()));
  pb::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* kv = rs->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("translume");
  rs->add_scope_spans()->add_spans()->set_name("cli/convert");
  grpc::ClientContext cc;
  // The collector may still be starting: the call waits for the socket within its deadline.
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::collector::trace::v1::ExportTraceServiceResponse resp;
  grpc::Status st = stub->Export(&cc, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  {
    std::unique_lock l(tracker->mu);
    ASSERT_TRUE(tracker->cv.wait_for(l, std::chrono::seconds(20), [&] { return !tracker->events.empty(); }));
    EXPECT_EQ(tracker->events[0].first, "eventRunTranslumeConvert");
  }
  cancel();
  run.join();
  EXPECT_FALSE(result) << result.Message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::corehost::otelmgr::collector
