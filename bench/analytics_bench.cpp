// The usage route against its floor on the same server, in the same run: POST /usage (the engine
// API proxy reports each of its commands through it) beside GET /ping, both through the IPC
// client over the pipe stand-in, with the backend API's log filter. Goal: /usage within 1.5x
// of /ping.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/analytics/analytics.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "platform/pipe.h"

namespace norvak::bench {
namespace {

namespace ca = corehost::analytics;

// One backend-like server serving the analytics routes for the whole run.
struct usageServer {
  usageServer() {
    BenchEnv::Get();
    listener = std::move(*platform::ListenPipe(pipe));
    server->DenyAllOnRoutesWithoutMiddleware();
    server->SetBuiltinRouteInterceptors({corehost::handlers::AllowAny});
    server->RegisterHandlers({&handler});
    server->LogFilter({"/usage", "/ping"});
    auto [c, stop] = base::WithCancel(base::Context::Background());
    cancel = stop;
    serving = base::Task("bench server", [this, c = c] { server->Run(c, *listener).IgnoreError(); });
  }
  ~usageServer() {
    cancel();
    serving.Join();
  }
  static usageServer& Get() {
    static usageServer s;
    return s;
  }
  const std::string pipe = R"(\\.\pipe\benchUsage)";
  std::shared_ptr<ca::data::cache::dataCache> cache = std::make_shared<ca::data::cache::dataCache>(nullptr);
  corehost::handlers::analytics::Handler handler{nullptr, nullptr, cache};
  std::unique_ptr<netconn::SocketListener> listener;
  std::unique_ptr<ipc::Server> server = ipc::NewServer("BackendAPI", "BackendCMD");
  base::CancelFunc cancel;
  base::Task serving;
};

void BM_PingFloor(benchmark::State& state) {
  auto& s = usageServer::Get();
  auto client = ipc::NewClient("bench", s.pipe, "BackendAPI");
  ipc::PingResponse resp;
  for (auto _ : state) {
    if (auto err = client->GET("/ping", std::chrono::seconds(5), &resp)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UsagePost(benchmark::State& state) {
  auto& s = usageServer::Get();
  auto client = ipc::NewClient("bench", s.pipe, "BackendAPI");
  const backend::analytics::Usage usage{.Command = "ContainerStartCliLinux"};
  for (auto _ : state) {
    if (auto err = client->POST("/usage", std::chrono::seconds(5), usage)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PingFloor)->UseRealTime()->Apply(MinMedianMax<7>);
BENCHMARK(BM_UsagePost)->UseRealTime()->Apply(MinMedianMax<7>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
