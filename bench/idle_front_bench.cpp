// The resource saver's engine-API front, in one run: /_ping and /containers/json through the
// proxy with the front and the monitor's hooks, through the same proxy without them, and on
// podman's socket directly (p50 and p99 as counters); then the answer time of a ping that
// arrives while the engine is paused, beside the same ping while it runs. The engine's service
// runs in a freezer cgroup of its own, which the pause freezes and the resume thaws, as the
// local VM's pause does with every process of the VM.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/localvm/localvm.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::bench {
namespace {

using corehost::idle::idleSettings;
using proxy::testing::RawExchange;

class benchSettings : public corehost::component::Settings<idleSettings> {
 public:
  void EndNotify() override {}
  idleSettings Get() override { return s; }
  idleSettings GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<idleSettings>> Notify() override { return notify; }
  void OnChanges(corehost::component::ChangeCallback<idleSettings>) override {}
  idleSettings s{.WslEngineEnabled = true, .UseResourceSaver = true, .AutoPauseTimeoutSeconds = 1};
  std::shared_ptr<base::Channel<idleSettings>> notify = std::make_shared<base::Channel<idleSettings>>(1);
};

base::Error writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return out ? base::Error() : base::Error::New("writing " + path + " failed");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The engine's service in a freezer cgroup below this process's own: pausing freezes it and
// waits until the kernel reports it frozen, resuming thaws it.
class freezerPause : public corehost::idle::PauseHandler {
 public:
  static base::Result<std::shared_ptr<freezerPause>> New(pid_t pid) {
    auto hs = platform::localvm::OwnHierarchies();
    if (!hs.ok()) return hs.error();
    for (auto& h : *hs) {
      if (h.Name != "freezer") continue;
      auto p = std::make_shared<freezerPause>();
      p->parent_ = h.Dir;
      p->dir_ = h.Dir + "/norvak-bench-idle-" + std::to_string(getpid());
      if (::mkdir(p->dir_.c_str(), 0755) != 0 && errno != EEXIST) return base::Errno(errno);
      if (auto err = writeFile(p->dir_ + "/cgroup.procs", std::to_string(pid))) return err;
      return p;
    }
    return base::Error::New("this machine has no freezer hierarchy");
  }
  base::Error DoIdlePause(const base::Context&) override {
    if (auto err = writeFile(dir_ + "/freezer.state", "FROZEN")) return err;
    while (readFile(dir_ + "/freezer.state") != "FROZEN") std::this_thread::sleep_for(std::chrono::microseconds(200));
    return {};
  }
  base::Error Unpause(const base::Context&) override { return writeFile(dir_ + "/freezer.state", "THAWED"); }
  void SetIdleShutdown(bool) override {}
  // After the engine has ended: its cgroup goes.
  void Remove() {
    (void)writeFile(dir_ + "/freezer.state", "THAWED");
    for (const std::string& pid : procs()) (void)writeFile(parent_ + "/cgroup.procs", pid);
    platform::localvm::RemoveCgroupTree(dir_).IgnoreError();
  }
  void Thaw() { (void)writeFile(dir_ + "/freezer.state", "THAWED"); }

 private:
  std::vector<std::string> procs() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/cgroup.procs");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string parent_, dir_;
};

class noEngines : public corehost::engines::API {
 public:
  base::Error CleanupEngine(const base::Context&, bool, bool, bool) override { return {}; }
  base::Error DeleteDisk(const base::Context&) override { return {}; }
  base::Error Restart(const base::Context&) override { return {}; }
  base::Error RestartWithCallback(const base::Context& ctx,
                                  const std::function<base::Error(const base::Context&)>& cb) override {
    return cb(ctx);
  }
  base::Error Start(const base::Context&) override { return {}; }
  std::string State() override { return "running"; }
  base::Error Stop(const base::Context&) override { return {}; }
  base::Error SwitchEngine(const base::Context&, const std::string&) override { return {}; }
};

class quietDispatcher : public corehost::events::Dispatcher {
 public:
  base::Error PushEvent(corehost::events::Event) override { return {}; }
  void Subscribe(std::shared_ptr<corehost::events::EventListener>) override {}
};

struct World {
  BenchEnv env;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::unique_ptr<proxy::testing::RunningProxy> bare, fronted;
  base::CancelFunc stopEngineRouter = [] {};
  std::shared_ptr<corehost::idle::Monitor> monitor;
  std::shared_ptr<freezerPause> pause;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task runner;
  std::string error;

  World() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) {
      error = e.error().Message();
      return;
    }
    engine = std::move(*e);
    auto cfg = [&] {
      proxy::RouterConfig c;
      c.Dialer = proxy::NewSocketDialer(engine->Socket(), "podman");
      return c;
    };
    bare = std::make_unique<proxy::testing::RunningProxy>(cfg(), engine->Dir() + "/bare.sock");

