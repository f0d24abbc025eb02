// The product as make run starts it (corehost in monitor mode to the line that says the engine runs; its memory and CPU
// while idle), beside floors measured in the same run: the engine service started alone on this
// host and waited for, and the distribution's VM booted alone through the WSL command. Then
// curl on the host through a container's published port, beside curl reaching the container's
// port directly from inside the VM's network. And a support bundle of the running product.
// NORVAK_COREHOST_BASELINE may name another corehost binary (an older build, say): its cold
// start and published port are then measured in the same run, beside this build's; with
// NORVAK_VM_IMAGES_BASELINE (that build's VM images folder) its cold start boots its own VM too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "bench/bench_product.h"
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
#include "platform/conn.h"
#include "platform/pipe.h"
#include "tests/wsl_machine.h"

namespace norvak::bench {
namespace {

namespace eng = corehost::engines;
const base::Context kBg = base::Context::Background();
const std::string kPrefix = "/var/tmp/norvak-wslengine-bench-";
const std::string kBaselinePrefix = "/var/tmp/norvak-wslengine-base-";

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

// The engine service alone on this host with the storage the VM's engine has, beside the
// floor's (vfs, which probes nothing): overlay, its store kept from start to start as the VM's
// /var/lib keeps it. range(0) 0: a fresh run folder at every start, as the VM's /run is at every
// boot, where the storage keeps the records of its probes of the kernel's overlay features; 1:
// the run folder of the start before, records and all.
void BM_EngineServiceOnHostOverlay(benchmark::State& state) {
  namespace fs = std::filesystem;
  auto podman = base::LookPath("podman");
  if (!podman) return state.SkipWithError("no podman");
  const bool keepRun = state.range(0) == 1;
  const std::string dir = kPrefix + "overlay-" + std::to_string(getpid()), socket = dir + "/engine.sock";
  fs::create_directories(dir + "/networks");
  std::ofstream(dir + "/containers.conf") << "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\n"
                                             "events_logger = \"file\"\n[network]\nnetwork_backend = \"cni\"\n"
                                             "network_config_dir = \"" + dir + "/networks\"\n";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("CONTAINERS_CONF=" + dir + "/containers.conf");
  // The store's mounts (the driver binds its own folder) go before the folder, on every way out.
  struct Remove {
    const std::string& dir;
    ~Remove() {
      std::ifstream mounts("/proc/self/mounts");
      std::vector<std::string> below;
      for (std::string dev, at, rest; mounts >> dev >> at && std::getline(mounts, rest);) {
        if (at.starts_with(dir + "/")) below.push_back(at);
      }
      for (auto it = below.rbegin(); it != below.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  auto startToAnswer = [&]() -> bool {
    base::Command service(*podman, {"--root", dir + "/root", "--runroot", dir + "/run", "--tmpdir", dir + "/tmp",
                                    "--storage-driver", "overlay", "system", "service", "--time=0", "unix://" + socket});
    service.Env = env;
    if (service.Start()) return false;
    bool up = false;
    for (int tries = 0; tries < 60000 && !up; tries++) {
      up = platform::DialUnix(kBg, socket).ok();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    up = up && !eng::enginedeps::WaitForEngineAPI(kBg, "unix://" + socket);
    service.Signal(SIGTERM).IgnoreError();
    service.Wait().IgnoreError();  // ended by the signal
    return up;
  };
  // The store exists before the first figure, as on a VM that has run before.
  if (!startToAnswer()) return state.SkipWithError("the engine service did not answer");
  for (auto _ : state) {
    state.PauseTiming();
    if (!keepRun) {
      std::error_code ec;
      fs::remove_all(dir + "/run", ec);
    }
    state.ResumeTiming();
    if (!startToAnswer()) return state.SkipWithError("the engine service did not answer");
  }
  state.SetLabel(keepRun ? "overlay, run folder kept" : "overlay, fresh run folder");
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

Product& TheProduct() {
  static Product p(kPrefix);  // its distribution is unregistered at exit
  return p;
}

// images: the VM images of the build that `binary` belongs to; empty: this build's, in the
// product the other figures share.
void BM_ProductColdStartToEngineRunning(benchmark::State& state, const std::string& binary, const std::string& images) {
  static std::unique_ptr<Product> other;  // an older build's installation, its VM images beside its corehost
  if (!images.empty() && !other) other = std::make_unique<Product>(kBaselinePrefix, "", Build{binary, images});
  Product& product = images.empty() ? TheProduct() : *other;
  for (auto _ : state) {
    if (product.Start(binary) < 0) return state.SkipWithError("corehost did not start");
    if (!product.AwaitRunning()) return state.SkipWithError("the engine never ran");
    state.PauseTiming();
    state.counters["engine_start_ms"] = product.EngineStartMillis();
    // Where the engine's start goes, by the product's own lines: corehost up to kindling's first
    // line, kindling's root and namespaces, init up to the engine's start script, and the
    // engine (containerd, then the engine service) up to the running state.
    state.counters["to_kindling_ms"] = product.Between("starting base engine in mode: ", "pre-bootstrap complete");
    state.counters["kindling_ms"] = product.Between("pre-bootstrap complete", "starting osmason container with unshare");
    state.counters["init_ms"] = product.Between("starting osmason container with unshare", "running the engine start script");
    state.counters["engine_ms"] = product.Between("running the engine start script", "engine running: \"");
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

// One process's threads by name and its resident memory, read from /proc.
struct idleFigures {
  double threads = 0, rssKiB = 0, anonKiB = 0;
  std::map<std::string, int> byName;  // threads per name (comm)
};

idleFigures idleOf(pid_t pid) {
  idleFigures out;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator(dir + "/task", ec)) {
    out.byName[std::string(base::TrimSpace(e2e::readFile(t.path() / "comm")))]++;
    out.threads++;
  }
  for (const std::string& line : base::Split(e2e::readFile(dir + "/status"), "\n")) {
    if (line.rfind("VmRSS:", 0) == 0) out.rssKiB = std::stod(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) out.anonKiB = std::stod(line.substr(8));
  }
  return out;
}

// The system's init ("/init services") among the processes of the distribution's VM, whose
// first process is vm: the programs entered into the VM share its PID namespace, and init runs
// below one of them in a namespace of its own.
pid_t vmInit(pid_t vm) {
  std::error_code ec;
  const auto ns = std::filesystem::read_symlink("/proc/" + std::to_string(vm) + "/ns/pid", ec);
  if (ec) return -1;
  auto all = allProcesses();
  std::set<pid_t> inVM;
  for (const auto& [pid, p] : all) {
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec) == ns) inVM.insert(pid);
  }
  for (const auto& [pid, p] : all) {
    bool below = false;
    for (pid_t up = p.ppid; up > 1 && all.contains(up) && !below; up = all.at(up).ppid) below = inVM.contains(up);
    std::string cmdline = e2e::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (below && cmdline == std::string("/init\0services\0", 15)) return pid;
  }
  return -1;
}

std::string namesOf(const idleFigures& f) {
  std::string out;
  for (const auto& [name, n] : f.byName) out += base::Sprintf("%s%s x%d", out.empty() ? "" : ", ", name, n);
  return out;
}

// The backend of a running product: the monitor runs it ("corehost run") as a process of its
// own; -1 when there is none.
pid_t backendOf(const Product& product, const Build& build) {
  pid_t backend = -1;
  for (pid_t p : e2e::processesOf(build.corehost, product.Dir())) {
    const std::string cmdline = e2e::readFile("/proc/" + std::to_string(p) + "/cmdline");
    if (cmdline.find(std::string("\0run\0", 5)) != std::string::npos) backend = p;
  }
  return backend;
}

// Stops the product and waits for its backend to be gone: the next start must not find it
// still stopping.
void stopProduct(Product& product, pid_t backend) {
  product.Stop();
  ::kill(backend, SIGTERM);
  while (std::filesystem::exists("/proc/" + std::to_string(backend) + "/cmdline") &&
         !e2e::readFile("/proc/" + std::to_string(backend) + "/cmdline").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// corehost and the VM's init of one build, once the engine runs and the product has idled for
// 10 s (a pool worker idle for 3 s ends): their threads and resident memory. The thread names
// are written to standard error for the record beside the figure.
void BM_IdleThreadsAndMemory(benchmark::State& state, const std::string& label, const Build& build) {
  static std::map<std::string, std::unique_ptr<Product>> products;  // one installation per build
  auto& product = products[label];
  // A short folder: the VM's sockets lie deep below it, and a socket's path is at most 107 bytes.
  if (!product) product = std::make_unique<Product>("/var/tmp/norvak-idle-" + label.substr(0, 3) + "-", "", build);
  idleFigures corehost, init;
  for (auto _ : state) {
    if (product->Start() < 0 || !product->AwaitRunning()) return state.SkipWithError("the engine never ran");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const pid_t backend = backendOf(*product, build);
    if (backend < 0) return state.SkipWithError("no backend process");
    corehost = idleOf(backend);
    const pid_t vm = atoi(e2e::readFile(product->Dir() + "/wsl/run/norvak-desktop/vm").c_str());
    if (pid_t p = vmInit(vm); p > 0) init = idleOf(p);
    stopProduct(*product, backend);
  }
  state.counters["corehost_threads"] = corehost.threads;
  state.counters["corehost_rss_MiB"] = corehost.rssKiB / 1024;
  state.counters["corehost_anon_MiB"] = corehost.anonKiB / 1024;
  state.counters["init_threads"] = init.threads;
  state.counters["init_rss_MiB"] = init.rssKiB / 1024;
  std::fprintf(stderr, "  %s corehost: %s\n  %s init: %s\n", label.c_str(), namesOf(corehost).c_str(), label.c_str(),
               namesOf(init).c_str());
}

// NORVAK_COREHOST_BASELINE and NORVAK_VM_IMAGES_BASELINE may name an older build's corehost and
// its VM images folder: its idle figures are then measured in the same run, beside this build's.
[[maybe_unused]] const bool kIdleRegistered = [] {
  auto idle = [](const std::string& label, Build build) {
    benchmark::RegisterBenchmark(("BM_IdleThreadsAndMemory/" + label).c_str(), BM_IdleThreadsAndMemory, label, build)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  const char* corehost = std::getenv("NORVAK_COREHOST_BASELINE");
  const char* images = std::getenv("NORVAK_VM_IMAGES_BASELINE");
  if (corehost != nullptr && *corehost != '\0' && images != nullptr && *images != '\0') idle("baseline", {corehost, images});
  idle("this_build", {});
  return true;
}();

std::string podman(const std::string& socket, std::vector<std::string> args);

// A GET of the backend API held open on a connection of its own, as a subscriber's.
int openBackendStream(const Product& product, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipes/norvakBackendApiServer", product.Dir().c_str());
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: ipc\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::abort();
  }
  return fd;
}

// The backend's threads once a load has settled (a pool worker idle for 3 s ends).
double settledThreads(pid_t backend) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return idleOf(backend).threads;
}

// n UDP clients of a published port on this host, each sending until its first echo came (at
// most a minute); the number answered. Their flows then stay for the forward's idle time.
int udpClients(int port, int n, std::vector<int>& fds) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; i++) {
    fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fds.back(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  }
  std::vector<bool> answered(fds.size());
  int count = 0;
  for (int round = 0; round < 300 && count < n; round++) {
    for (size_t i = 0; i < fds.size(); i++) {
      if (!answered[i]) (void)::send(fds[i], "x", 1, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char b[8];
    for (size_t i = 0; i < fds.size(); i++) {
      if (!answered[i] && ::recv(fds[i], b, sizeof b, 0) > 0) answered[i] = true, count++;
    }
  }
  return count;
}

// corehost's backend and the VM's init idle once the engine runs, then what each load adds to
// the backend's threads, each measured against the backend just before it: 10 subscribers of
// volumes' export logs and 1,000 UDP clients of a container's published port (their flows
// open). Goal: idle at most 12, each load adding at most 4. The backend's thread names, idle
// and under each load, go to standard error. (File shares run in the Hyper-V mode only: their
// figure is sync_endpoint_bench's.)
void BM_ThreadsUnderLoad(benchmark::State& state, const std::string& label, const Build& build) {
  static std::map<std::string, std::unique_ptr<Product>> products;  // one installation per build
  auto& product = products[label];
  if (!product) product = std::make_unique<Product>("/var/tmp/norvak-load-" + label.substr(0, 3) + "-", "", build);
  double idle = 0, initIdle = 0, exportLogs = 0, udp = 0, answered = 0;
  for (auto _ : state) {
    if (product->Start() < 0 || !product->AwaitRunning()) return state.SkipWithError("the engine never ran");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const pid_t backend = backendOf(*product, build);
    if (backend < 0) return state.SkipWithError("no backend process");
    idle = idleOf(backend).threads;
    const pid_t vm = atoi(e2e::readFile(product->Dir() + "/wsl/run/norvak-desktop/vm").c_str());
    if (pid_t p = vmInit(vm); p > 0) initIdle = idleOf(p).threads;
    auto record = [&](const char* load) { std::fprintf(stderr, "  %s: %s\n", load, namesOf(idleOf(backend)).c_str()); };
    record("idle");

    std::vector<int> streams;
    for (int i = 0; i < 10; i++) streams.push_back(openBackendStream(*product, "/volume/bench" + std::to_string(i) + "/exportlog"));
    exportLogs = settledThreads(backend) - idle;
    record("10 export-log streams");
    for (int fd : streams) ::close(fd);

    const std::string socket = product->Socket();
    if (!std::filesystem::exists(product->Dir() + "/udpecho.tar")) {
      const std::string root = product->Dir() + "/udpecho-root";
      std::filesystem::create_directories(root + "/bin");
      std::filesystem::copy_file(NORVAK_UDPECHO_PATH, root + "/bin/udpecho", std::filesystem::copy_options::overwrite_existing);
      if (base::Command("tar", {"-C", root, "-cf", product->Dir() + "/udpecho.tar", "."}).Run()) std::abort();
    }
    podman(socket, {"import", product->Dir() + "/udpecho.tar", "localhost/udpecho:latest"});
    const int port = e2e::freePort();
    podman(socket, {"run", "-d", "--name", "udpecho", "-p", std::to_string(port) + ":7/udp", "localhost/udpecho:latest",
                    "/bin/udpecho", "7"});
    const double beforeUDP = settledThreads(backend);
    std::vector<int> clients;
    answered = udpClients(port, 1000, clients);
    udp = settledThreads(backend) - beforeUDP;
    record("1,000 UDP flows");
    for (int fd : clients) ::close(fd);
    podman(socket, {"rm", "-f", "udpecho"});
  }
  if (product->Pid() > 0) {
    if (pid_t backend = backendOf(*product, build); backend > 0) stopProduct(*product, backend);
  }
  state.counters["corehost_idle"] = idle;
  state.counters["init_idle"] = initIdle;
  state.counters["exportlog10_adds"] = exportLogs;
  state.counters["udp1000_adds"] = udp;
  state.counters["udp_answered"] = answered;
}
// With NORVAK_COREHOST_BASELINE and NORVAK_VM_IMAGES_BASELINE, an older build's figures beside.
[[maybe_unused]] const bool kLoadRegistered = [] {
  auto load = [](const std::string& label, Build build) {
    benchmark::RegisterBenchmark(("BM_ThreadsUnderLoad/" + label).c_str(), BM_ThreadsUnderLoad, label, build)
        ->Apply(MinMedianMax<3>)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  };
  const char* corehost = std::getenv("NORVAK_COREHOST_BASELINE");
  const char* images = std::getenv("NORVAK_VM_IMAGES_BASELINE");
  if (corehost != nullptr && *corehost != '\0' && images != nullptr && *images != '\0') load("baseline", {corehost, images});
  load("this_build", {});
  return true;
}();

// A busybox web server published on a host port, with a small page and a large file: a stream
// long enough that the connection's set-up and curl's start are lost in it.
constexpr int64_t kBigFile = int64_t{256} << 20;
struct PublishedServer {
  int port = 0;
  std::string containerURL;  // in the container's own network
  std::string containerNet;  // the container's network namespace
};

// The engine's own client on the engine pipe; aborts on failure.
std::string podman(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"--url", "unix://" + socket});
  base::Command cmd("podman", args);
  auto [out, err] = cmd.Output();
  if (err) {
    std::fprintf(stderr, "podman %s: %s\n", base::Join(args, " ").c_str(), err.Message().c_str());
    std::abort();
  }
  return std::string(base::TrimSpace(out));
}

PublishedServer& TheServer() {
  static PublishedServer s;
  static bool ready = [] {
    Product& product = TheProduct();
    // The pipe's line may follow the running state by a moment.
    const std::string socket = product.StartForPipe();
    if (socket.empty()) std::abort();
    const std::string root = product.Dir() + "/web-root";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/www");
    std::filesystem::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
    std::filesystem::create_symlink("busybox", root + "/bin/httpd");
    std::ofstream(root + "/www/page") << std::string(1024, 'x');
    std::ofstream(root + "/www/big") << std::string(kBigFile, 'y');
    base::Command tar("tar", {"-C", root, "-cf", product.Dir() + "/web.tar", "."});
    if (tar.Run()) std::abort();
    podman(socket, {"import", product.Dir() + "/web.tar", "localhost/web:latest"});
    PublishedServer& out = s;
    out.port = e2e::freePort();
    if (out.port == 0) std::abort();
    std::string id = podman(socket, {"run", "-d", "-p", std::to_string(out.port) + ":80", "localhost/web:latest",
                                     "httpd", "-f", "-p", "80", "-h", "/www"});
    // The container's server as seen from its own network: its process is the one httpd that
    // descends from this corehost.
    const pid_t vm = product.Pid();
    for (int tries = 0; out.containerNet.empty() && tries < 100; tries++) {
      auto all = allProcesses();
      for (const auto& [pid, p] : all) {
        if (p.name != "httpd") continue;
        for (pid_t up = p.ppid; up > 1 && all.contains(up); up = all.at(up).ppid) {
          if (up == vm) out.containerNet = "/proc/" + std::to_string(pid) + "/ns/net";
        }
      }
      if (out.containerNet.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (out.containerNet.empty()) std::abort();
    out.containerURL = "http://127.0.0.1:80/";
    (void)id;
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
  if (base::Error err = c.Run()) {
    std::fprintf(stderr, "curl of %s in %s: %s\n", url.c_str(), net.c_str(), err.Message().c_str());
    std::abort();
  }
}

// state.range(0): 0 the published port on the host, 1 the container's port inside the VM;
// the file is the 1 KiB page (fetched 50 times per curl: the figure is per request) or the
// 256 MiB file (once).
void curlBench(benchmark::State& state, const std::string& file, int times) {
  PublishedServer& s = TheServer();
  const bool direct = state.range(0) == 1;
  const std::string url = direct ? s.containerURL + file : "http://127.0.0.1:" + std::to_string(s.port) + "/" + file;
  const std::string net = direct ? s.containerNet : "/proc/self/ns/net";
  // The first connection opens the way, once the server listens.
  for (int tries = 0;; tries++) {
    base::Command probe("nsenter", {"--net=" + net, "curl", "-sSf", "-o", "/dev/null", url});
    if (!probe.Run()) break;
    if (tries == 100) return state.SkipWithError("the container's server never answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto _ : state) curlIn(net, url, times);
  state.SetLabel(direct ? "the container's port in its own network" : "published port on the host");
  state.counters["per_request"] = benchmark::Counter(
      times, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (file == "big") state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigFile);
}
void BM_CurlPage(benchmark::State& state) { curlBench(state, "page", 50); }
void BM_CurlLargeFile(benchmark::State& state) { curlBench(state, "big", 1); }

// A folder of drive C: bound into a running container in the gRPC FUSE mode, through the host
// file server and init's FUSE share, beside the same folder read and written on the host.
struct BoundFolder {
  std::unique_ptr<Product> product;
  std::string socket, id, host;  // the container and the folder on the host
  ~BoundFolder() {
    if (product) product->Stop();
  }
};

BoundFolder& TheBoundFolder() {
  static BoundFolder b;
  static bool ready = [] {
    b.product = std::make_unique<Product>(
        "/var/tmp/norvak-bindmount-bench-",
        R"({"SettingsVersion": 42, "wslEnableGrpcfuse": true, "filesharingDirectories": ["C:\\Users\\me"]})");
    if (b.product->Start() < 0 || !b.product->AwaitRunning()) std::abort();
    b.socket = b.product->Socket();
    const std::string root = b.product->Dir() + "/sh-root";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
    for (const char* tool : {"sh", "dd", "sleep", "sync"}) std::filesystem::create_symlink("busybox", root + "/bin/" + tool);
    base::Command tar("tar", {"-C", root, "-cf", b.product->Dir() + "/sh.tar", "."});
    if (tar.Run()) std::abort();
    podman(b.socket, {"import", b.product->Dir() + "/sh.tar", "localhost/sh:latest"});
    b.host = b.product->Drives() + "/c/Users/me/data";
    std::filesystem::create_directories(b.host);
    // A Windows path, as a user's client sends it through the engine's compatible API.
    base::Command create("curl", {"-sSf", "--unix-socket", b.socket, "-H", "Content-Type: application/json", "-d",
                                  R"({"Image":"localhost/sh:latest","Cmd":["sleep","100000"],)"
                                  R"("HostConfig":{"Binds":["C:\\Users\\me\\data:/data"]}})",
                                  "http://localhost/containers/create"});
    auto [created, createErr] = create.Output();
    const size_t at = created.find("\"Id\":\"");
    if (createErr || at == std::string::npos) std::abort();
    b.id = created.substr(at + 6, created.find('"', at + 6) - at - 6);
    base::Command start("curl", {"-sSf", "--unix-socket", b.socket, "-X", "POST",
                                 "http://localhost/containers/" + b.id + "/start"});
    if (start.Run()) std::abort();
    return true;
  }();
  (void)ready;
  return b;
}

// state.range(0): 0 on the host, 1 in the container through the file server; range(1): 0 a
// sequential read of a 1 GiB file written beforehand, 1 a sequential write of one (synced), 2
// no file work: the floor of the command's own start, which in the container is an exec
// through the engine pipe.
void BM_BindMountSequential(benchmark::State& state) {
  BoundFolder& b = TheBoundFolder();
  const bool inside = state.range(0) == 1, write = state.range(1) == 1, none = state.range(1) == 2;
  const std::string dir = inside ? "/data" : b.host;
  const std::string dd = none    ? "true"
                         : write ? "dd if=/dev/zero of=" + dir + "/w bs=1M count=1024 conv=fsync 2>/dev/null"
                                 : "dd if=" + dir + "/r of=/dev/null bs=1M 2>/dev/null";
  auto run = [&](const std::string& script) {
    base::Command c = inside ? base::Command("podman", {"--url", "unix://" + b.socket, "exec", b.id, "sh", "-c", script})
                             : base::Command("sh", {"-c", script});
    if (c.Run()) std::abort();
  };
  if (!std::filesystem::exists(b.host + "/r")) {
    base::Command make("sh", {"-c", "dd if=/dev/urandom of='" + b.host + "/r' bs=1M count=1024 2>/dev/null"});
    if (make.Run()) std::abort();
  }
  for (auto _ : state) {
    // Reads come from the host's page cache on both sides: what is measured is the path.
    if (!write) run(dd);
    if (write) run(dd + " && rm " + dir + "/w");
  }
  state.SetLabel(std::string(inside ? "through the file server" : "on the host") +
                 (none ? ", the command alone" : write ? ", write" : ", read"));
  if (!none) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}

// A support bundle of the running product, gathered as a user runs medicor beside it (the
// engine running, no upload). Goal: 45 s. The label gives the slowest gatherers by the
// bundle's own log; they run four at a time, so their times add up to more than the whole.
struct GatherProduct {
  std::unique_ptr<Product> product;
  ~GatherProduct() {
    if (product) product->Stop();
  }
};

Product& TheGatherProduct() {
  static GatherProduct g;
  static bool ready = [] {
    g.product = std::make_unique<Product>("/var/tmp/norvak-gather-bench-");
    if (g.product->Start() < 0 || !g.product->AwaitRunning()) std::abort();
    return true;
  }();
  (void)ready;
  return *g.product;
}

// Each gatherer's time from the runner's lines "Gathering <name> took <duration>", slowest first.
std::vector<std::pair<base::Duration, std::string>> gathererTimes(const std::string& log) {
  std::vector<std::pair<base::Duration, std::string>> out;
  for (std::string_view line : base::Split(log, "\n")) {
    const size_t at = line.find("Gathering "), took = line.rfind(" took ");
    if (at == std::string_view::npos || took == std::string_view::npos || took < at) continue;
    auto d = base::ParseDuration(base::TrimSpace(line.substr(took + 6)));
    if (d.ok()) out.emplace_back(*d, std::string(line.substr(at + 10, took - at - 10)));
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

void BM_WholeGather(benchmark::State& state) {
  Product& product = TheGatherProduct();
  const std::string bundles = product.Dir() + "/bundles";
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E/20240229120000";
  const std::string bundle = bundles + "/" + id + ".zip";
  std::vector<std::pair<base::Duration, std::string>> times;
  for (auto _ : state) {
    std::string out;
    base::Command gather(NORVAK_MEDICOR_PATH, {"-path", bundles, "gather", "-id", id});
    gather.Env = std::vector<std::string>{"NORVAK_FOLDERS_ROOT=" + product.Root(), "NORVAK_PIPE_DIR=" + product.Dir() + "/pipes",
                                          "NORVAK_WSL_DIR=" + product.Dir() + "/wsl", "NORVAK_DRIVES_DIR=" + product.Drives(),
                                          "HOME=" + product.Root() + "/home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    gather.Stdout = base::Stdio::Capture(&out);
    gather.Stderr = base::Stdio::Capture(&out);
    if (base::Error err = gather.Run()) {
      std::fprintf(stderr, "medicor gather: %s\n%s\n", err.Message().c_str(), out.c_str());
      return state.SkipWithError("the gather failed");
    }
    state.PauseTiming();
    base::Command unzip("unzip", {"-p", bundle, "diagnostics.log"});
    auto [log, unzipErr] = unzip.Output();
    if (unzipErr) return state.SkipWithError("the bundle has no log");
    times = gathererTimes(log);
    std::error_code ec;
    std::filesystem::remove(bundle, ec);
    state.ResumeTiming();
  }
  std::string label;
  for (size_t i = 0; i < times.size() && i < 4; i++) {
    label += base::Sprintf("%s%s %s", i ? ", " : "", times[i].second, base::FormatDuration(times[i].first));
  }
  state.SetLabel(label);
  state.counters["gatherers"] = static_cast<double>(times.size());
  // Every gatherer's share, for the record beside the figure.
  for (const auto& [d, name] : times) std::fprintf(stderr, "  %-48s %s\n", name.c_str(), base::FormatDuration(d).c_str());
}

BENCHMARK(BM_EngineServiceOnHost)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineServiceOnHostOverlay)
    ->Arg(0)
    ->Arg(1)
    ->Apply(MinMedianMax<5>)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistributionBootAlone)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProductColdStartToEngineRunning, this_build, std::string(NORVAK_COREHOST_PATH), std::string())
    ->Apply(MinMedianMax<5>)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kBaselineRegistered = [] {
  const char* baseline = std::getenv("NORVAK_COREHOST_BASELINE");
  if (baseline == nullptr || *baseline == '\0') return false;
  // With NORVAK_VM_IMAGES_BASELINE the older build's VM (its init and engine start) runs too.
  const char* images = std::getenv("NORVAK_VM_IMAGES_BASELINE");
  benchmark::RegisterBenchmark("BM_ProductColdStartToEngineRunning/baseline", BM_ProductColdStartToEngineRunning,
                               std::string(baseline), std::string(images == nullptr ? "" : images))
      ->Apply(MinMedianMax<5>)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();
BENCHMARK(BM_WholeGather)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPage)->Arg(0)->Arg(1)->Apply(MinMedianMax<5>)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlLargeFile)
    ->Arg(0)
    ->Arg(1)
    ->Apply(MinMedianMax<5>)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindMountSequential)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Apply(MinMedianMax<3>)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
