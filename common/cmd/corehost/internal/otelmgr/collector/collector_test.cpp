/*
 * Checks how the collector's configuration resolves and what the telemetry sent to it turns into.
 * Most tests run a real collector on a thread, listening on a Unix socket in a temporary
 * directory, and send it OTLP requests over gRPC. Recording clients at the far end keep the events
 * and usage records behind a mutex. A typical case clears the record, sends one request and
 * compares, which relies on an export being handled before it is answered. The remaining tests
 * call the resolver or the usage conversion directly.
 */
#include "common/cmd/corehost/internal/otelmgr/collector/collector.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/otelmgr/collector/embedded.h"

#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/otel/collector/collector.h"
#include "common/pkg/otel/collector/exporter/exporter.h"
#include "common/pkg/telemetry/otlp/metrics_service.grpc.pb.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"

namespace norvak::corehost::otelmgr::collector {
namespace {

namespace pb = opentelemetry::proto;

// Keeps the tracked events in order of arrival. Track is called from the collector's threads, so a
// test has to hold `mu` whenever it reads or clears `events` while a collector runs.
class recordingTracker final : public analytics::tracking::LegacyTracker {
 public:
  void Track(const std::string& name, const analytics::tracking::Properties& props) override {
    std::lock_guard g(mu);
    events.emplace_back(name, props);
    // Wakes the conversion test, which waits for its event. The other tests read after the
    // export's answer and do not wait here.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, analytics::tracking::Properties>> events;
};

// Keeps the usage records under a lock and reports success for each. It has no condition variable
// because its test reads the records once the export has been answered.
class recordingUsage final : public otel::collector::exporter::LegacyUsageClient {
 public:
  base::Error IncreaseUsageCount(const base::Context&, const backend::analytics::Usage& u) override {
    std::lock_guard g(mu);
    records.push_back(u);
    return {};
  }
  std::mutex mu;
  std::vector<backend::analytics::Usage> records;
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
  // The second case hides the unknown key inside an inline YAML value, so its refusal has to come
  // out of the expansion of a reference and not from a top-level URI.
  for (const auto& c : cases) {
    o.ConfigURIs = c.uris;
    auto got = ResolvedConfig(base::Context::Background(), o);
    if (c.text.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_NE(got->find("endpoint: /run/ua.sock"), std::string::npos) << "the unix:// prefix goes: " << *got;
      EXPECT_NE(got->find("transport: unix"), std::string::npos);
    } else {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, which shows that a provider's error reaches the caller
      // without added text.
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
  // Only the platform's factories are given. The build succeeds only if the system configuration
  // needs none of the components that the backend adds.
  auto c = otel::collector::Collector::New(*system, otel::collector::PlatformFactories(), base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  for (const auto& id : (*c)->ComponentIDs()) EXPECT_EQ(id.find("user_analytics"), std::string::npos) << id;
  o.ConfigURIs = UserAnalyticsConfigURIs();
  // Both halves together, user analytics first. This checks that they resolve side by side; no
  // collector is built from them.
  o.ConfigURIs.insert(o.ConfigURIs.end(), SystemTelemetryConfigURIs().begin(), SystemTelemetryConfigURIs().end());
  EXPECT_TRUE(ResolvedConfig(base::Context::Background(), o).ok());
}

// The backend's resolved configuration is, byte for byte, what resolving the files and then
// forcing the collector's own telemetry on the resolved text gives: for the shipped files and
// for a user's override (anchors, flow lists, quoted and tagged values, its own telemetry).
TEST(CollectorAssembly, ResolvedConfigIsTheResolvedTextWithItsOwnTelemetryForced) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/otelmgr-override-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string override = dir + "/override.yaml";
  {
    // The surrounding block closes the stream, so the text is on disk before the resolver opens
    // the file.
    std::ofstream f(override);
    // The text gathers forms that a rewrite of the YAML could alter: an anchor with its alias,
    // flow maps, a number tagged as a string, an empty string and a quoted 'true'. Its telemetry
    // section gives the forcing step something to override.
    f << "processors:\n  batch/compose_team: &b {timeout: 5s, send_batch_size: 10}\n  batch/extra: *b\n"
         "exporters:\n  debug/user_analytics:\n    verbosity: \"detailed\"\n    note: !!str 12\n"
         "    empty: ''\n    flag: 'true'\n"
         "service:\n  telemetry:\n    logs: {level: debug}\n    metrics: {address: ':8888'}\n"
         "  pipelines:\n    logs/extra: {receivers: [otlp/user_analytics], exporters: [debug/user_analytics]}\n";
  }
  Options o;
  o.ListenerSockets = {"unix:///run/ua.sock", "/run/st.sock"};
  o.SystemOTLPUploadEndpoint = "http://upload.example/v1?x=1";
  std::vector<std::string> all = UserAnalyticsConfigURIs();
  all.insert(all.end(), SystemTelemetryConfigURIs().begin(), SystemTelemetryConfigURIs().end());
  std::vector<std::string> overridden = all;
  overridden.push_back("file:" + override);
  // Comes last in the list, after the file, and sets one more of the collector's own telemetry
  // values through an inline URI.
  overridden.push_back("yaml:service::telemetry::metrics::level: detailed");
  // The last case is an empty list, which must also resolve and give the same text on both sides.
  const std::vector<std::string> cases[] = {UserAnalyticsConfigURIs(), SystemTelemetryConfigURIs(), all, overridden, {}};
  namespace oc = otel::collector;
  for (const auto& uris : cases) {
    o.ConfigURIs = uris;
    auto got = ResolvedConfig(base::Context::Background(), o);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // A provider whose answers come from a function. It takes the place of the backend's own two
    // providers on the expected side, so that a mistake in those would show up as a difference.
    struct fixed final : oc::ConfigProvider {
      explicit fixed(std::string scheme, std::function<std::string(const std::string&)> f)
          : scheme(std::move(scheme)), f(std::move(f)) {}
      std::string Scheme() const override { return scheme; }
      base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override { return f(uri); }
      std::string scheme;
      std::function<std::string(const std::string&)> f;
    };
    // The backend's values in the forms its own provider answers them.
    auto orlumo = std::make_shared<fixed>("orlumo", [](const std::string& uri) -> std::string {
      if (uri == "orlumo:user_analytics_socket") return "transport: unix\nendpoint: \"/run/ua.sock\"\n";
      if (uri == "orlumo:system_telemetry_socket") return "transport: unix\nendpoint: \"/run/st.sock\"\n";
      // Any other key gets the upload endpoint, since the shipped files are expected to ask for
      // nothing else.
      return "\"http://upload.example/v1?x=1\"\n";
    });
    auto embed = std::make_shared<fixed>("embed", [](const std::string& uri) {
      return std::string(EmbeddedConfigs().at(uri.substr(6)));
    });
    // The expected text is made in two separate steps, resolving here and forcing the telemetry
    // afterwards, while ResolvedConfig does both in one call.
    auto resolved = oc::ResolveConfig(base::Context::Background(), uris,
                                      {oc::NewFileProvider(), oc::NewEnvProvider(), oc::NewYAMLProvider(), embed, orlumo});
    ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
    auto want = oc::ForceOwnTelemetry(*resolved);
    ASSERT_TRUE(want.ok()) << want.error().Message();
    EXPECT_EQ(*got, *want);
  }
  std::filesystem::remove_all(dir);
}

// Turns on one feature by name and answers false for any other, so the tests run with a fixed set
// of features.
class featuresOn final : public features::Query {
 public:
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override {
    return name == "TrackComposeCliCommands";
  }
};

// A collector of the user-analytics files on a socket of the test's own, fed through gRPC.
class userAnalytics {
 public:
  // Returns while the collector may still be starting on its thread. A failure to start therefore
  // shows up in the first Send and not here.
  explicit userAnalytics(std::shared_ptr<recordingTracker> tracker,
                         std::shared_ptr<recordingUsage> usage = std::make_shared<recordingUsage>()) {
    char tmpl[] = "/tmp/otelmgr-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Options o;
    o.ConfigURIs = UserAnalyticsConfigURIs();
    o.Tracker = std::move(tracker);
    o.FeaturesQuery = std::make_shared<featuresOn>();
    o.LegacyUsageClientFactory.Client = std::move(usage);
    // Only this socket is set: the user-analytics files are resolved without the system half.
    o.ListenerSockets.UserAnalytics = dir + "/userAnalyticsOtlpHttp.sock";
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    // The thread gets its own copies of the options and the context, because both locals end with
    // the constructor. It also writes through `this`, so the object must stay in place until the
    // join in the destructor.
    run = std::thread([this, o, c = c] { result = collector::Run(c, o); });
    // Creating a channel does not connect it, so the socket need not exist yet.
    auto channel = grpc::CreateChannel("unix:" + o.ListenerSockets.UserAnalytics, grpc::InsecureChannelCredentials());
    stub = pb::collector::trace::v1::TraceService::NewStub(channel);
    metricsStub = pb::collector::metrics::v1::MetricsService::NewStub(channel);
  }
  // The order matters. The collector is told to stop, the join waits for its shutdown, which may
  // still hand over events, and only then does the directory with its socket go.
  ~userAnalytics() {
    stop();
    run.join();
    std::filesystem::remove_all(dir);
  }
  grpc::Status Send(const pb::collector::metrics::v1::ExportMetricsServiceRequest& req) {
    grpc::ClientContext cc;
    cc.set_wait_for_ready(true);
    // The twenty seconds cover both the wait for the collector to start and the export itself.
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

// Appends a copy of the value and does not look for an existing key: two calls with the same key
// leave two entries. Callers can change their value afterwards and use it again.
void Attr(google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attrs, const std::string& k,
          const pb::common::v1::AnyValue& v) {
  auto* kv = attrs->Add();
  kv->set_key(k);
  *kv->mutable_value() = v;
}

// Covers two moments: the events sent while spans arrive, and the flag counts that are sent only
// when the collector shuts down.
TEST(CollectorAssembly, ComposeSpansBecomeTheirEventsAndThrottledOrForeignSpansNone) {
  auto tracker = std::make_shared<recordingTracker>();
  // Held by pointer so that the test can end the collector before its last checks.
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
  // All cases go through the same collector, so the flag counts add up across them although the
  // events are cleared each time.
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
      // The lock is confined to this block. Track takes the same mutex during the export, so
      // holding it across Send would block the collector until the deadline.
      std::lock_guard g(tracker->mu);
      tracker->events.clear();
    }
    grpc::Status st = c->Send(req);
    ASSERT_TRUE(st.ok()) << k.what << ": " << st.error_message();
    // Each export is handled whole before its answer: what it sends has been tracked.
    std::lock_guard g(tracker->mu);
    // Names are compared in order and in number; the properties are left out of this check.
    std::vector<std::string> got;
    for (const auto& [name, _] : tracker->events) got.push_back(name);
    EXPECT_EQ(got, k.events) << k.what;
  }
  // At shutdown the flag counts are handed over, one event per counted span name.
  c.reset();
  // The collector's thread has been joined by now. The last case cleared the events and expects
  // none of its own, so what is found here was sent at shutdown.
  std::lock_guard g(tracker->mu);
  std::vector<std::string> commands;
  for (const auto& [name, props] : tracker->events) {
    // An aggregate event that has no command property is passed over.
    if (name == "composeAggCliFlags" && props.count("command")) commands.push_back(props.at("command"));
  }
  // Sorted so that the check does not depend on the order in which the counts are handed over.
  std::sort(commands.begin(), commands.end());
  // Two cli/ps spans were sent for compose, one in a terminal and one outside, and together they
  // give a single entry for "ps".
  EXPECT_EQ(commands, (std::vector<std::string>{"ps"})) << "command spans count, in a terminal or not; project starts and other services do not";
}

TEST(CollectorAssembly, RemoteEngineMetricsBecomeEventsWithOnlyTheirProperties) {
  auto tracker = std::make_shared<recordingTracker>();
  userAnalytics c(tracker);
  // The third service name ends in an accepted one, which shows that the names are matched from
  // their beginning.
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
    // Attr copies the value, so `v` can take the next text right after this call.
    Attr(dp->mutable_attributes(), "command", v);
    // A property that must not leave the collector: the event below is expected to hold the
    // command and nothing else.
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
      // The whole property map is compared, so one extra entry is enough to fail the case.
      EXPECT_EQ(props, (analytics::tracking::Properties{{"command", "ls"}})) << "only the kept properties leave";
    }
    EXPECT_EQ(got, k.events) << k.service;
  }
}

// Wraps a string as an attribute value, which keeps the tables and calls below short.
pb::common::v1::AnyValue text(const std::string& s) {
  pb::common::v1::AnyValue v;
  v.set_string_value(s);
  return v;
}

// Follows a command's metric to its usage record. The status comes from the exit code and the
// error type: 0 gives success, 17 failure-build, 130 canceled and 3 plain failure.
TEST(CollectorAssembly, CommandLineCommandMetricsBecomeUsageRecordsWithTheirStatus) {
  auto usage = std::make_shared<recordingUsage>();
  userAnalytics c(std::make_shared<recordingTracker>(), usage);
  pb::common::v1::AnyValue yes, no, canceled;
  yes.set_bool_value(true);
  no.set_bool_value(false);
  struct Case {
    const char* what;
    std::string scope, command, program;
    int64_t code;
    bool canceled, tty;
    std::vector<backend::analytics::Usage> records;
  } cases[] = {
      {"a success in a terminal", "norvak_desktop", "ps", "norvak", 0, false, true,
       {{.Command = "ps", .Context = "tavro", .DurationSecs = 1.5, .InvocationsFromTerminal = 1, .Source = "cli", .Status = "success"}}},
      {"a failed build", "norvak_desktop", "build", "norvak", 17, false, false,
       {{.Command = "build", .Context = "tavro", .DurationSecs = 1.5, .Source = "cli", .Status = "failure-build"}}},
      {"an interrupt", "norvak_desktop", "run", "norvak", 130, false, false,
       {{.Command = "run", .Context = "tavro", .DurationSecs = 1.5, .Source = "cli", .Status = "canceled"}}},
      {"a cancellation whatever the code", "norvak_desktop", "pull", "norvak", 18, true, false,
       {{.Command = "pull", .Context = "tavro", .DurationSecs = 1.5, .Source = "cli", .Status = "canceled"}}},
      {"another failure", "norvak_desktop", "ps", "norvak", 3, false, false,
       {{.Command = "ps", .Context = "tavro", .DurationSecs = 1.5, .Source = "cli", .Status = "failure"}}},
      {"the build plug-in through its alias", "norvak_desktop", "millctl build", "norvak", 0, false, false,
       {{.Command = "build", .Context = "tavro", .DurationSecs = 1.5, .Source = "cli", .Status = "success"}}},
      {"the alias from another program", "norvak_desktop", "millctl build", "other", 0, false, false,
       {{.Command = "millctl build", .Context = "tavro", .DurationSecs = 1.5, .Source = "cli", .Status = "success"}}},
      {"another program's metrics", "norvak.io/millctl", "ps", "norvak", 0, false, false, {}},
  };
  // The scope and the program matter separately. A metric of the scope norvak.io/millctl gives no
  // record at all, while "millctl build" is recorded as "build" when the program is norvak and
  // unchanged when it is another.
  for (const auto& k : cases) {
    pb::collector::metrics::v1::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    Attr(rm->mutable_resource()->mutable_attributes(), "service.name", text(k.program));
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name(k.scope);
    auto* m = sm->add_metrics();
    m->set_name("command.time");
    auto* dp = m->mutable_sum()->add_data_points();
    // The metric is in milliseconds and the record in seconds, so 1500 here is the 1.5 in the
    // expected records.
    dp->set_as_double(1500);
    Attr(dp->mutable_attributes(), "command.name", text(k.command));
    pb::common::v1::AnyValue code;
    code.set_int_value(k.code);
    Attr(dp->mutable_attributes(), "command.status.code", code);
    // Added only for the cancellation case. There it decides the status over the exit code 18,
    // which is not 0 and would otherwise mean a failure.
    if (k.canceled) Attr(dp->mutable_attributes(), "error.type", text("canceled"));
    // Sent as a boolean in each case; true becomes a count of 1 in the record, and false leaves
    // that field at its default.
    Attr(dp->mutable_attributes(), "command.stdin.isatty", k.tty ? yes : no);
    {
      std::lock_guard g(usage->mu);
      usage->records.clear();
    }
    grpc::Status st = c.Send(req);
    ASSERT_TRUE(st.ok()) << k.what << ": " << st.error_message();
    std::lock_guard g(usage->mu);
    // Comparing the whole vectors also checks the number of records, so a metric recorded twice
    // would fail.
    EXPECT_EQ(usage->records, k.records) << k.what;
  }
}

// Calls the conversion of a single data point directly, without a collector. Attributes or values
// of an unexpected type are ignored, while the fixed context and source are still filled in.
TEST(CollectorAssembly, LegacyUsageRecordsReadOnlyTextAttributesAndDoubleValues) {
  pb::metrics::v1::NumberDataPoint dp;
  pb::common::v1::AnyValue one;
  one.set_int_value(1);
  struct Case {
    const char* what;
    // Fills in a data point that starts out empty, so each case states only what it is about.
    std::function<void(pb::metrics::v1::NumberDataPoint&)> set;
    backend::analytics::Usage want;
  } cases[] = {
      {"a whole record",
       [](auto& d) {
         Attr(d.mutable_attributes(), "command", text("ps"));
         Attr(d.mutable_attributes(), "status", text("success"));
         Attr(d.mutable_attributes(), "invocations_from_terminal", text("1"));
         d.set_as_double(1500);
       },
       {.Command = "ps", .Context = "tavro", .DurationSecs = 1.5, .InvocationsFromTerminal = 1, .Source = "cli", .Status = "success"}},
      {"a terminal flag as a number",
       [&](auto& d) { Attr(d.mutable_attributes(), "invocations_from_terminal", one); },
       {.Context = "tavro", .Source = "cli"}},
      {"a terminal flag that is no number",
       [](auto& d) { Attr(d.mutable_attributes(), "invocations_from_terminal", text("x")); },
       {.Context = "tavro", .Source = "cli"}},
      {"an integer value and a numeric command",
       [&](auto& d) {
         // A command that is a number is not turned into text: the record's command stays empty.
         Attr(d.mutable_attributes(), "command", one);
         // The same 1500 as in the first case, but stored as an integer, and so it gives no
         // duration.
         d.set_as_int(1500);
       },
       {.Context = "tavro", .Source = "cli"}},
      {"a duration beyond nanoseconds saturates", [](auto& d) { d.set_as_double(1e300); },
       {.Context = "tavro", .DurationSecs = 9223372036.854775807, .Source = "cli"}},
      {"not a number", [](auto& d) { d.set_as_double(std::nan("")); }, {.Context = "tavro", .Source = "cli"}},
  };
  // The two extreme values end differently. 1e300 is held at 9223372036.854775807 seconds, which
  // is the largest signed 64-bit number of nanoseconds, and a value that is not a number leaves
  // the duration at its default.
  for (const auto& k : cases) {
    pb::metrics::v1::NumberDataPoint d;
    k.set(d);
    EXPECT_EQ(otel::collector::exporter::LegacyUsageOf(d), k.want) << k.what;
  }
}

// Sends several metrics of two builds in one request and expects the data points to be gathered by
// build. The hash h1 has times, a transfer and lint counts; h2 has a single canceled command.
TEST(CollectorAssembly, BuildPluginMetricsBecomeOneBuildStatsEventPerBuild) {
  auto tracker = std::make_shared<recordingTracker>();
  userAnalytics c(tracker);
  pb::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  Attr(rm->mutable_resource()->mutable_attributes(), "service.name", text("millctl"));
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("norvak.io/millctl");
  sm->mutable_scope()->set_version("0.17.1");
  // Sets the attributes that the data points of a build have in common. The hash is what ties them
  // together, and it comes back as build_identifier in the event.
  auto build = [&](pb::metrics::v1::NumberDataPoint* dp, const std::string& hash) {
    Attr(dp->mutable_attributes(), "command.name", text("build"));
    Attr(dp->mutable_attributes(), "command.options.hash", text(hash));
    Attr(dp->mutable_attributes(), "driver.type", text("norvak"));
  };
  // Adds a metric to the one scope and returns its list of points. Protobuf keeps the elements of
  // a repeated message field in place as it grows, so earlier pointers stay usable when more
  // metrics are added.
  auto sum = [&](const std::string& name) {
    auto* m = sm->add_metrics();
    m->set_name(name);
    return m->mutable_sum();
  };
  // Two steps of one build's command time: summed into one total.
  auto* cmd = sum("command.time");
  for (double v : {100.0, 50.0}) {
    auto* dp = cmd->add_data_points();
    build(dp, "h1");
    // A differing attribute makes these two separate series. It has to be dropped before they can
    // be added up: 100 and 50 give the total of 150 checked below.
    Attr(dp->mutable_attributes(), "step", text(std::to_string(v)));
    dp->set_as_double(v);
  }
  auto* canceledBuild = cmd->add_data_points();
  build(canceledBuild, "h2");
  // The error type is what turns the status of h2 into "canceled"; h1 has none and is reported as
  // "completed".
  Attr(canceledBuild->mutable_attributes(), "error.type", text("canceled"));
  canceledBuild->set_as_double(7);
  auto* transfer = sum("source.local.transfer.time")->add_data_points();
  build(transfer, "h1");
  transfer->set_as_double(20);
  // Dropped at ingress: its name ends in io.
  auto* io = sum("source.local.transfer.io")->add_data_points();
  build(io, "h1");
  // Chosen to stand out: if this point were counted, the expected 20 ms of file operations could
  // not hold.
  io->set_as_double(999);
  auto* lint = sum("lint.trigger.count");
  // Two rules with counts of 2 and 1. The event carries their sum, 3, and also the count of each
  // rule.
  for (auto [rule, n] : {std::pair{"StageName", 2}, std::pair{"FromCase", 1}}) {
    auto* dp = lint->add_data_points();
    build(dp, "h1");
    Attr(dp->mutable_attributes(), "lint.rule.name", text(rule));
    dp->set_as_int(n);
  }
  grpc::Status st = c.Send(req);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::lock_guard g(tracker->mu);
  // Indexed by build, because the order in which the events of the two builds arrive is not part
  // of the check.
  std::map<std::string, analytics::tracking::Properties> byBuild;
  for (const auto& [name, props] : tracker->events) {
    ASSERT_EQ(name, "eventBuildStats");
    byBuild[props.at("build_identifier").get<std::string>()] = props;
  }
  ASSERT_EQ(byBuild.size(), 2u);
  const auto& h1 = byBuild["h1"];
  EXPECT_EQ(h1.at("command"), "millctl build");
  EXPECT_EQ(h1.at("status"), "completed");
  // Taken from the driver.type attribute, while the version on the next line comes from the
  // instrumentation scope.
  EXPECT_EQ(h1.at("backend"), "norvak");
  EXPECT_EQ(h1.at("millctl_version"), "0.17.1");
  EXPECT_EQ(h1.at("total_duration_ms"), 150.0);
  EXPECT_EQ(h1.at("total_file_operations_time_ms"), 20.0);
  EXPECT_EQ(h1.at("rules_triggered_count"), 3);
  // Both rules of the build, merged into one map, which leaves as its JSON text.
  EXPECT_EQ(h1.at("rules_triggered_details"), R"({"FromCase":1,"StageName":2})");
  EXPECT_FALSE(h1.count("step")) << "only the kept attributes leave";
  EXPECT_EQ(byBuild["h2"].at("status"), "canceled");
}

// Runs the collector without the fixture class, so that the result of Run can be checked after the
// shutdown. No feature query is set in the options, and the event is expected all the same.
TEST(CollectorAssembly, AConversionSpanOnTheUserAnalyticsSocketBecomesItsUsageEvent) {
  char tmpl[] = "/tmp/otelmgr-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto tracker = std::make_shared<recordingTracker>();
  Options o;
  o.ConfigURIs = UserAnalyticsConfigURIs();
  o.Tracker = tracker;
  o.LegacyUsageClientFactory.Client = std::make_shared<recordingUsage>();
  o.ListenerSockets.UserAnalytics = dir + "/userAnalyticsOtlpHttp.sock";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // Options and result are captured by reference and must outlive the thread, which the join
  // further down ensures on the normal path.
  std::thread run([&, ctx = ctx] { result = collector::Run(ctx, o); });

  auto stub = pb::collector::trace::v1::TraceService::NewStub(
      grpc::CreateChannel("unix:" + o.ListenerSockets.UserAnalytics, grpc::InsecureChannelCredentials()));
  pb::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* kv = rs->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("translume");
  // The span has a name and nothing else. With the service name of its resource, that is enough to
  // produce the event.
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
    // The predicate is checked before the first wait, so an event that came in before this line is
    // not missed. The wait releases the mutex, which lets Track add the event in the meantime.
    ASSERT_TRUE(tracker->cv.wait_for(l, std::chrono::seconds(20), [&] { return !tracker->events.empty(); }));
    EXPECT_EQ(tracker->events[0].first, "eventRunTranslumeConvert");
  }
  // Sent after the block above has released the mutex, since the tracker may be called again
  // during the shutdown.
  cancel();
  run.join();
  // Read only after the join, which makes the thread's write visible here. Ending through its
  // context counts as success for the collector.
  EXPECT_FALSE(result) << result.Message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::corehost::otelmgr::collector
