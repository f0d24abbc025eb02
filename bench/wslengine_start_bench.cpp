// The product as make run starts it (corehost in monitor mode to the line that says the engine runs; its memory and CPU
// while idle), beside floors measured in the same run: the engine service started alone on this
// host and waited for, and the distribution's VM booted alone through the WSL command. Then
// curl on the host through a container's published port, beside curl reaching the container's
// port directly from inside the VM's network.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/engine/engine.h"
#include "common/cmd/corehost/internal/server/server.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/enginetest/engine.h"
#include "tests/free_port.h"
#include "tests/process_scan.h"
#include "platform/pipe.h"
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

// The machine as make run leaves it: the installed application, the host's WSL command and
// the system's distribution registered. Once per process.
class Product {
 public:
  Product() : distro_(kPrefix) {
    if (distro_.Register()) std::abort();
    dir_ = distro_.Dir();
    root_ = dir_ + "/root";
    std::filesystem::create_directories(dir_ + "/app/frontend");
    // A UI program of this installation's own: closing the UI closes every process of it.
    std::error_code ec;
    std::filesystem::create_hard_link(NORVAK_DESKTOPUI_PATH, dir_ + "/app/frontend/Norvak Desktop.exe", ec);
    if (ec) std::filesystem::copy_file(NORVAK_DESKTOPUI_PATH, dir_ + "/app/frontend/Norvak Desktop.exe");
    std::filesystem::create_directories(dir_ + "/app/resources");
    std::filesystem::create_symlink(NORVAK_WORKTABLE_PATH, dir_ + "/app/resources/worktable.exe");
    std::filesystem::create_symlink(NORVAK_FORGEWATCH_PATH, dir_ + "/app/resources/forgewatch.exe");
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
  std::string Dir() const { return dir_; }
  // The engine pipe's socket, from the running line.
  std::string Socket() const {
    std::string text = e2e::readFile(dir_ + "/corehost.out");
    const std::string is = " is the Unix socket ";
    size_t at = text.find(is, text.find("engine running: "));
    if (at == std::string::npos) return "";
    at += is.size();
    return text.substr(at, text.find('\n', at) - at);
  }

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

// A busybox web server published on a host port, with a small page and a large file.
struct PublishedServer {
  int port = 0;
  std::string containerURL;  // inside the VM's network
  std::string vmNet;         // the VM's network namespace
  bool running = false;      // the product is stopped at exit
  ~PublishedServer() {
    if (running) TheProduct().Stop();
  }
};

// The engine's own client on the engine pipe; aborts on failure.
std::string podman(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"--url", "unix://" + socket});
  base::Command cmd("podman", args);
  auto [out, err] = cmd.Output();
  if (err) std::abort();
  return std::string(base::TrimSpace(out));
}

PublishedServer& TheServer() {
  static PublishedServer s;
  static bool ready = [] {
    Product& product = TheProduct();
    if (product.Start() < 0 || !product.AwaitRunning()) std::abort();
    s.running = true;
    const std::string socket = product.Socket();
    const std::string root = product.Dir() + "/web-root";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/www");
    std::filesystem::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
    std::filesystem::create_symlink("busybox", root + "/bin/httpd");
    std::ofstream(root + "/www/page") << std::string(1024, 'x');
    std::ofstream(root + "/www/big") << std::string(64 << 20, 'y');
    base::Command tar("tar", {"-C", root, "-cf", product.Dir() + "/web.tar", "."});
    if (tar.Run()) std::abort();
    podman(socket, {"import", product.Dir() + "/web.tar", "localhost/web:latest"});
    PublishedServer& out = s;
    out.port = e2e::freePort();
    if (out.port == 0) std::abort();
    std::string id = podman(socket, {"run", "-d", "-p", std::to_string(out.port) + ":80", "localhost/web:latest",
                                     "httpd", "-f", "-p", "80", "-h", "/www"});
    std::string ip = podman(socket, {"inspect", "-f", "{{.NetworkSettings.IPAddress}}", id});
    out.containerURL = "http://" + ip + ":80/";
    out.vmNet = "/proc/" + std::string(base::TrimSpace(e2e::readFile(product.RunDir() + "/vm"))) + "/ns/net";
    return true;
  }();
  (void)ready;
  return s;
}

// One curl in the given network namespace fetching the URL `times` times, each on a new
// connection (the server closes every one); both sides pay the same nsenter.
void curlIn(const std::string& net, const std::string& url, int times) {
  std::vector<std::string> args = {"--net=" + net, "curl", "-sSf"};
  for (int i = 0; i < times; i++) args.insert(args.end(), {"-o", "/dev/null", url});
  base::Command c("nsenter", args);
  if (c.Run()) std::abort();
}

// state.range(0): 0 the published port on the host, 1 the container's port inside the VM;
// the file is the 1 KiB page (fetched 50 times per curl: the figure is per request) or the
// 64 MiB file (once).
void curlBench(benchmark::State& state, const std::string& file, int times) {
  PublishedServer& s = TheServer();
  const bool direct = state.range(0) == 1;
  const std::string url = direct ? s.containerURL + file : "http://127.0.0.1:" + std::to_string(s.port) + "/" + file;
  const std::string net = direct ? s.vmNet : "/proc/self/ns/net";
  curlIn(net, url, 1);  // the first connection opens the way
  for (auto _ : state) curlIn(net, url, times);
  state.SetLabel(direct ? "container port in the VM" : "published port on the host");
  state.counters["per_request"] = benchmark::Counter(
      times, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (file == "big") state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
void BM_CurlPage(benchmark::State& state) { curlBench(state, "page", 50); }
void BM_CurlLargeFile(benchmark::State& state) { curlBench(state, "big", 1); }

BENCHMARK(BM_EngineServiceOnHost)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistributionBootAlone)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductColdStartToEngineRunning)
    ->Apply(MinMedianMax<5>)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPage)->Arg(0)->Arg(1)->Apply(MinMedianMax<5>)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlLargeFile)
    ->Arg(0)
    ->Arg(1)
    ->Apply(MinMedianMax<5>)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
