// The WSL 2 engine's start to its "running" event on the local VM, and the product as make run
// starts it (corehost in monitor mode to the line that says the engine runs; its memory and CPU
// while idle), beside floors measured in the same run: the engine service started alone on this
// host and waited for, and the distribution's VM booted alone through the WSL command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "engineclient/enginetest/engine.h"
#include "tests/process_scan.h"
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

// The machine as make run leaves it: the installed application, the host's WSL command and
// the system's distribution registered. Once per process.
class Product {
 public:
  Product() : distro_(kPrefix) {
    if (distro_.Register()) std::abort();
    dir_ = distro_.Dir();
    root_ = dir_ + "/root";
    std::filesystem::create_directories(dir_ + "/app/frontend");
    std::filesystem::create_symlink(NORVAK_DESKTOPUI_PATH, dir_ + "/app/frontend/Norvak Desktop.exe");
    std::filesystem::create_directories(root_ + "/.local/windows/System32");
    std::filesystem::create_symlink(NORVAK_WSL_PATH, root_ + "/.local/windows/System32/wsl.exe");
    ::setenv("NORVAK_FOLDERS_ROOT", root_.c_str(), 1);
    base::Command winhost(NORVAK_WINHOST_PATH, {dir_ + "/app"});
    if (winhost.Run()) std::abort();
  }

  // Starts corehost as make run does; its output goes to a file of its own.
  pid_t Start() {
    int out = ::open((dir_ + "/corehost.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd_ = std::make_unique<base::Command>(NORVAK_COREHOST_PATH, std::vector<std::string>{});
    cmd_->Env = std::vector<std::string>{"NORVAK_FOLDERS_ROOT=" + root_, "NORVAK_PIPE_DIR=" + dir_ + "/pipes",
                                         "NORVAK_WSL_DIR=" + dir_ + "/wsl", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd_->Stdout = base::Stdio::Fd(out);
    cmd_->Stderr = base::Stdio::Fd(out);
    base::Error err = cmd_->Start();
    ::close(out);
    return err ? -1 : cmd_->Pid();
  }

  // Reads the output as it grows until the engine's running line; polls every millisecond,
  // which bounds the error of the figure.
  bool AwaitRunning() {
    int in = ::open((dir_ + "/corehost.out").c_str(), O_RDONLY | O_CLOEXEC);
    std::string seen;
    char buf[65536];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < give_up) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, static_cast<size_t>(n));
        found = seen.find("engine running: ") != std::string::npos;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(in);
    return found;
  }

  void Stop() {
    ::kill(cmd_->Pid(), SIGTERM);
    (void)cmd_->Wait();
  }

  std::string RunDir() const { return distro_.RunDir(); }

 private:
  eng::testing::HostRootDistro distro_;
  std::string dir_, root_;
  std::unique_ptr<base::Command> cmd_;
};

Product& TheProduct() {
  static Product p;  // its distribution is unregistered at exit
  return p;
}

void BM_ProductColdStartToEngineRunning(benchmark::State& state) {
  Product& product = TheProduct();
  for (auto _ : state) {
    if (product.Start() < 0) return state.SkipWithError("corehost did not start");
    if (!product.AwaitRunning()) return state.SkipWithError("the engine never ran");
    state.PauseTiming();
    product.Stop();
    state.ResumeTiming();
  }
}

struct procInfo {
  pid_t ppid = 0;
  std::string name;
  double rssKiB = 0;
  double cpuTicks = 0;
};

std::map<pid_t, procInfo> allProcesses() {
  std::map<pid_t, procInfo> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = e2e::readFile(e.path() / "stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    procInfo p;
    p.name = stat.substr(open + 1, close - open - 1);
    std::vector<std::string> f = base::Split(stat.substr(close + 2), " ");
    if (f.size() < 13) continue;
    p.ppid = atoi(f[1].c_str());
    p.cpuTicks = std::stod(f[11]) + std::stod(f[12]);
    for (const std::string& line : base::Split(e2e::readFile(e.path() / "status"), "\n")) {
      if (line.rfind("VmRSS:", 0) == 0) p.rssKiB = std::stod(line.substr(6));
    }
    out[pid] = p;
  }
  return out;
}

// corehost's processes and the distribution's (its keeper, the VM and everything entered into
// it), without the UI stand-in.
std::set<pid_t> productProcesses(const std::map<pid_t, procInfo>& all, pid_t corehost, pid_t keeper) {
  std::set<pid_t> out = {corehost, keeper};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, p] : all) {
      if (out.contains(p.ppid) && !out.contains(pid) && p.name != "desktopui") grew = out.insert(pid).second || grew;
    }
  }
  std::erase_if(out, [&](pid_t p) { return !all.contains(p); });
  return out;
}

// The whole product's resident memory and CPU over a minute once the engine runs with no
// container; the label names the three largest processes.
void BM_ProductIdle(benchmark::State& state) {
  Product& product = TheProduct();
  for (auto _ : state) {
    pid_t corehost = product.Start();
    if (corehost < 0 || !product.AwaitRunning()) return state.SkipWithError("the engine never ran");
    pid_t keeper = atoi(e2e::readFile(product.RunDir() + "/keeper").c_str());
    auto before = allProcesses();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    auto after = allProcesses();
    std::set<pid_t> pids = productProcesses(after, corehost, keeper);
    double rss = 0, ticks = 0;
    std::map<std::string, double> byName;
    for (pid_t pid : pids) {
      const procInfo& p = after.at(pid);
      rss += p.rssKiB;
      byName[p.name] += p.rssKiB;
      auto was = before.find(pid);
      ticks += p.cpuTicks - (was == before.end() ? 0 : was->second.cpuTicks);
    }
    std::vector<std::pair<double, std::string>> largest;
    for (const auto& [name, kib] : byName) largest.emplace_back(kib, name);
    std::sort(largest.rbegin(), largest.rend());
    std::string label;
    for (size_t i = 0; i < largest.size() && i < 3; i++) {
      label += base::Sprintf("%s%s %.0f MiB", i ? ", " : "", largest[i].second, largest[i].first / 1024);
    }
    state.SetLabel(label);
    state.counters["rss_MiB"] = rss / 1024;
    state.counters["processes"] = static_cast<double>(pids.size());
    state.counters["cpu_pct"] = 100.0 * ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 60.0;
    product.Stop();
  }
}

BENCHMARK(BM_EngineServiceOnHost)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistributionBootAlone)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WSLEngineStartToRunning)
    ->Apply(MinMedianMax<5>)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductColdStartToEngineRunning)
    ->Apply(MinMedianMax<5>)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