    corehost::idle::Dependencies deps;
    auto freezer = freezerPause::New(engine->Pid());
    if (!freezer.ok()) {
      error = freezer.error().Message();
      return;
    }
    pause = *freezer;
    deps.pauseHandler = pause;
    deps.engines = std::make_shared<noEngines>();
    deps.cache = std::make_shared<corehost::apicache::Cache>();
    deps.dispatcher = std::make_shared<quietDispatcher>();
    deps.settings = std::make_shared<benchSettings>();
    deps.balloonPipe = "/nonexistent/norvakVirtualization";
    deps.cpuTimes = [] { return base::Result<processes::PsOutput>(base::Error::New("no VM process")); };
    monitor = std::make_shared<corehost::idle::Monitor>(std::move(deps));
    if (auto err = monitor->Initialize()) {
      error = err.Message();
      return;
    }
    runner = base::Task("idle monitor", [this] { monitor->Run(ctx).IgnoreError(); });
    corehost::events::Event running;
    running.Norvak = "running";
    (void)monitor->HandleEvent(running);
    // As the assembly does: the front records and forwards through a router without the hooks.
    auto [engineRouter, stop] = proxy::NewRouter(base::Context::Background(), cfg());
    stopEngineRouter = stop;
    auto c = cfg();
    c.OfflineCacher = monitor->InitCache(std::move(engineRouter));
    c.OnAPICalls.push_back(monitor);
    c.OnTimedActivity = monitor;
    fronted = std::make_unique<proxy::testing::RunningProxy>(std::move(c), engine->Dir() + "/front.sock");
    keepAwake();
  }
  void keepAwake() { (void)monitor->OnTimedActivity(std::chrono::hours(1), "bench"); }
  bool paused() { return monitor->GetStatus(base::Context::Background()).VmPaused; }
  std::string Sock(int via) const {
    return via == 0 ? engine->Socket() : via == 1 ? engine->Dir() + "/bare.sock" : engine->Dir() + "/front.sock";
  }
};

World& W() {
  // Kept past static destruction (tasks still use it), but the engine goes with the process.
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      W().cancel();
      if (W().pause) W().pause->Thaw();
      W().engine.reset();
      if (W().pause) W().pause->Remove();
    });
    return made;
  }();
  return *w;
}

bool Ready(benchmark::State& state) {
  if (!engineclient::enginetest::Available()) {
    state.SkipWithError("the engine service is not installed");
    return false;
  }
  if (!W().error.empty()) {
    state.SkipWithError(W().error.c_str());
    return false;
  }
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: engine\r\nConnection: close\r\n\r\n";
}

// One request per iteration on a fresh connection; via: 0 podman, 1 proxy, 2 proxy and front.
void BM_Request(benchmark::State& state, const std::string& target, int via) {
  if (!Ready(state)) return;
  W().keepAwake();
  const std::string req = Get(target);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string got = RawExchange(W().Sock(via), req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!got.starts_with("HTTP/1.1 200")) return state.SkipWithError(("unexpected answer: " + got.substr(0, 80)).c_str());
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// A ping through the front, the engine running or paused when it arrives.
void BM_PingThroughTheFront(benchmark::State& state, bool paused) {
  if (!Ready(state)) return;
  const std::string req = Get("/v1.43/_ping");
  for (auto _ : state) {
    state.PauseTiming();
    if (paused) {
      // The keep-awake activity ends and the monitor pauses the engine after its 1 s time-out.
      (void)W().monitor->OnTimedActivity(std::chrono::milliseconds(1), "bench");
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!W().paused()) {
        if (std::chrono::steady_clock::now() > end) return state.SkipWithError("the engine was never paused");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      W().keepAwake();
    }
    state.ResumeTiming();
    std::string got = RawExchange(W().Sock(2), req);
    if (!got.starts_with("HTTP/1.1 200")) {
      W().keepAwake();
      return state.SkipWithError(("unexpected answer: " + got.substr(0, 80)).c_str());
    }
  }
  W().keepAwake();
  W().pause->Thaw();  // never leave the engine frozen behind the benchmark
}

BENCHMARK_CAPTURE(BM_Request, ping_podman, "/_ping", 0)->Apply(MinMedianMax<5>)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Request, ping_proxy, "/_ping", 1)->Apply(MinMedianMax<5>)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Request, ping_proxy_front, "/_ping", 2)->Apply(MinMedianMax<5>)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Request, containers_podman, "/v1.43/containers/json?all=1", 0)->Apply(MinMedianMax<5>)->Iterations(500);
BENCHMARK_CAPTURE(BM_Request, containers_proxy, "/v1.43/containers/json?all=1", 1)->Apply(MinMedianMax<5>)->Iterations(500);
BENCHMARK_CAPTURE(BM_Request, containers_proxy_front, "/v1.43/containers/json?all=1", 2)
    ->Apply(MinMedianMax<5>)
    ->Iterations(500);
BENCHMARK_CAPTURE(BM_PingThroughTheFront, running, false)
    ->Apply(MinMedianMax<5>)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PingThroughTheFront, paused, true)
    ->Apply(MinMedianMax<5>)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
