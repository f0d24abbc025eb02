// The backend API's server beside clients that each send half a request head and wait (a
// slow or hostile client): the time of a /ping on a new connection with 2,000 of them held,
// beside the same ping with none (its floor), and the server's memory and threads before the
// crowd, while it is held and once it has gone (NORVAK_HALF_HEADS_HOLD_SECONDS, default 8: less
// than the backend's limit on a head's time, which would close them).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/ipc/server.h"
#include "platform/pipe.h"

namespace norvak::bench {
namespace {

constexpr int kHalfHeads = 2000;

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A /ping on a new connection, to the end of its answer; false when none came within 10 s.
bool Ping(const std::string& path) {
  const int fd = Dial(path);
  if (fd < 0) return false;
  const timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  static const std::string request = "GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return ok && got.rfind("HTTP/1.1 200", 0) == 0;
}

// The process's resident memory in MiB, and its threads.
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}
double Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atof(line.c_str() + 8);
  }
  return 0;
}

// The backend's server of "/ping" with the backend's limits, on a pipe of its own.
struct Backend {
  Backend() {
    BenchEnv::Get();
    const std::string pipe = R"(\\.\pipe\benchHalfHeads)";
    auto l = platform::ListenPipe(pipe);
    if (!l.ok()) return;
    listener = std::move(*l);
    path = *platform::PipeSocketPath(pipe);
    server = ipc::NewServer("bench", "bench");
    server->LogFilter({"/ping"});
    serving = base::Task("bench server", [this] {
      server->Run(ctx, *listener, ipc::ServeLimits{.headTimeout = ipc::kUntrustedHeadTimeout}).IgnoreError();
    });
  }
  ~Backend() {
    cancel();
    serving.Join();
  }
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::unique_ptr<netconn::SocketListener> listener;
  std::unique_ptr<ipc::Server> server;
  std::string path;
  base::Task serving;
};

// Clients that each sent half a head, held until destroyed.
struct HalfHeads {
  HalfHeads(const std::string& path, int n) {
    const std::string half = "GET /ping HTTP/1.1\r\nHost: ipc\r\nX-Half: ";
    for (int i = 0; i < n; i++) {
      const int fd = Dial(path);
      if (fd < 0) continue;
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  ~HalfHeads() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// range(0): half heads held beside the pings (0: the floor).
void BM_PingBesideHalfHeads(benchmark::State& state) {
  Backend backend;
  if (!backend.listener || !Ping(backend.path)) {
    state.SkipWithError("the server did not answer");
    return;
  }
  HalfHeads crowd(backend.path, static_cast<int>(state.range(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // taken in and parked
  for (auto _ : state) {
    if (!Ping(backend.path)) {
      state.SkipWithError("a ping was not answered within 10 s");
      break;
    }
  }
  state.counters["half_heads"] = static_cast<double>(crowd.fds.size());
}
BENCHMARK(BM_PingBesideHalfHeads)->Arg(0)->Arg(kHalfHeads)->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);

// The server's memory and threads before, while 2,000 half heads are held, and 5 s after they
// have gone (the pool's idle workers end after 3 s).
void BM_HalfHeadsMemory(benchmark::State& state) {
  const char* s = std::getenv("NORVAK_HALF_HEADS_HOLD_SECONDS");
  const auto hold = std::chrono::seconds(s != nullptr ? std::atoi(s) : 8);
  for (auto _ : state) {
    Backend backend;
    if (!backend.listener || !Ping(backend.path)) {
      state.SkipWithError("the server did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    state.counters["rss_before_MiB"] = ResidentMiB();
    state.counters["threads_before"] = Threads();
    {
      HalfHeads crowd(backend.path, kHalfHeads);
      std::this_thread::sleep_for(hold);
      state.counters["rss_held_MiB"] = ResidentMiB();
      state.counters["threads_held"] = Threads();
      state.counters["ping_answered_held"] = Ping(backend.path) ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["rss_after_MiB"] = ResidentMiB();
    state.counters["threads_after"] = Threads();
  }
}
BENCHMARK(BM_HalfHeadsMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
