// One forwarded stream end to end, beside two socat relays in a chain doing the same hops:
// a client writes into the socket published inside the VM, the VM's session carries it
// over the link (the Hyper-V socket stand-in) to the host's session, which writes it to
// the host's sink socket. The chain: client -> socat -> socat -> sink. Reported: the
// throughput and the CPU time of the whole path (this process and the relays) per GiB, for
// the client's stream up and for the sink's stream down to the client: each relay carries the
// two with different directions of its copy. The VM's session runs in this process or, as in the
// product, in a process of its own (this program started again with --vm-session), whose CPU
// time then counts too.
//
// Beside it, a new connection through the forwarder (open, one request, its answer, close)
// against the same exchange on a direct Unix socket: a VM client of a published socket, a
// VM dial of a host service served in-process on the event loop (as init reaches the
// backend), and a host dial of a VM socket.
//
// Beside those, a stream between two sockets relayed as the backend relays a VM's connection to
// its private socket: on a thread of its own, or parked on the event loop, against no relay.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "base/loop.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::bench {
namespace {

namespace sf = socketforward;

constexpr size_t kChunk = 256 * 1024;

double CPUSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

int ListenAt(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = UnixAddr(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  return fd;
}

// Connects once the path accepts (the far end creates it when it is ready).
int DialWhenReady(const std::string& path) {
  auto a = UnixAddr(path);
  for (int tries = 0; tries < 20000; tries++) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return c;
    ::close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::abort();
}

// Reads and drops everything of each accepted connection, then closes it. With down, it
// first writes that many bytes to the connection and half-closes it: the stream then flows
// from the host to the VM's client.
struct Sink {
  explicit Sink(const std::string& path, size_t down = 0) : fd(ListenAt(path)) {
    task = base::Task("sink", [this, down] {
      std::vector<char> buf(kChunk, 'y');
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        for (size_t sent = 0; sent < down;) {
          ssize_t w = ::write(c, buf.data(), std::min(buf.size(), down - sent));
          if (w <= 0) break;
          sent += static_cast<size_t>(w);
        }
        if (down > 0) ::shutdown(c, SHUT_WR);
        while (::read(c, buf.data(), buf.size()) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    task.Join();
    ::close(fd);
  }
  int fd;
  base::Task task;
};

// Writes `bytes` into a fresh connection to `path`, half-closes and waits for the end; or,
// with down, half-closes at once and reads `bytes` (what the sink writes) to the end.
void Push(const std::string& path, size_t bytes, const std::vector<char>& src, bool down = false) {
  int c = DialWhenReady(path);
  for (size_t sent = 0; !down && sent < bytes;) {
    ssize_t w = ::write(c, src.data(), std::min(src.size(), bytes - sent));
    if (w <= 0) std::abort();
    sent += static_cast<size_t>(w);
  }
  ::shutdown(c, SHUT_WR);
  std::vector<char> b(down ? kChunk : 64);
  size_t got = 0;
  for (ssize_t r; (r = ::read(c, b.data(), b.size())) > 0;) got += static_cast<size_t>(r);
  if (down && got != bytes) std::abort();
  ::close(c);
}

void Report(benchmark::State& state, size_t bytes, double cpu) {
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["cpu_s_per_GiB"] = cpu / (total / (1 << 30));
}

// The slowest single call of fn, in unit, as a counter: a stream that stalls shows there even
// where the mean hides it.
template <typename Unit>
struct Slowest {
  Slowest(benchmark::State& state, const char* name) : state(state), name(name) {}
  ~Slowest() { state.counters[name] = static_cast<double>(max.count()); }
  template <typename Fn>
  void Time(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    max = std::max(max, std::chrono::duration_cast<Unit>(std::chrono::steady_clock::now() - start));
  }
  benchmark::State& state;
  const char* name;
  Unit max{};
};

sf::GlobalOpts VMSessionOpts() {
  sf::GlobalOpts vm;
  vm.Addr = "connect://2/1999";
  vm.PeerType = sf::PeerType::Engine;
  return vm;
}

// The processor time a running process has had so far, in seconds.
double CPUSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Past the command's name, which may hold blanks: state is the third field, utime the 14th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The host session in this process and the VM's in this one or its own, linked by the Hyper-V
// socket stand-in. Third argument: 1 for one process, 2 for two.
void Forwarded(benchmark::State& state) {
  const bool apart = state.range(2) == 2;
  // Each layout in a folder of its own: a socket the other left behind refuses its dials.
  const std::string root = BenchEnv::Get().Root() + (apart ? "/fwd2" : "/fwd");
  std::filesystem::create_directories(root + "/vm");
  ::setenv("NORVAK_VM_DIR", (root + "/vm").c_str(), 1);
  const size_t bytes = static_cast<size_t>(state.range(0));
  const bool down = state.range(1) != 0;
  Sink sink(root + "/sink.sock", down ? bytes : 0);
  auto l = socket::Listen("vsock", "1999");
  if (!l.ok()) std::abort();
  sf::GlobalOpts host;
  host.Listener = std::move(*l);
  host.Addr = "listener://";
  host.HostSockets = sf::HostSockets{{"svc", {root + "/guest.sock", "unix://" + root + "/sink.sock", false, false}}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto host_session = sf::SocketForward::New(host);
  base::Task host_run("host session", [&, ctx = ctx] { host_session->Run(ctx).IgnoreError(); });
  std::shared_ptr<sf::SocketForward> vm_session;
  base::Task vm_run;
  std::optional<base::Command> vm_process;
  if (apart) {
    vm_process.emplace("/proc/self/exe", std::vector<std::string>{"--vm-session"});
    if (vm_process->Start()) std::abort();
  } else {
    vm_session = sf::SocketForward::New(VMSessionOpts());
    vm_run = base::Task("vm session", [&, ctx = ctx] { vm_session->Run(ctx).IgnoreError(); });
  }
  std::vector<char> src(kChunk, 'x');
  Push(root + "/guest.sock", down ? bytes : 1 << 20, src, down);  // the path is up and warm
  const auto cpu = [&] { return CPUSeconds(RUSAGE_SELF) + (apart ? CPUSecondsOf(vm_process->Pid()) : 0); };
  const double before = cpu();
  {
    Slowest<std::chrono::milliseconds> slowest(state, "max_stream_ms");
    for (auto _ : state) slowest.Time([&] { Push(root + "/guest.sock", bytes, src, down); });
  }
  Report(state, bytes, cpu() - before);
  if (apart) {
    vm_process->Signal(SIGTERM).IgnoreError();
    vm_process->Wait().IgnoreError();
  }
  cancel();
}

// client -> socat -> socat -> sink; each socat serves one connection and ends, so that
// its CPU time is counted once it has been waited for. Each copies through 256 KiB (`-b`): with
// its default 8 KiB a relay makes a system call per 8 KiB and is the weaker floor.
void SocatChain(benchmark::State& state) {
  const std::string root = BenchEnv::Get().Root() + "/socat";
  std::filesystem::create_directories(root);
  const size_t bytes = static_cast<size_t>(state.range(0));
  const bool down = state.range(1) != 0;
  Sink sink(root + "/sink.sock", down ? bytes : 0);
  std::vector<char> src(kChunk, 'x');
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base::Command far("socat", {"-b", "262144", "UNIX-LISTEN:" + root + "/mid.sock", "UNIX-CONNECT:" + root + "/sink.sock"});
    base::Command near("socat", {"-b", "262144", "UNIX-LISTEN:" + root + "/guest.sock", "UNIX-CONNECT:" + root + "/mid.sock"});
    if (far.Start() || near.Start()) std::abort();
    for (const char* name : {"/mid.sock", "/guest.sock"}) {
      while (!std::filesystem::exists(root + name)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double self = CPUSeconds(RUSAGE_SELF), children = CPUSeconds(RUSAGE_CHILDREN);
    state.ResumeTiming();
    Push(root + "/guest.sock", bytes, src, down);
    state.PauseTiming();
    near.Wait().IgnoreError();
    far.Wait().IgnoreError();
    cpu += CPUSeconds(RUSAGE_SELF) - self + CPUSeconds(RUSAGE_CHILDREN) - children;
    std::filesystem::remove(root + "/guest.sock");
    std::filesystem::remove(root + "/mid.sock");
    state.ResumeTiming();
  }
  Report(state, bytes, cpu);
}

constexpr size_t kRequest = 64;

// Reads kRequest bytes of each accepted connection, answers them and closes it.
struct Answerer {
  explicit Answerer(const std::string& path) : fd(ListenAt(path)) {
    task = base::Task("answerer", [this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[kRequest];
        size_t got = 0;
        for (ssize_t n = 1; got < kRequest && n > 0; got += static_cast<size_t>(std::max<ssize_t>(n, 0))) {
          n = ::read(c, buf + got, kRequest - got);
        }
        if (got == kRequest && ::write(c, buf, kRequest) != static_cast<ssize_t>(kRequest)) std::abort();
        ::close(c);
      }
    });
  }
  ~Answerer() {
    ::shutdown(fd, SHUT_RDWR);
    task.Join();
    ::close(fd);
  }
  int fd;
  base::Task task;
};

// The request and its whole answer over a connection just made.
void Exchange(netconn::Conn& c) {
  char buf[kRequest] = {};
  if (!c.Write(buf, kRequest).ok()) std::abort();
  for (size_t got = 0; got < kRequest;) {
    auto n = c.Read(buf + got, kRequest - got);
    if (!n.ok()) std::abort();
    got += *n;
  }
  c.Close().IgnoreError();
}

// The host and VM sessions of this process, the host offering "svc" (the host socket
// `host_path`, or, when empty, a virtual listener only) and the VM publishing it at
// `guest_path`.
struct Link {
  Link(const std::string& root, const std::string& guest_path, const std::string& host_path, bool vm_serves_dials) {
    std::filesystem::create_directories(root + "/vm");
    ::setenv("NORVAK_VM_DIR", (root + "/vm").c_str(), 1);
    auto l = socket::Listen("vsock", "1999");
    if (!l.ok()) std::abort();
    sf::GlobalOpts host;
    host.Listener = std::move(*l);
    host.Addr = "listener://";
    host.HostSockets = sf::HostSockets{{"svc", {guest_path, host_path.empty() ? "" : "unix://" + host_path, false, false}}};
    sf::GlobalOpts vm;
    vm.Addr = "connect://2/1999";
    vm.PeerType = sf::PeerType::Engine;
    host_session = sf::SocketForward::New(host);
    vm_session = sf::SocketForward::New(vm);
    runs.emplace_back("host session", [this] { host_session->Run(ctx).IgnoreError(); });
    runs.emplace_back("vm session", [this] { vm_session->Run(ctx).IgnoreError(); });
    if (vm_serves_dials) runs.emplace_back("vm dials", [this] { vm_session->RunForwardingDials(ctx).IgnoreError(); });
  }
  ~Link() {
    cancel();
    for (auto& t : runs) t.Join();
    ::unsetenv("NORVAK_VM_DIR");
  }
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::shared_ptr<sf::SocketForward> host_session, vm_session;
  std::vector<base::Task> runs;
};

// A virtual listener served as the backend serves a forwarded service: accepted on the event
// loop, answered on its worker.
struct VirtualAnswerer {
  explicit VirtualAnswerer(const std::string& name) {
    auto made = sf::Listen(name);
    if (!made.ok()) std::abort();
    l = *made;
    watch = base::EventLoop::Process().WatchFd("bench virtual accept", l->ReadyFd(), base::kLoopReadable,
                                               [this](uint32_t) {
                                                 while (auto c = l->TryAccept()) {
                                                   if (!c->ok()) return;
                                                   std::shared_ptr<netconn::Conn> conn = std::move(**c);
                                                   base::EventLoop::ThenOnThisWorker("bench answer", [conn] {
                                                     char buf[kRequest];
                                                     for (size_t got = 0; got < kRequest;) {
                                                       auto n = conn->Read(buf + got, kRequest - got);
                                                       if (!n.ok()) return;
                                                       got += *n;
                                                     }
                                                     conn->Write(buf, kRequest).IgnoreError();
                                                     conn->Close().IgnoreError();
                                                   });
                                                 }
                                               });
  }
  ~VirtualAnswerer() {
    watch.Reset();
    l->Close().IgnoreError();
  }
  std::shared_ptr<sf::listener> l;
  base::LoopRegistration watch;
};

std::unique_ptr<netconn::Conn> DialUnixOrDie(const std::string& path) {
  auto c = socket::DialUnix("unix://" + path);
  if (!c.ok()) std::abort();
  return std::move(*c);
}

// The floor: the same exchange on a fresh connection to the server's own socket.
void NewConnDirect(benchmark::State& state) {
  const std::string root = BenchEnv::Get().Root() + "/new-direct";
  std::filesystem::create_directories(root);
  Answerer server(root + "/answer.sock");
  Slowest<std::chrono::microseconds> slowest(state, "max_conn_us");
  for (auto _ : state) slowest.Time([&] { Exchange(*DialUnixOrDie(root + "/answer.sock")); });
}

// A VM client of the socket published for a host socket.
void NewConnPublished(benchmark::State& state) {
  const std::string root = BenchEnv::Get().Root() + "/new-published";
  std::filesystem::create_directories(root);
  Answerer server(root + "/answer.sock");
  Link link(root, root + "/guest.sock", root + "/answer.sock", false);
  ::close(DialWhenReady(root + "/guest.sock"));  // published
  Exchange(*DialUnixOrDie(root + "/guest.sock"));
  Slowest<std::chrono::microseconds> slowest(state, "max_conn_us");
  for (auto _ : state) slowest.Time([&] { Exchange(*DialUnixOrDie(root + "/guest.sock")); });
}

// A dial in the VM's process of a service the host serves in-process, through the process's
// queue of dials (as init reaches the backend).
void NewConnVMDial(benchmark::State& state) {
  const std::string root = BenchEnv::Get().Root() + "/new-vmdial";
  VirtualAnswerer server("svc");
  Link link(root, "", "", true);
  auto dial = [] {
    auto c = sf::DialRemote(base::Context::Background(), "svc");
    if (!c.ok()) std::abort();
    Exchange(**c);
  };
  dial();
  Slowest<std::chrono::microseconds> slowest(state, "max_conn_us");
  for (auto _ : state) slowest.Time(dial);
}

// A dial on the host of a socket in the VM (as the backend reaches a VM service).
void NewConnHostDial(benchmark::State& state) {
  const std::string root = BenchEnv::Get().Root() + "/new-hostdial";
  std::filesystem::create_directories(root);
  Answerer server(root + "/answer.sock");
  Link link(root, "", "", false);
  auto dial = [&] {
    auto c = link.host_session->DialRemote(base::Context::Background(), root + "/answer.sock");
    if (!c.ok()) std::abort();
    Exchange(**c);
  };
  dial();
  Slowest<std::chrono::microseconds> slowest(state, "max_conn_us");
  for (auto _ : state) slowest.Time(dial);
}

// A stream between two sockets: client <-> relay <-> server, each end a Unix socket pair. Mode 0
// is the floor (the client's socket pair is the server's, no relay), 1 the relay on a thread of
// its own (ProxyStream), 2 the relay parked on the event loop between bursts (ProxyStreams).
struct RelayedPair {
  explicit RelayedPair(int mode) {
    auto left = netconn::NewSocketPair({"unix", "client"}, {"unix", "near"});
    if (!left.ok()) std::abort();
    client = std::move(left->first);
    if (mode == 0) {
      server = std::move(left->second);
      return;
    }
    auto right = netconn::NewSocketPair({"unix", "far"}, {"unix", "server"});
    if (!right.ok()) std::abort();
    server = std::move(right->second);
    std::shared_ptr<netconn::Conn> near = std::move(left->second), far = std::move(right->first);
    if (mode == 1) {
      blocking = base::Task("relay bench", [near, far] { sf::ProxyStream(base::Context::Background(), *near, *far); });
    } else {
      parked.Start(base::Context::Background(), near, far);
    }
  }
  // Ends the stream both ways and waits for the relay.
  ~RelayedPair() {
    client->Close().IgnoreError();
    server->Close().IgnoreError();
    if (blocking.Joinable()) blocking.Join();
    parked.Wait();
  }
  std::unique_ptr<netconn::FdConn> client, server;
  base::Task blocking;
  sf::ProxyStreams parked;
};

void SocketRelayStream(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<char> src(kChunk, 'x');
  const double before = CPUSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    RelayedPair p(static_cast<int>(state.range(1)));
    base::Task writer("bench writer", [&] {
      for (size_t sent = 0; sent < bytes; sent += src.size()) {
        if (!p.client->Write(src.data(), std::min(src.size(), bytes - sent)).ok()) std::abort();
      }
      p.client->CloseWrite().IgnoreError();
    });
    std::vector<char> buf(kChunk);
    size_t got = 0;
    for (;;) {
      auto n = p.server->Read(buf.data(), buf.size());
      if (!n.ok()) break;
      got += *n;
    }
    writer.Join();
    if (got != bytes) std::abort();
  }
  Report(state, bytes, CPUSeconds(RUSAGE_SELF) - before);
}

// One small request and its echo on an established stream: what a wake of the relay costs.
void SocketRelayRoundTrip(benchmark::State& state) {
  RelayedPair p(static_cast<int>(state.range(0)));
  base::Task echo("bench echo", [&] {
    char buf[kRequest];
    for (;;) {
      auto n = p.server->Read(buf, sizeof buf);
      if (!n.ok() || !p.server->Write(buf, *n).ok()) return;
    }
  });
  char buf[kRequest] = {};
  for (auto _ : state) {
    if (!p.client->Write(buf, kRequest).ok()) std::abort();
    for (size_t got = 0; got < kRequest;) {
      auto n = p.client->Read(buf + got, kRequest - got);
      if (!n.ok()) std::abort();
      got += *n;
    }
  }
  p.client->CloseWrite().IgnoreError();
  echo.Join();
}

void NewConnArgs(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
}

BENCHMARK(NewConnDirect)->Apply(NewConnArgs);
BENCHMARK(NewConnPublished)->Apply(NewConnArgs);
BENCHMARK(NewConnVMDial)->Apply(NewConnArgs);
BENCHMARK(NewConnHostDial)->Apply(NewConnArgs);

// Second argument: 0 for the client's stream to the host (up), 1 for the host's to the client
// (down); each way is carried by a different direction of the two relays. Third: the processes
// the two sessions run in.
BENCHMARK(Forwarded)->ArgsProduct({{256 << 20}, {0, 1}, {1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SocatChain)->ArgsProduct({{256 << 20}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
// Second argument, and the round trip's only: 0 no relay (the floor), 1 ProxyStream, 2 ProxyStreams.
BENCHMARK(SocketRelayStream)
    ->ArgsProduct({{256 << 20}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(MinMedianMax<5>);
BENCHMARK(SocketRelayRoundTrip)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);

}  // namespace

// The VM's session as a process of its own, started by Forwarded: it runs until its parent
// ends it, or ends itself.
int RunVMSession() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto session = socketforward::SocketForward::New(VMSessionOpts());
  session->Run(base::Context::Background()).IgnoreError();
  return 0;
}

}  // namespace norvak::bench

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--vm-session") return norvak::bench::RunVMSession();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
