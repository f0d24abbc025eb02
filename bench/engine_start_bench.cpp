// An engine start to its "running" event, beside the floor measured in the same run: starting
// the same engine service directly and waiting for its first answer. The machine here is the
// engine service's process on this host.
#include <benchmark/benchmark.h>

#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "tests/engine_machine.h"

namespace norvak::bench {
namespace {

namespace eng = corehost::engines;

void BM_EngineServiceAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto e = engineclient::enginetest::Engine::Start();
    if (!e) std::abort();
    if (eng::enginedeps::WaitForEngineAPI(base::Context::Background(), (*e)->Host())) std::abort();
    state.PauseTiming();
    e->reset();
    state.ResumeTiming();
  }
}

void BM_EngineStartToRunning(benchmark::State& state) {
  auto settings = std::make_shared<eng::testing::MemorySettings>();
  settings->s.WslEngineEnabled = true;
  settings->s.LifecycleTimeoutSeconds = 120;
  auto machine = std::make_shared<eng::testing::engineMachine>();
  auto publisher = std::make_shared<eng::testing::RecordingPublisher>();
  eng::Collaborators c;
  c.settings = settings;
  c.updater = settings;
  c.deps = std::make_shared<eng::testing::realDeps>(machine);
  c.dispatcher = publisher;
  eng::Engines engines(c, eng::HypervisorMap{{eng::engine::kModeWSL, machine}});
  size_t runs = 0;
  for (auto _ : state) {
    if (engines.Start(base::Context::Background())) std::abort();
    publisher->WaitState("running", ++runs);
    state.PauseTiming();
    engines.Stop(base::Context::Background()).IgnoreError();
    state.ResumeTiming();
  }
  engines.Shutdown(base::Context::Background());
}

BENCHMARK(BM_EngineServiceAlone)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineStartToRunning)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
