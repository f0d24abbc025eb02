// Published ports of the WSL 2 mode: connections through kindling's port handler, whose
// forwarder listens in the distribution's network namespace and dials each connection in the
// engine's, beside the same work straight to a server on the loopback (the floor). A stream of
// 256 MiB per iteration, new connections each carrying one round trip (conn/s), and iperf3's
// TCP test (Gbit/s).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "osmason/pkg/kindling/porthandler.h"

namespace norvak::bench {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kTotal = 256ull << 20;
constexpr int kConns = 200;

// A TCP socket bound to a port of the system's choice on 127.0.0.1 of the calling thread's
// namespace; the port in *port.
int BoundLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A server on 127.0.0.1 of a network namespace (or of this one): it echoes what each connection
// sends, one read at a time, until the connection ends.
class Server {
 public:
  explicit Server(bool ownNamespace) {
    base::Task("server namespace", [&] {
      if (ownNamespace) {
        if (unshare(CLONE_NEWNET) != 0) return;
        netns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, &ifr);
        close(s);
      }
      fd_ = BoundLoopback(&port_);
      listen(fd_, 512);
    }).Join();
    serve_ = base::Task("server", [this] {
      for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        conns_.Go("conn", [c](const base::Context&) {
          std::vector<char> buf(kChunk);
          for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) {
            if (n < 16 && write(c, buf.data(), n) != n) break;  // echo only the round trips
          }
          close(c);
        });
      }
    });
  }
  ~Server() {
    shutdown(fd_, SHUT_RDWR);
    serve_.Join();
    conns_.Stop();
    close(fd_);
    if (netns_ >= 0) close(netns_);
  }
  int port() const { return port_; }
  int netns() const { return netns_; }

 private:
  int fd_ = -1, netns_ = -1, port_ = 0;
  base::Task serve_;
  base::TaskGroup conns_;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Stream(benchmark::State& state, int port) {
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    int fd = Connect(port);
    for (size_t sent = 0; fd >= 0 && sent < kTotal;) {
      ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (fd < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    shutdown(fd, SHUT_WR);
    char b;
    while (read(fd, &b, 1) > 0) {
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void Conns(benchmark::State& state, int port) {
  for (auto _ : state) {
    for (int i = 0; i < kConns; i++) {
      int fd = Connect(port);
      char b = 'p';
      if (fd < 0 || write(fd, &b, 1) != 1 || read(fd, &b, 1) != 1) {
        state.SkipWithError("round trip failed");
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
    }
  }
  state.counters["conn/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kConns),
                                                benchmark::Counter::kIsRate);
}

// The port handler's forward of a fresh port to a server in its namespace; its out-port.
struct Forward {
  explicit Forward(const Server& server) : Forward(server.netns(), server.port()) {}
  Forward(int netns, int serverPort) {
    auto dialer = osmason::kindling::newNetnsForwarder(netns);
    if (!dialer.ok()) return;
    handler = std::make_unique<osmason::kindling::PortHandler>(*dialer);
    osmason::kindling::PortForward pf;
    pf.Proto = "tcp";
    pf.OutIp = pf.InIp = "127.0.0.1";
    pf.InPort = serverPort;
    if (handler->Forwarder().Expose(base::Context::Background(), pf)) return;
    port = static_cast<int>((*handler->Forwarder().ListExposed(base::Context::Background()))[0].OutPort);
  }
  std::unique_ptr<osmason::kindling::PortHandler> handler;
  int port = 0;
};

void BM_StreamDirect(benchmark::State& state) {
  Server server(false);
  Stream(state, server.port());
}

void BM_StreamPortHandler(benchmark::State& state) {
  Server server(true);
  Forward f(server);
  if (f.port == 0) return state.SkipWithError("needs root for a network namespace");
  Stream(state, f.port);
}

void BM_ConnsDirect(benchmark::State& state) {
  Server server(false);
  Conns(state, server.port());
}

void BM_ConnsPortHandler(benchmark::State& state) {
  Server server(true);
  Forward f(server);
  if (f.port == 0) return state.SkipWithError("needs root for a network namespace");
  Conns(state, f.port);
}

// A free port on 127.0.0.1 of the namespace the calling thread is in.
int FreePort() {
  int port = 0;
  close(BoundLoopback(&port));
  return port;
}

// Whether the process listens on 127.0.0.1:port, read from its own namespace's table: a probe
// connection would count as iperf3's one client.
bool Listening(pid_t pid, int port) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  const std::string local = base::Sprintf("0100007F:%04X", port);
  for (std::string line; std::getline(in, line);) {
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

// One iperf3 TCP test of 2 s against a one-off server on 127.0.0.1:serverPort (inside the
// namespace netns when it is one), the client dialling 127.0.0.1:port here; Gbit/s or 0.
double Iperf(int netns, int serverPort, int port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  std::vector<std::string> serverArgs = {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(serverPort)};
  std::string program = "iperf3";
  if (netns >= 0) {
    serverArgs.insert(serverArgs.begin(), {"--net=/proc/self/fd/3", "iperf3"});
    program = "nsenter";
  }
  base::Command server(ctx, program, serverArgs);
  if (netns >= 0) server.ExtraFiles = {netns};
  server.Stdout = base::Stdio::Null();
  server.Stderr = base::Stdio::Null();
  if (server.Start()) return 0;
  while (!Listening(server.Pid(), serverPort)) {
    if (ctx.IsDone()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  base::Command client(ctx, "iperf3", {"-c", "127.0.0.1", "-p", std::to_string(port), "-J", "-t", "2"});
  auto [out, err] = client.Output();
  server.Wait().IgnoreError();  // ends after its one test, or at the bound
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (err || j.is_discarded() || j.contains("error")) return 0;
  return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
}

void BM_IperfDirect(benchmark::State& state) {
  for (auto _ : state) {
    const int port = FreePort();
    const double gbit = Iperf(-1, port, port);
    if (gbit == 0) return state.SkipWithError("iperf3 failed");
    state.counters["Gbit/s"] = gbit;
  }
}

void BM_IperfPortHandler(benchmark::State& state) {
  Server ns(true);  // only its namespace serves: iperf3 runs there
  int serverPort = 0;
  base::Task("free port", [&] {
    if (setns(ns.netns(), CLONE_NEWNET) == 0) serverPort = FreePort();
  }).Join();
  Forward f(ns.netns(), serverPort);
  if (serverPort == 0 || f.port == 0) return state.SkipWithError("needs root for a network namespace");
  for (auto _ : state) {
    const double gbit = Iperf(ns.netns(), serverPort, f.port);
    if (gbit == 0) return state.SkipWithError("iperf3 failed");
    state.counters["Gbit/s"] = gbit;
  }
}

BENCHMARK(BM_StreamDirect)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamPortHandler)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnsDirect)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnsPortHandler)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IperfDirect)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK(BM_IperfPortHandler)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
