// What the resource saver costs an engine request: the CPU of the process (the caller's thread
// and the check it wakes on the pool) for the start and the end of one call, spaced as the
// requests of a kept connection through the engine pipe are. Alone, each start and each end can
// change the busy or idle state and wakes the check, as every call did before the check was
// woken only where the state can change; beside a running container (as on a machine where
// anything runs) neither can, and the check stays asleep. The floor is the same loop without a
// call.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/idle/fixture_test.h"

namespace norvak::bench {
namespace {

using corehost::idle::Monitor;

double ProcessCPUNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

enum class Beside { kNothing, kContainer, kFloor };

void Calls(benchmark::State& state, Beside beside) {
  using namespace corehost;
  using namespace corehost::idle;
  auto settings = std::make_shared<memorySettings>();
  settings->s.UseResourceSaver = true;
  settings->s.WslEngineEnabled = true;
  settings->s.AutoPauseTimeoutSeconds = 3600;
  Dependencies deps;
  deps.pauseHandler = std::make_shared<fakePause>();
  deps.engines = std::make_shared<fakeEngines>();
  deps.cache = std::make_shared<apicache::Cache>();
  deps.dispatcher = std::make_shared<recordingDispatcher>();
  deps.settings = settings;
  deps.balloonPipe = "/nonexistent/norvakVirtualization";
  deps.cpuTimes = [] { return base::Result<processes::PsOutput>(base::Error::New("no VM process")); };
  auto monitor = std::make_shared<Monitor>(std::move(deps));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task runner("idle monitor", [&, ctx = ctx] { (void)monitor->Run(ctx); });
  events::Event ev;
  ev.Norvak = "running";
  (void)monitor->HandleEvent(ev);
  if (beside == Beside::kContainer) monitor->containers().Start({}, {}, "c1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const handlers::idle::ApiCall ping{"GET", "", "/_ping", "", "bench"};
  double cpu = 0;
  for (auto _ : state) {
    const double before = ProcessCPUNanos();
    if (beside != Beside::kFloor) {
      (void)monitor->ApiCallStart(ping);
      (void)monitor->DelAPIInFlight(ping);
    }
    // The next request comes once the check this one woke has run.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    cpu += ProcessCPUNanos() - before;
  }
  state.counters["cpu_ns"] = cpu / static_cast<double>(state.iterations());
  cancel();
  runner.Join();
}

void BM_Floor_NoCall(benchmark::State& state) { Calls(state, Beside::kFloor); }
void BM_Call_Alone(benchmark::State& state) { Calls(state, Beside::kNothing); }
void BM_Call_BesideAContainer(benchmark::State& state) { Calls(state, Beside::kContainer); }

BENCHMARK(BM_Floor_NoCall)->Iterations(3000)->Apply(MinMedianMax<>);
BENCHMARK(BM_Call_Alone)->Iterations(3000)->Apply(MinMedianMax<>);
BENCHMARK(BM_Call_BesideAContainer)->Iterations(3000)->Apply(MinMedianMax<>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
