// The VM's traffic through the virtual network beside the user-space network peers on the same path
// (a network namespace behind the forwarder, out through host sockets, over a veth pair to "inet"):
// iperf3 TCP throughput at MTU 1500, the rate of many short TCP connections, and UDP datagrams per
// second; the TCP run also through init's own TAP link task, and to the host's loopback through the
// Ethernet pipe as corehost serves it. Needs root (namespaces and tap
// devices).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "osmason/pkg/init/tap/tap.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/conn.h"

namespace norvak::bench {
void RemoveLab();
namespace {

namespace un = corehost::usernet;
using un::testing::Run;
using un::testing::RunIn;

// One "VM" namespace behind a forwarder, and the same "inet" for all of them.
struct Path {
  std::string ns;
  std::string inet, inetAddr;
};

// Our network: a lab with a leased address.
struct Ours {
  std::unique_ptr<un::Network> network = un::Network::New([] { return un::settings{"", "192.168.65.0/24", false}; });
  std::unique_ptr<un::testing::Lab> lab = std::make_unique<un::testing::Lab>(*network);
  Ours() {
    bool ok = false;
    lab->DHCP(&ok);
  }
  ~Ours() {
    lab.reset();
    network.reset();
  }
};

// A namespace served by pasta or slirp4netns.
struct Peer {
  std::string ns;
  std::unique_ptr<base::Command> cmd;
  explicit Peer(const std::string& kind) {
    static int n = 0;
    ns = base::Sprintf("nvp%d%d", getpid() % 100000, n++);
    Run({"ip", "netns", "add", ns});
    Run({"ip", "-n", ns, "link", "set", "lo", "up"});
    if (kind == "pasta") {
      Run({"pasta", "--runas", "0:0", "--config-net", "--quiet", "--mtu", "1500", "--netns", "/run/netns/" + ns});
    } else {
      cmd = std::make_unique<base::Command>(
          "slirp4netns", std::vector<std::string>{"--configure", "--mtu=1500", "--netns-type=path", "/run/netns/" + ns, "tap0"});
      cmd->Stdout = base::Stdio::Null();
      cmd->Stderr = base::Stdio::Null();
      cmd->Start().IgnoreError();
      for (int i = 0; i < 100; i++) {
        if (RunIn(ns, {"ip", "-4", "addr", "show", "tap0"}).find("inet ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Peer() {
    if (cmd) {
      kill(cmd->Pid(), SIGTERM);
      cmd->Wait().IgnoreError();
    }
    // pasta ends by itself once its namespace is gone.
    Run({"ip", "netns", "del", ns});
  }
};

// A namespace whose eth0 is init's TAP link task, on a link of the same network: a socket pair
// handed to the link, the VM's dial of a Unix socket that the network serves as corehost serves
// its Ethernet pipe, or of the in-process listener of the forwarded service.
struct TapTask {
  enum class Via { Pair, Pipe, InProcess };
  using Dial = std::function<base::Result<std::unique_ptr<netconn::Conn>>()>;
  std::string ns, pipe;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<netconn::Listener> listener;
  std::shared_ptr<::norvak::socketforward::VirtualListeners> vl;
  std::unique_ptr<base::Task> link, run;
  std::unique_ptr<un::testing::ForwarderLink> fwd;
  std::shared_ptr<std::atomic<bool>> forwardedEnded = std::make_shared<std::atomic<bool>>(false);
  TapTask(un::Network& network, Via via) {
    static int n = 0;
    ns = base::Sprintf("nvt%d%d", getpid() % 100000, n++);
    Run({"ip", "netns", "add", ns});
    Run({"ip", "-n", ns, "link", "set", "lo", "up"});
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    Dial dialVM;
    auto fdConn = [](int fd) -> base::Result<std::unique_ptr<netconn::Conn>> {
      if (fd < 0) return base::Errno(errno);
      return std::unique_ptr<netconn::Conn>(
          std::make_unique<netconn::FdConn>(fd, netconn::Addr{"unix", "vm"}, netconn::Addr{"unix", "host"}));
    };
    if (via == Via::Pipe) {
      pipe = base::Sprintf("/tmp/%s.sock", ns);
      auto l = platform::ListenUnix(pipe, 0600, nullptr);
      if (!l.ok()) return;
      listener = std::shared_ptr<netconn::SocketListener>(std::move(*l));
      dialVM = [this, fdConn] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, pipe.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          fd = -1;
        }
        return fdConn(fd);
      };
    } else if (via == Via::InProcess) {
      // The forwarded service as corehost serves it: the VM's channel crosses the forwarder's two
      // multiplexers, and the host's hands it to the in-process listener "usernet", whose link
      // the network's event task reads.
      vl = ::norvak::socketforward::NewVirtualListeners();
      auto l = vl->Listen("usernet", un::kForwardedLinkBuffer);
      if (!l.ok()) return;
      fwd = std::make_unique<un::testing::ForwarderLink>(vl);
      if (!fwd->host) return;
      network.StartTunnelryForwarded(ctx, *l, vl, [ended = forwardedEnded](base::Error) { ended->store(true); });
      dialVM = [this] { return fwd->Dial("usernet"); };
    } else {
      int sp[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp);
      auto host = std::make_shared<netconn::FdConn>(sp[0], netconn::Addr{"unix", "host"}, netconn::Addr{"unix", "vm"});
      link = std::make_unique<base::Task>("link", [this, &network, host] {
        network.HandleLink(ctx, host, "quarlen", nullptr).IgnoreError();  // ends with the benchmark
      });
      dialVM = [fdConn, vm = sp[1]] { return fdConn(vm); };
    }
    if (listener) {
      link = std::make_unique<base::Task>("served link", [this, &network] {
        network.ServeTunnelry(ctx, *listener, nullptr).IgnoreError();  // ends with the benchmark
      });
    }
    std::atomic<bool> ready{false};
    run = std::make_unique<base::Task>("tap task", [this, dialVM, &ready] {
      int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0 || setns(target, CLONE_NEWNET) != 0) return;
      close(target);
      osmason::init::tap::TapVsock t;
      t.dialUsernet = [dialVM](const base::Context&) { return dialVM(); };
      t.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string("192.168.65.0/24")); };
      t.ipv6Supported = false;
      t.eth0Ready = [&ready] { ready = true; };
      auto init = osmason::init::tap::startTapVsock(ctx, t);
      if (init.run) init.run(ctx).IgnoreError();  // ends with the benchmark
    });
    for (int i = 0; i < 200 && !ready; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TapTask() {
    cancel();
    run.reset();
    link.reset();
    if (fwd) {
      // The link server ends with the context; the multiplexers go once it has.
      for (int i = 0; i < 500 && !forwardedEnded->load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fwd.reset();
    }
    if (listener) listener->Close().IgnoreError();
    if (!pipe.empty()) unlink(pipe.c_str());
    Run({"ip", "netns", "del", ns});
  }
};

// The lab's "inet" namespace serves all three paths; the peers reach it through the host's route.
struct World {
  Ours ours;
  std::unique_ptr<TapTask> tap, pipeTap, inProcessTap;  // made on first use; gone before the network
  std::string inet() const { return ours.lab->inet; }
  std::string inetAddr() const { return ours.lab->inetAddr; }
};

// Made on first use, removed by main once the benchmarks ran.
std::unique_ptr<World>& WorldHolder() {
  static std::unique_ptr<World> w;
  return w;
}
World& TheWorld() {
  if (!WorldHolder()) WorldHolder() = std::make_unique<World>();
  return *WorldHolder();
}

std::optional<nlohmann::json> Iperf(const std::string& vmns, const std::vector<std::string>& extra) {
  auto& w = TheWorld();
  static int port = 15201 + getpid() % 1000;
  int p = port++;
  base::Command server("ip", {"netns", "exec", w.inet(), "iperf3", "-s", "-1", "-p", std::to_string(p)});
  server.Stdout = base::Stdio::Null();
  server.Stderr = base::Stdio::Null();
  if (server.Start()) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> argv = {"iperf3", "-c", w.inetAddr(), "-p", std::to_string(p), "-J", "-t", "3"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto out = RunIn(vmns, argv);
  server.Wait().IgnoreError();
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || j.contains("error")) return std::nullopt;
  return j;
}

std::string NamespaceOf(const std::string& kind, std::unique_ptr<Peer>& peer) {
  if (kind == "ours") return TheWorld().ours.lab->vm;
  if (kind == "tap-task") {
    auto& w = TheWorld();
    if (!w.tap) w.tap = std::make_unique<TapTask>(*w.ours.network, TapTask::Via::Pair);
    return w.tap->ns;
  }
  if (kind == "pipe") {
    auto& w = TheWorld();
    if (!w.pipeTap) w.pipeTap = std::make_unique<TapTask>(*w.ours.network, TapTask::Via::Pipe);
    return w.pipeTap->ns;
  }
  if (kind == "in-process") {
    auto& w = TheWorld();
    if (!w.inProcessTap) w.inProcessTap = std::make_unique<TapTask>(*w.ours.network, TapTask::Via::InProcess);
    return w.inProcessTap->ns;
  }
  peer = std::make_unique<Peer>(kind);
  return peer->ns;
}

// Out of the VM, or with intoVM into it (the server in "inet" sends: the stack takes what host
// sockets read and cuts it into segments).
void TCPThroughput(benchmark::State& state, const std::string& kind, bool intoVM) {
  if (!un::testing::LabAvailable()) return state.SkipWithError("needs root and /dev/net/tun");
  std::unique_ptr<Peer> peer;
  std::string ns = NamespaceOf(kind, peer);
  for (auto _ : state) {
    auto j = Iperf(ns, intoVM ? std::vector<std::string>{"-R"} : std::vector<std::string>{});
    if (!j) return state.SkipWithError("iperf3 failed");
    state.counters["Gbit/s"] = (*j)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  }
}

// A container's traffic to a server on the host's loopback: through our network's host address,
// or through the address pasta maps to the host (its namespace's gateway).
void TCPToHost(benchmark::State& state, const std::string& kind) {
  if (!un::testing::LabAvailable()) return state.SkipWithError("needs root and /dev/net/tun");
  std::unique_ptr<Peer> peer;
  std::string ns = NamespaceOf(kind, peer);
  std::string target = "192.168.65.254";
  if (kind == "pasta") {
    std::string route = RunIn(ns, {"ip", "-4", "route", "show", "default"});
    auto via = route.find("via ");
    if (via == std::string::npos) return state.SkipWithError("pasta's namespace has no gateway");
    target = route.substr(via + 4, route.find(' ', via + 4) - via - 4);
  }
  static int port = 16201 + getpid() % 1000;
  for (auto _ : state) {
    int p = port++;
    base::Command server("iperf3", {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(p)});
    server.Stdout = base::Stdio::Null();
    server.Stderr = base::Stdio::Null();
    if (server.Start()) return state.SkipWithError("iperf3 server");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto out = RunIn(ns, {"iperf3", "-c", target, "-p", std::to_string(p), "-J", "-t", "3"});
    server.Wait().IgnoreError();
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || j.contains("error")) return state.SkipWithError("iperf3 failed");
    state.counters["Gbit/s"] = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  }
}

void UDPDatagrams(benchmark::State& state, const std::string& kind) {
  if (!un::testing::LabAvailable()) return state.SkipWithError("needs root and /dev/net/tun");
  std::unique_ptr<Peer> peer;
  std::string ns = NamespaceOf(kind, peer);
  for (auto _ : state) {
    auto j = Iperf(ns, {"-u", "-b", "0", "-l", "1400"});
    if (!j) return state.SkipWithError("iperf3 failed");
    const auto& sum = (*j)["end"]["sum"];
    double received = sum["packets"].get<double>() - sum["lost_packets"].get<double>();
    state.counters["datagrams/s"] = received / sum["seconds"].get<double>();
  }
}

// Many short connections from the VM's namespace to a server in "inet" that accepts and closes,
// `conns` a run, one after the other.
void ConnectionRate(benchmark::State& state, const std::string& kind, int conns) {
  if (!un::testing::LabAvailable()) return state.SkipWithError("needs root and /dev/net/tun");
  std::unique_ptr<Peer> peer;
  std::string ns = NamespaceOf(kind, peer);
  auto& w = TheWorld();
  auto inNS = [](const std::string& name, auto fn) {
    std::thread t([&] {
      int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (target >= 0 && unshare(CLONE_FS) == 0 && setns(target, CLONE_NEWNET) == 0) fn();
      if (target >= 0) close(target);
    });
    t.join();
  };
  int lfd = -1;
  uint16_t port = 0;
  inNS(w.inet(), [&] {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, w.inetAddr().c_str(), &a.sin_addr);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1024);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  });
  std::thread acceptor([lfd] {
    for (;;) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      close(c);
    }
  });
  const int kConns = conns;
  for (auto _ : state) {
    int done = 0;
    auto start = std::chrono::steady_clock::now();
    inNS(ns, [&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, w.inetAddr().c_str(), &a.sin_addr);
      for (int i = 0; i < kConns; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A connection whose end never comes fails the run instead of hanging it.
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          char b;
          // The server closes at once: wait for its end so that the connection really ran.
          if (read(fd, &b, 1) == 0) done++;
        }
        close(fd);
      }
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["conns/s"] = done / secs;
    if (done != kConns) state.SkipWithError("connections failed");
  }
  shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  close(lfd);
}

