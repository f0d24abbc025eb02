// The WSL 2 engine's start to its "running" event on the local VM, beside floors measured in
// the same run: the engine service started alone on this host and waited for, and the
// distribution's VM booted alone through the WSL command.
#include <benchmark/benchmark.h>

#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "engineclient/enginetest/engine.h"
#include "tests/wsl_machine.h"

namespace norvak::bench {
namespace {

namespace eng = corehost::engines;
const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-wslengine-bench-";

void BM_EngineServiceOnHost(benchmark::State& state) {
  for (auto _ : state) {
    auto e = engineclient::enginetest::Engine::Start();
    if (!e) std::abort();
    if (eng::enginedeps::WaitForEngineAPI(kBg, (*e)->Host())) std::abort();
    state.PauseTiming();
    e->reset();
    state.ResumeTiming();
  }
}

void BM_DistributionBootAlone(benchmark::State& state) {
  eng::testing::HostRootDistro distro(kPrefix);
  if (distro.Register()) std::abort();
  for (auto _ : state) {
    base::Command boot(NORVAK_WSL_PATH, {"-d", distro.Options().Distro, "-u", "root", "-e", "/bin/true"});
    if (boot.Run()) std::abort();
    state.PauseTiming();
    base::Command stop(NORVAK_WSL_PATH, {"--terminate", distro.Options().Distro});
    if (stop.Run()) std::abort();
    state.ResumeTiming();
  }
}

void BM_WSLEngineStartToRunning(benchmark::State& state) {
  eng::testing::HostRootDistro distro(kPrefix);
  if (distro.Register()) std::abort();
  auto settings = std::make_shared<eng::testing::MemorySettings>();
  auto publisher = std::make_shared<eng::testing::RecordingPublisher>();
  eng::Collaborators c = eng::testing::WSLRunCollaborators(
      settings,
      std::make_shared<eng::enginedeps::Controller>(std::map<eng::engine::ContainerMode, std::string>{
          {eng::engine::kModeWSL, eng::wslengine::EngineHost(distro.Options())}}),
      publisher, nullptr);
  auto machine = std::make_shared<eng::wslengine::Machine>(distro.Options(), windows::wsl::wslexec::NewWSLExec());
  {
    eng::Engines engines(c, eng::HypervisorMap{{eng::engine::kModeWSL, machine}});
    size_t runs = 0;
    for (auto _ : state) {
      if (engines.Start(kBg)) std::abort();
      publisher->WaitState("running", ++runs);
      state.PauseTiming();
      (void)engines.Stop(kBg);
      state.ResumeTiming();
    }
    engines.Shutdown(kBg);
  }
}

BENCHMARK(BM_EngineServiceOnHost)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistributionBootAlone)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WSLEngineStartToRunning)
    ->Apply(MinMedianMax<5>)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
