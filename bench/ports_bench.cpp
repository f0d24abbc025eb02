// A published port's throughput beside loopback in the same run: iperf3 TCP and UDP to a
// server standing in for the container, once straight on loopback and once through the host
// listener, the data connection's multiplexers (host and engine ends) and the engine end's dial.
// The data connection runs over a Unix socket, or as in the product: in a channel of the socket
// forwarder's multiplexer, which the host passes to its data service's virtual listener.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/pkg/tunnelrycontrol/control.h"
#include "common/pkg/tunnelrycontrol/ports_testing.h"
#include "tests/free_port.h"

namespace norvak::bench {
namespace {

namespace tc = tunnelrycontrol;

class noWSL : public tc::WSLSettingsFetcher {
 public:
  bool IsWSLEnabled() override { return false; }
};


// The data connection's socket, removed when the process ends.
std::string& SocketPath() {
  static std::string* path = new std::string();
  return *path;
}

namespace libproxy = socketforward::libproxy;

// The socket forwarder's link between host and VM over a socket pair: the VM opens a channel
// to the host's data service, which the host answers through that service's virtual listener.
struct ForwarderLink {
  std::shared_ptr<libproxy::Multiplexer> host, vm;
  std::shared_ptr<socketforward::listener> data;

  // splice: the host answers each channel as its forwarder does (a socket pair spliced in);
  // otherwise the channels are left for ChannelListener.
  ForwarderLink(base::TaskGroup& tasks, bool splice) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    base::Result<std::shared_ptr<libproxy::Multiplexer>> v = base::Error::New("not made");
    // Each end's link is a socket's connection, as corehost's and init's are: channels splice.
    auto end = [&](int fd) {
      return libproxy::NewConnTransport(std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", "link"}, netconn::Addr{"unix", "link"}));
    };
    {
      base::Task other("vm end", [&] { v = libproxy::NewMultiplexer("vm", end(sv[1]), libproxy::PeerType::Engine); });
      auto h = libproxy::NewMultiplexer("host", end(sv[0]), libproxy::PeerType::Host);
      if (!h.ok()) std::abort();
      host = *h;
    }
    if (!v.ok()) std::abort();
    vm = *v;
    tasks.Go("outer host", [m = host](const base::Context& ctx) { m->Run(ctx); });
    tasks.Go("outer vm", [m = vm](const base::Context& ctx) { m->Run(ctx); });
    if (!splice) return;
    auto l = socketforward::Listen("ports-bench-data-" + std::to_string(::getpid()), socketforward::kSocketPair);
    if (!l.ok()) std::abort();
    data = *l;
    // The host answers each channel as its forwarder does a service's: the virtual listener's
    // end of a local dial, relayed to and from the channel with both ways parked.
    tasks.Go("outer accept", [this](const base::Context& ctx) {
      socketforward::ProxyStreams streams;
      while (!ctx.IsDone()) {
        auto a = host->Accept(ctx);
        if (!a.ok()) break;
        std::shared_ptr<netconn::Conn> ch = std::move(a->conn);
        auto local = socketforward::DialLocal(data->Addr().String());
        if (!local.ok()) {
          ch->Close().IgnoreError();  // the bench's data service has gone
          continue;
        }
        streams.Start(ctx, ch, std::shared_ptr<netconn::Conn>(std::move(*local)));
      }
      streams.Wait();
    });
  }
  base::Result<std::shared_ptr<netconn::Conn>> Dial() {
    libproxy::Destination d{.Proto = libproxy::ProtoUnix, .Path = "tunnelry-data"};
    auto c = vm->Dial(d);
    if (!c.ok()) return c.error();
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
};

// The host's data service on the forwarder's channels themselves, without the virtual
// listener: the data connection's handler relays such a channel to a socket pair of its own,
// so the nested multiplexer still runs over a socket, one pair away from the link.
class ChannelListener : public netconn::Listener {
 public:
  explicit ChannelListener(std::shared_ptr<libproxy::Multiplexer> m) : m_(std::move(m)) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override {
    auto a = m_->Accept(ctx);
    if (!a.ok()) return a.error();
    return std::unique_ptr<netconn::Conn>(std::move(a->conn));
  }
  base::Error Close() override { return {}; }  // the bench's worlds live until the process ends
  netconn::Addr Addr() const override { return {"unix", "tunnelry-data"}; }