BENCHMARK_CAPTURE(TCPThroughput, ours, std::string("ours"), false)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPThroughput, tap_task, std::string("tap-task"), false)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPThroughput, pasta, std::string("pasta"), false)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPThroughput, slirp4netns, std::string("slirp4netns"), false)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPThroughput, ours_into_vm, std::string("ours"), true)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPThroughput, pasta_into_vm, std::string("pasta"), true)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPToHost, pipe, std::string("pipe"))->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPToHost, in_process, std::string("in-process"))->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(TCPToHost, pasta, std::string("pasta"))->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ConnectionRate, ours, std::string("ours"), 500)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ConnectionRate, pasta, std::string("pasta"), 500)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
// Sustained: each set-up also pays for what the earlier connections left behind (the gateway's
// side of each stays in TIME_WAIT for two minutes).
BENCHMARK_CAPTURE(ConnectionRate, ours_sustained, std::string("ours"), 4000)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ConnectionRate, pasta_sustained, std::string("pasta"), 4000)->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(UDPDatagrams, ours, std::string("ours"))->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(UDPDatagrams, pasta, std::string("pasta"))->Iterations(1)->Apply(MinMedianMax<3>)->Unit(benchmark::kSecond);

}  // namespace

void RemoveLab() { WorldHolder().reset(); }
}  // namespace norvak::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The namespaces and the veth pair of the lab go with it.
  norvak::bench::RemoveLab();
  return 0;
}
