// The settings read that the container-isolation approvers make twice per container API call:
// GET /app/settings/flat through the backend API server with its application group and a
// settings store over the real settings content, beside GET /ping on the same server and
// connection kind in the same run. Each call opens its own connection, as the approvers do.
// Counters: calls/s (items_per_second) and the p50 and p99 latencies of one call in µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/app/app.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/paths/paths.h"
#include "platform/pipe.h"

namespace norvak::bench {
namespace {

// One backend API server for the whole run, served as corehost serves it.
struct backendServer {
  backendServer() {
    BenchEnv::Get();
    paths::Init(paths::ModeHost);
    auto loader = std::make_shared<corehost::app::contentLoader>();
    factory = corehost::component::NewFactory(loader);
    group = corehost::handlers::app::NewHandler(base::Context::Background(), [](base::Error) {}, factory, nullptr);
    server = ipc::NewServer("BackendAPI", "BackendCMD");
    server->DenyAllOnRoutesWithoutMiddleware();
    server->SetBuiltinRouteInterceptors({corehost::handlers::AllowHost});
    server->RegisterHandlers({group.get()});
    server->LogFilter({"/ping", "/app/settings/flat"});
    listener = std::move(*platform::ListenPipe(pipe));
    auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
    cancel = cancel_fn;
    serving = base::Task("bench server", [this, c = c] { server->Run(c, *listener).IgnoreError(); });
  }
  static backendServer& Get() {
    static backendServer s;
    return s;
  }
  const std::string pipe = R"(\\.\pipe\benchRoutes)";
  std::shared_ptr<corehost::component::Factory> factory;
  std::shared_ptr<corehost::handlers::app::Handler> group;
  std::unique_ptr<ipc::Server> server;
  std::unique_ptr<netconn::SocketListener> listener;
  base::CancelFunc cancel;
  base::Task serving;
};

template <typename T>
void measure(benchmark::State& state, const std::string& path) {
  backendServer& s = backendServer::Get();
  auto client = ipc::NewClient("bench", s.pipe, "bench");
  std::vector<double> micros;
  for (auto _ : state) {
    T answer;
    auto start = std::chrono::steady_clock::now();
    auto err = client->GET(path, std::chrono::seconds(5), &answer);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_FlatSettings(benchmark::State& state) { measure<corehost::handlers::app::FlatSettings>(state, "/app/settings/flat"); }
void BM_PingFloor(benchmark::State& state) { measure<ipc::PingResponse>(state, "/ping"); }

BENCHMARK(BM_PingFloor)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK(BM_FlatSettings)->Apply(MinMedianMax<5>)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
