// The in-process telemetry collector: Compose command spans through the user-analytics pipelines
// (socket, receiver, the Compose processors, filter, conversion and flag counting), beside a bare
// gRPC unary call of the same service on a Unix socket of the same kind; and the collector's start
// with all seven configuration files (resolving, building every pipeline, listening).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <filesystem>

#include "base/channel.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/otelmgr/collector/collector.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"

namespace norvak::bench {
namespace {

namespace pb = opentelemetry::proto;
namespace collector = corehost::otelmgr::collector;

// A fresh directory for each benchmark run, so that runs never meet each other's socket files.
// Declare it before whatever serves a socket inside it: locals are destroyed in reverse order, so
// the directory then goes last.
struct tempDir {
  std::string path;
  tempDir() {
    // mkdtemp rewrites the Xs in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/otel-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

// The smallest request shaped like a Compose command: one resource named "compose" holding one
// scope with one span. Start and end are the same instant, so the span's duration is zero, and
// cli.flags is an array attribute with the single element "all".
pb::collector::trace::v1::ExportTraceServiceRequest composeCommandSpan() {
  pb::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* kv = rs->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("compose");
  auto* span = rs->add_scope_spans()->add_spans();
  span->set_name("cli/ps");
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  span->set_start_time_unix_nano(now);
  span->set_end_time_unix_nano(now);
  auto* tty = span->add_attributes();
  tty->set_key("cli.isatty");
  tty->mutable_value()->set_bool_value(true);
  auto* flags = span->add_attributes();
  flags->set_key("cli.flags");
  flags->mutable_value()->mutable_array_value()->add_values()->set_string_value("all");
  return req;
}

// Both span benchmarks go through this loop, so their difference comes from the server behind the
// socket and not from the client. Channel, stub and request are built once, outside the timing;
// each iteration then resends the same span and waits for its answer.
void exportLoop(benchmark::State& state, const std::string& socket) {
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  auto stub = pb::collector::trace::v1::TraceService::NewStub(channel);
  const auto req = composeCommandSpan();
  for (auto _ : state) {
    // A ClientContext serves one call only, so each iteration makes its own.
    grpc::ClientContext cc;
    // The call waits for the connection to come up instead of failing at once while the channel is
    // still connecting.
    cc.set_wait_for_ready(true);
    pb::collector::trace::v1::ExportTraceServiceResponse resp;
    grpc::Status st = stub->Export(&cc, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: the same call answered at once by a server of nothing but the service.
void BareGRPCUnary(benchmark::State& state) {
  BenchEnv::Get();
  tempDir dir;
  struct nothing final : pb::collector::trace::v1::TraceService::Service {
    grpc::Status Export(grpc::ServerContext*, const pb::collector::trace::v1::ExportTraceServiceRequest*,
                        pb::collector::trace::v1::ExportTraceServiceResponse*) override {
      return grpc::Status::OK;
    }
  } service;
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + dir.path + "/bare.sock", grpc::InsecureServerCredentials());
  // The builder keeps only a pointer to the service, which must therefore outlive the server;
  // being declared first, it does.
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  exportLoop(state, dir.path + "/bare.sock");
  server->Shutdown();
}

// The usage records' client, which drops them: the backend's route is not what is measured.
class dropUsage final : public otel::collector::exporter::LegacyUsageClient {
 public:
  base::Error IncreaseUsageCount(const base::Context&, const backend::analytics::Usage&) override { return {}; }
};

// With system false only the user-analytics files and socket are set; with system true the system
// telemetry files are appended, with a second socket and an upload endpoint on loopback, so
// nothing is addressed to a remote host.
collector::Options options(const std::string& dir, bool system) {
  collector::Options o;
  o.LegacyUsageClientFactory.Client = std::make_shared<dropUsage>();
  o.ConfigURIs = collector::UserAnalyticsConfigURIs();
  o.ListenerSockets.UserAnalytics = dir + "/userAnalyticsOtlpHttp.sock";
  if (system) {
    o.ConfigURIs.insert(o.ConfigURIs.end(), collector::SystemTelemetryConfigURIs().begin(),
                        collector::SystemTelemetryConfigURIs().end());
    o.ListenerSockets.SystemTelemetry = dir + "/systemTelemetryOtlpHttp.sock";
    o.SystemOTLPUploadEndpoint = "http://127.0.0.1:1";
  }
  return o;
}

void ComposeSpansThroughTheCollector(benchmark::State& state) {
  BenchEnv::Get();
  tempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Room for one error lets the callback leave its result without blocking, even when nobody is
  // receiving yet. The callback shares ownership, so the channel stays valid if it runs after this
  // function has returned.
  auto stopped = std::make_shared<base::Channel<base::Error>>(1);
  collector::Start(ctx, options(dir.path, false), [stopped](base::Error err) { (void)stopped->TrySend(err); });
  // TryRecv does not wait: it catches a start that has already failed, while an empty channel
  // means no end has been reported so far.
  if (auto early = stopped->TryRecv(); early && *early) {
    state.SkipWithError(early->Message().c_str());
    return;
  }
  exportLoop(state, dir.path + "/userAnalyticsOtlpHttp.sock");
  // The cancel must come before the receive, which waits for the collector to report its end; only
  // after that may the directory be removed.
  cancel();
  (void)stopped->Recv();
}

void CollectorStartWithTheSevenFiles(benchmark::State& state) {
  BenchEnv::Get();
  tempDir dir;
  const collector::Options o = options(dir.path, true);
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto stopped = std::make_shared<base::Channel<base::Error>>(1);
    collector::Start(ctx, o, [stopped](base::Error err) { (void)stopped->TrySend(err); });
    // Only the context, the channel and Start are timed; checking, stopping and removing the files
    // happen with the clock paused.
    state.PauseTiming();
    if (auto early = stopped->TryRecv(); early && *early) {
      state.SkipWithError(early->Message().c_str());
      cancel();
      break;
    }
    cancel();
    (void)stopped->Recv();
    // The next iteration listens on the same two paths, so leftovers of this one are removed
    // first. A path that does not exist is no error here.
    std::filesystem::remove(o.ListenerSockets.UserAnalytics);
    std::filesystem::remove(o.ListenerSockets.SystemTelemetry);
    state.ResumeTiming();
  }
}

// Real time is used because the servers work on other threads, which the calling thread's CPU time
// would not count.
BENCHMARK(BareGRPCUnary)->UseRealTime()->Apply(MinMedianMax<5>);
BENCHMARK(ComposeSpansThroughTheCollector)->UseRealTime()->Apply(MinMedianMax<5>);
BENCHMARK(CollectorStartWithTheSevenFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