 private:
  std::shared_ptr<libproxy::Multiplexer> m_;
};

// Both ends of the data connection, and the server's port published for TCP and UDP. Built
// once per kind, kept for the process.
struct World {
  int server_port = 0;
  int published = 0;
  std::shared_ptr<tc::Client> control;
  tc::multiplex::Forwarder vm{nullptr};
  std::unique_ptr<netconn::Listener> listener;
  std::unique_ptr<ForwarderLink> link;
  std::unique_ptr<ChannelListener> channels;
  base::TaskGroup tasks;

  World(bool nested, bool direct) {
    server_port = e2e::freePort();
    // No WSL 2 machine here: its port service is never asked.
    control = tc::NewControl(std::make_shared<noWSL>(), {.bootstrap = tunnelry::NewClient("unix:///nonexistent")});
    if (nested) {
      link = std::make_unique<ForwarderLink>(tasks, !direct);
      netconn::Listener* data = nullptr;
      if (direct) {
        channels = std::make_unique<ChannelListener>(link->host);
        data = channels.get();
      } else {
        data = link->data.get();
      }
      tasks.Go("host", [this, data](const base::Context& ctx) { control->ListenOnListener(ctx, *data, "tunnelry-data"); });
      tasks.Go("vm", [this](const base::Context& ctx) {
        vm.ConnectWith(ctx, "tunnelry-data", [this](const base::Context&) { return link->Dial(); }).IgnoreError();
      });
    } else {
      auto path = (std::filesystem::temp_directory_path() / ("ports-bench-" + std::to_string(::getpid()) + ".sock")).string();
      listener = std::move(*socket::ListenUnix("unix://" + path));
      SocketPath() = path;
      std::atexit([] { std::filesystem::remove(SocketPath()); });
      tasks.Go("host", [this](const base::Context& ctx) { control->ListenOnListener(ctx, *listener, "tunnelry-data"); });
      tasks.Go("vm", [this, path](const base::Context& ctx) { vm.Connect(ctx, path).IgnoreError(); });
    }
    for (std::string proto : {"tcp", "udp"}) {
      backend::ports::PortForward f{.InIp = "127.0.0.1", .InPort = server_port, .Mode = backend::ports::kIPv4Only,
                                    .OutIp = "127.0.0.1", .OutPort = published, .Proto = proto};
      control->Expose(base::Context::Background(), f).IgnoreError();  // checked through the listing
      auto all = control->ListExposed(base::Context::Background());
      for (const auto& e : all.ok() ? *all : std::vector<backend::ports::PortForward>{}) {
        if (e.Proto == proto) published = static_cast<int>(e.OutPort);
      }
    }
  }
};

// Nested: the data connection in a forwarder channel spliced to a socket pair on the host, as
// in the product; NestedDirect: the host's data service takes the channel itself and its
// handler makes the socket pair (the same path, its pair made there and not by the forwarder).
enum class Path { Loopback, Published, Nested, NestedDirect };

World& TheWorld(Path path) {
  static World* worlds[4] = {};  // each lives until the process ends
  const bool nested = path == Path::Nested || path == Path::NestedDirect;
  // Loopback uses the plain world's server port.
  World*& w = worlds[path == Path::Loopback ? static_cast<int>(Path::Published) : static_cast<int>(path)];
  if (!w) w = new World(nested, path == Path::NestedDirect);
  return *w;
}

std::optional<nlohmann::json> Iperf(Path path, const std::vector<std::string>& extra) {
  auto& w = TheWorld(path);
  const int port = path == Path::Loopback ? w.server_port : w.published;
  // A server whose client never came (or a test that stalls) is killed rather than waited
  // for: both end well within this bound.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Command server(ctx, "iperf3", {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(w.server_port)});
  server.Stdout = base::Stdio::Null();
  server.Stderr = base::Stdio::Null();
  if (server.Start()) return std::nullopt;
  // Listening, not only bound: the last run's connections in TIME_WAIT refuse a bind too,
  // and a client that came before the server would leave it waiting for ever.
  while (!tc::testing::TCPPortListening(w.server_port)) {
    if (ctx.IsDone()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> args = {"-c", "127.0.0.1", "-p", std::to_string(port), "-J", "-t", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  base::Command client(ctx, "iperf3", args);
  auto [out, err] = client.Output();
  server.Wait().IgnoreError();  // ends after its one test, or at the bound
  cancel();
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (err || j.is_discarded() || j.contains("error")) return std::nullopt;
  return j;
}

// Reversed, the container's side sends: a download from a published port.
void TCPThroughput(benchmark::State& state, Path path, bool reversed) {
  for (auto _ : state) {
    auto j = Iperf(path, reversed ? std::vector<std::string>{"-R"} : std::vector<std::string>{});
    if (!j) return state.SkipWithError("iperf3 failed");
    state.counters["Gbit/s"] = (*j)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  }
}

// Unlimited-rate UDP: what arrives at the receiver counts, since datagrams the path cannot
// carry are dropped rather than queued. One published port serves every run in turn. Reversed,
// the container's side sends and the client's receives: the flow's replies.
void UDPThroughput(benchmark::State& state, Path path, bool reversed) {
  std::vector<std::string> args = {"-u", "-b", "0"};
  if (reversed) args.push_back("-R");
  for (auto _ : state) {
    auto j = Iperf(path, args);
    if (!j) return state.SkipWithError("iperf3 failed");
    const auto& received = (*j)["end"]["sum_received"];
    state.counters["Gbit/s"] = received["bits_per_second"].get<double>() / 1e9;
    state.counters["lost%"] = (*j)["end"]["sum"]["lost_percent"].get<double>();
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The server's listening socket on loopback, or -1 when its port is taken.
int ListenLoopback(const sockaddr_in& at, int backlog) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(l, backlog) != 0) {
    ::close(l);
    return -1;
  }
  return l;
}

// One short exchange per new connection, as a web client's fetch of a small page: connect,
// send a request, read the server's 1 KiB answer until it closes. The server is a thread of
// this process on the port the forward points at.
void TCPRequest(benchmark::State& state, Path path) {
  auto& w = TheWorld(path);
  const int port = path == Path::Loopback ? w.server_port : w.published;
  auto la = loopback(w.server_port);
  const int l = ListenLoopback(la, 64);
  if (l < 0) return state.SkipWithError("the server's port is taken");
  std::atomic<bool> over{false};
  std::thread server([l, &over] {
    const std::string answer(1024, 'x');
    char buf[4096];
    while (!over) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (::read(c, buf, sizeof buf) > 0) (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  });
  const std::string request = "GET /page HTTP/1.1\r\nHost: bench\r\n\r\n";
  auto ta = loopback(port);
  // Where a request's time goes: up to its answer's first byte, and from there to the close.
  double toAnswer = 0, toClose = 0;
  // What a connection costs the whole process (client, relays and server alike, threads that
  // ended included): thread switches and CPU.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) std::abort();
    if (::write(c, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    char buf[4096];
    size_t got = 0;
    std::chrono::steady_clock::time_point first{};
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      if (got == 0) first = std::chrono::steady_clock::now();
      got += static_cast<size_t>(n);
    }
    const auto end = std::chrono::steady_clock::now();
    toAnswer += std::chrono::duration<double>(first - start).count();
    toClose += std::chrono::duration<double>(end - first).count();
    ::close(c);
    if (got != 1024) return state.SkipWithError("short answer");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  state.counters["switches"] = benchmark::Counter(
      static_cast<double>(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw),
      benchmark::Counter::kAvgIterations);
  state.counters["cpu_us"] = benchmark::Counter(
      us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime), benchmark::Counter::kAvgIterations);
  state.counters["to_answer_us"] = benchmark::Counter(toAnswer * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["to_close_us"] = benchmark::Counter(toClose * 1e6, benchmark::Counter::kAvgIterations);
  over = true;
  // Wakes the server's last accept.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la);
  ::close(c);
  server.join();
  ::close(l);
}

// Small GETs on kept connections, as a browser or an API client makes them: `conns` clients at
// once, each on one connection, each request sent once the answer to the one before has come.
// The server is a thread per connection of this process answering each request head with a
// 1 KiB answer in one send; both ends set TCP_NODELAY, as clients of small requests do. Reports
// requests per second and the 99th percentile of a request's time in microseconds.
void KeptRequests(benchmark::State& state, Path path) {
  const int conns = static_cast<int>(state.range(0));
  const int perConn = std::max(100, 4000 / conns);
  auto& w = TheWorld(path);
  const int port = path == Path::Loopback ? w.server_port : w.published;
  auto noDelay = [](int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  };
  auto la = loopback(w.server_port);
  const int l = ListenLoopback(la, 256);
  if (l < 0) return state.SkipWithError("the server's port is taken");
  std::atomic<bool> over{false};
  std::vector<std::thread> served;
  std::thread server([&] {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');
    while (!over) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (over) {
        ::close(c);
        break;
      }
      noDelay(c);
      served.emplace_back([c, &answer] {
        std::string pending;
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
          pending.append(buf, static_cast<size_t>(n));
          for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
            pending.erase(0, end + 4);
            if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
          }
        }
        ::close(c);
      });
    }
  });
  const std::string request = "GET /page HTTP/1.1\r\nHost: bench\r\n\r\n";
  const size_t answerSize = std::string("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n").size() + 1024;
  auto ta = loopback(port);
  std::vector<double> all;
  double seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(conns));
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < conns; ++i) {
      clients.emplace_back([&, i] {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) {
          failed = true;
          ::close(c);
          return;
        }
        noDelay(c);
        auto& mine = latencies[static_cast<size_t>(i)];
        mine.reserve(static_cast<size_t>(perConn));
        char buf[4096];
        for (int r = 0; r < perConn && !failed; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          if (::send(c, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            failed = true;
            break;
          }
          size_t got = 0;
          while (got < answerSize) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (got != answerSize) {
            failed = true;
            break;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        ::close(c);
      });
    }
    for (auto& t : clients) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    if (failed) {
      state.SkipWithError("a kept connection failed");
      break;
    }
    seconds += took;
    total += int64_t{conns} * perConn;
    for (auto& m : latencies) all.insert(all.end(), m.begin(), m.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = benchmark::Counter(seconds > 0 ? double(total) / seconds : 0);
  state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
  over = true;
  // Wakes the server's last accept.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la);
  ::close(c);
  server.join();
  for (auto& t : served) t.join();
  ::close(l);
}

#define NORVAK_KEPT_BENCH(name, path)                                                                        \
  BENCHMARK_CAPTURE(KeptRequests, name, path)->ArgName("conns")->Arg(1)->Arg(16)->Arg(64)->UseManualTime()->Iterations(1)->Apply(MinMedianMax<5>)
NORVAK_KEPT_BENCH(loopback, Path::Loopback);
NORVAK_KEPT_BENCH(published, Path::Published);
NORVAK_KEPT_BENCH(published_nested, Path::Nested);
NORVAK_KEPT_BENCH(published_nested_direct, Path::NestedDirect);
BENCHMARK_CAPTURE(TCPRequest, loopback, Path::Loopback)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(TCPRequest, published, Path::Published)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(TCPRequest, published_nested, Path::Nested)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(TCPRequest, published_nested_direct, Path::NestedDirect)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(TCPThroughput, loopback, Path::Loopback, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, published, Path::Published, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, published_nested, Path::Nested, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, published_nested_direct, Path::NestedDirect, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, loopback_download, Path::Loopback, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, published_download, Path::Published, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, published_nested_download, Path::Nested, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, published_nested_direct_download, Path::NestedDirect, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, loopback, Path::Loopback, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, published, Path::Published, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, loopback_replies, Path::Loopback, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, published_replies, Path::Published, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
