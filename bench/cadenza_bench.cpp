// The engine listing of the remote-build daemon (a stand-in answering one engine): through the
// backend's route group on its pipe, as the UI calls it, against the same call made straight to
// the daemon with corehost's own client, in the same run. p50 and p99 per call as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/cloud/cadenza.h"
#include "common/cmd/corehost/internal/cloud/manager.h"
#include "common/cmd/corehost/internal/handlers/cadenza/cadenza.h"
#include "common/pkg/backend/cadenza/cadenza.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/version/version_testing.h"
#include "common/pkg/paths/paths.h"
#include "platform/pipe.h"
#include "standins/cadenzadaemon/cadenzadaemon.h"

namespace norvak::bench {
namespace {

// Builds both ways to the same daemon: a direct client, and a server with the route's handler
// reached through a client on its own pipe. Each step uses the ones before it, and the first
// failure stops the setup with its message in error.
struct World {
  World() {
    BenchEnv::Get();
    paths::Init(paths::ModeHost);
    version::testing::SetBuildSwitch("1");
    corehost::cloud::SelectEnvironment(false);
    files = {BenchEnv::Get().Root() + "/cadenza-daemon.json", BenchEnv::Get().Root() + "/calls.jsonl"};
    // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
    // before the daemon is started with it. It lists exactly one engine, the count both paths
    // check for.
    std::ofstream(files.behaviour)
        << R"({"engines": {"list": {"items": [{"metadata": {"name": "e1", "labels": {"team": "build"}},
               "spec": {"engineName": "e1", "user": "ann", "organization": "acme"},
               "status": {"status": "running", "cluster": {"url": "tcp://engine.example:2376"}}}]}}})";
    files.records = "/dev/null";
    // NewCadenzaClient is given no address, so the daemon must listen on the pipe that client
    // looks for by itself.
    auto d = standins::cadenzadaemon::Start(R"(\\.\pipe\cadenza-prod-daemon.grpc)", files);
    if (!d.ok()) {
      error = d.error().Message();
      return;
    }
    daemon = std::move(*d);
    auto c = corehost::cloud::NewCadenzaClient();
    if (!c.ok()) {
      error = c.error().Message();
      return;
    }
    direct = *c;
    // The handler gets a function that makes a client, not the direct one above, so the two paths
    // do not share that object.
    handler = std::make_shared<corehost::handlers::cadenza::Handler>(
        std::make_shared<corehost::handlers::cadenza::ClientGetter>([] { return corehost::cloud::NewCadenzaClient(); }));
    server = ipc::NewServer("bench", "bench");
    // The server is given a raw pointer; the handler member keeps the object alive while the
    // server may call it.
    server->RegisterHandlers({handler.get()});
    auto l = platform::ListenPipe(R"(\\.\pipe\benchCadenza)");
    if (!l.ok()) {
      error = l.error().Message();
      return;
    }
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    // The task reads server, ctx and listener through this, so all three are set before it starts,
    // and the World must not move or be freed while it runs. Listening began earlier, so the pipe
    // is already there when the client is made.
    serving = base::Task("bench server", [this] { server->Run(ctx, *listener).IgnoreError(); });
    client = ipc::NewClient("bench", R"(\\.\pipe\benchCadenza)", "bench");
  }
  // Empty when the setup succeeded. Otherwise direct or client may still be null, which is why the
  // benchmark checks this first.
  std::string error;
  standins::cadenzadaemon::Files files;
  std::unique_ptr<standins::cadenzadaemon::Server> daemon;
  std::shared_ptr<corehost::cloud::CadenzaClient> direct;
  std::shared_ptr<corehost::handlers::cadenza::Handler> handler;
  std::unique_ptr<ipc::Server> server;
  std::unique_ptr<netconn::SocketListener> listener;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task serving;
  std::unique_ptr<ipc::Client> client;
};

World& W() {
  static World* w = new World();  // lives to the end: its servers stop with the process
  return *w;
}

// Takes the samples by value because it sorts them. The index is p times (n - 1), cut down to a
// whole number, with no interpolation: for 2000 samples p50 reads index 999 (from 999.5) and p99
// index 1979 (from 1979.01). No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One body serves both paths, so the clock reads, the count check and the bookkeeping weigh
// equally on each.
void BM_EngineList(benchmark::State& state, bool throughTheRoute) {
  if (!W().error.empty()) return state.SkipWithError(W().error.c_str());
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (throughTheRoute) {
      // A fresh list for each call, so the count check cannot pass on an item left from the call
      // before.
      backend::cadenza::CloudEngineList list;
      if (auto err = W().client->GET("/cadenza/engines", std::chrono::seconds(5), &list)) {
        return state.SkipWithError(err.Message().c_str());
      }
      if (list.Items.size() != 1) return state.SkipWithError("the route lost the engine");
    } else {
      auto r = W().direct->CloudEngineList(base::Context::Background());
      if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
      if (r->list().items_size() != 1) return state.SkipWithError("the daemon lost the engine");
    }
    // The sample is taken after the answer was decoded and counted. Calls that fail return earlier
    // and leave no sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// The floor first, then the route; each repeated so that their spreads can be set side by side.
BENCHMARK_CAPTURE(BM_EngineList, straight_to_the_daemon, false)
    ->Iterations(2000)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The fixed 2000 iterations also set the number of samples: 20 of them lie above the one reported
// as p99. Fewer iterations would rest that figure on a handful of calls.
BENCHMARK_CAPTURE(BM_EngineList, through_the_route, true)
    ->Iterations(2000)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
