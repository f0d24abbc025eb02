// The engine's start and stop inside the VM, on this machine: from the daemon supervisor's
// start (the start script's launch of the daemon) to the first successful engine ping, and
// from a stop request until the daemon has exited. Beside them, in the same run, the engine
// service alone: started on the same kind of activated socket and pinged every 10 ms, then
// ended with SIGTERM.
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "engineclient/client/client.h"
#include "osmason/pkg/init/pkg/lifecycle-server/server.h"
#include "osmason/pkg/init/pkg/norvakd/norvakd.h"
#include "standins/norvakd/daemon.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Spread(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  MinMedianMax<5>(b);
}

// A fresh folder with a listening socket for the engine; everything goes with it.
struct Scratch {
  fs::path dir;
  std::string sock;
  int fd = -1;
  Scratch() {
    dir = fs::path("/tmp") / ("lc-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    sock = (dir / "raw.sock").string();
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) std::abort();
  }
  ~Scratch() {
    ::close(fd);
    standins::norvakd::RemoveEngineFolder(dir.string()).IgnoreError();
  }
  std::vector<std::string> Args() const {
    return {"--data-root", (dir / "root").string(), "--exec-root", (dir / "run").string()};
  }
};

// The supervisor with the daemon stand-in; `running` receives once the engine answered.
struct Supervised {
  Scratch s;
  base::Channel<int> running{1};
  std::unique_ptr<osmason::init::norvakd::Norvakd> d;
  base::Task task;
  Clock::time_point t0;
  void Start() {
    osmason::init::norvakd::Config cfg;
    auto args = s.Args();
    std::string state = (s.dir / "state").string();
    cfg.command = [args, state](const base::Context&)
        -> base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
      std::vector<std::string> argv = {NORVAKD_PATH};
      argv.insert(argv.end(), args.begin(), args.end());
      return std::make_pair(argv, std::vector<std::string>{"NORVAKD_STATE_DIR=" + state});
    };
    cfg.ready = osmason::init::lifecycle::EnginePing("unix://" + s.sock);
    cfg.post = [this](const std::string& status, const std::string&) {
      if (status == osmason::init::norvakd::kRunning) running.TrySend(1);
    };
    d = std::make_unique<osmason::init::norvakd::Norvakd>(cfg);
    t0 = Clock::now();
    task = base::Task("norvakd", [this] { d->Run(base::Context::Background(), nullptr, nullptr, {s.fd}); });
    running.Recv();
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_SupervisorStartToFirstPing(benchmark::State& state) {
  for (auto _ : state) {
    Supervised sup;
    sup.Start();
    state.SetIterationTime(Seconds(Clock::now() - sup.t0));
    sup.d->Stop();
    sup.task.Join();
  }
}
BENCHMARK(BM_SupervisorStartToFirstPing)->Apply(Spread);

void BM_SupervisorStop(benchmark::State& state) {
  for (auto _ : state) {
    Supervised sup;
    sup.Start();
    auto t = Clock::now();
    sup.d->Stop();
    state.SetIterationTime(Seconds(Clock::now() - t));
    sup.task.Join();
  }
}
BENCHMARK(BM_SupervisorStop)->Apply(Spread);

// The engine service alone, pinged every 10 ms: the floor of the start.
struct Bare {
  Scratch s;
  std::unique_ptr<base::Command> cmd;
  Clock::time_point t0;
  void Start() {
    std::string conf = (s.dir / "containers.conf").string();
    std::ofstream(conf) << "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n"
                           "[network]\nnetwork_backend = \"cni\"\n";
    t0 = Clock::now();
    cmd = std::make_unique<base::Command>("podman", std::vector<std::string>{"--root", (s.dir / "root").string(), "--runroot",
                                                                            (s.dir / "run").string(), "system", "service",
                                                                            "--time=0"});
    auto env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "CONTAINERS_CONF=" + conf};
    cmd->Env = env;
    cmd->ExtraFiles = {s.fd};
    cmd->ListenFds = true;
    if (cmd->Start()) std::abort();
    auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost("unix://" + s.sock)});
    while (true) {
      auto [ping, err] = (*client)->Ping(base::Context::Background());
      if (!err) break;
      ::usleep(10 * 1000);
    }
  }
};

void BM_EngineServiceStartToFirstPing(benchmark::State& state) {
  for (auto _ : state) {
    Bare b;
    b.Start();
    state.SetIterationTime(Seconds(Clock::now() - b.t0));
    ::kill(b.cmd->Pid(), SIGTERM);
    b.cmd->Wait().IgnoreError();
  }
}
BENCHMARK(BM_EngineServiceStartToFirstPing)->Apply(Spread);

void BM_EngineServiceStop(benchmark::State& state) {
  for (auto _ : state) {
    Bare b;
    b.Start();
    auto t = Clock::now();
    ::kill(b.cmd->Pid(), SIGTERM);
    b.cmd->Wait().IgnoreError();
    state.SetIterationTime(Seconds(Clock::now() - t));
  }
}
BENCHMARK(BM_EngineServiceStop)->Apply(Spread);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
