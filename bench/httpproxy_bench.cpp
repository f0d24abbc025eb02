// corehost's HTTP proxy beside the direct path and two real proxies, against one loopback
// origin: a CONNECT tunnel's throughput (direct, ours, squid), the rate of plain GETs with a
// new connection each (direct, ours, tinyproxy), and what each adds to a GET's latency
// (p50 and p99 counters, in microseconds). The GETs run a fixed count each: thousands of
// connections in a row exhaust tinyproxy.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "platform/conn.h"

namespace norvak::bench {
namespace {

namespace sp = corehost::systemproxy;
constexpr size_t kChunk = 256 * 1024;

std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// The origin: "GET" gets a short answer and the connection ends; anything else is drained.
struct Origin {
  Origin() {
    auto l = platform::ListenTCP("127.0.0.1:0");
    if (!l.ok()) std::abort();
    listener = std::move(*l);
    addr = listener->Address();
    task = base::Task("origin", [this] {
      base::TaskGroup conns;
      for (;;) {
        auto c = listener->AcceptSocket(base::Context::Background());
        if (!c.ok()) return;
        std::shared_ptr<netconn::FdConn> conn(std::move(*c));
        conns.Go("origin conn", [conn](const base::Context&) {
          std::vector<char> buf(kChunk);
          auto n = conn->Read(buf.data(), buf.size());
          if (!n.ok()) return;
          if (*n >= 3 && std::memcmp(buf.data(), "GET", 3) == 0) {
            static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
            conn->Write(kAnswer.data(), kAnswer.size()).IgnoreError();
            return;
          }
          while (conn->Read(buf.data(), buf.size()).ok()) {
          }
        });
      }
    });
  }
  ~Origin() {
    listener->Close().IgnoreError();
    task.Join();
  }
  std::unique_ptr<netconn::SocketListener> listener;
  std::string addr;
  base::Task task;
};

Origin& TheOrigin() {
  static Origin o;
  return o;
}

// Ours, routing everything directly.
struct Ours {
  Ours() {
    BenchEnv::Get();
    manager = std::make_shared<sp::proxyManager>(
        sp::proxyManager::Options{[] { return sp::ieproxy::ProxyConf{}; }, nullptr});
    sp::Settings s;
    s.TunnelryCIDR = "192.168.65.0/24";
    s.ProxyHTTPMode = "disabled";
    if (manager->Initialize(s)) std::abort();
    server.route = [m = manager](sp::client from, std::string_view scheme, std::string_view xHost,
                                 std::string_view host, int port) {
      return m->routeRequest(from, scheme, xHost, host, port);
    };
    auto l = platform::ListenTCP("127.0.0.1:0");
    if (!l.ok()) std::abort();
    addr = (*l)->Address();
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    task = base::Task("proxy", [this] { server.Serve(ctx, *listener).IgnoreError(); });
  }
  ~Ours() {
    cancel();
    task.Join();
  }
  std::shared_ptr<sp::proxyManager> manager;
  sp::Server server;
  std::unique_ptr<netconn::SocketListener> listener;
  std::string addr;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Task task;
};

Ours& TheProxy() {
  static Ours o;
  return o;
}

// A real proxy on a loopback port of its own.
struct Peer {
  explicit Peer(const std::string& program) {
    auto probe = platform::ListenTCP("127.0.0.1:0");
    addr = (*probe)->Address();
    (*probe)->Close().IgnoreError();
    dir = BenchEnv::Get().Root() + "/" + program;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    std::vector<std::string> args;
    if (program == "squid") {
      std::ofstream(dir + "/squid.conf") << "http_port " << addr << "\nhttp_access allow all\npid_filename " << dir
                                         << "/squid.pid\ncache_log " << dir << "/cache.log\naccess_log none\n"
                                         << "cache deny all\nshutdown_lifetime 0 seconds\nlogfile_rotate 0\n";
      args = {"-N", "-f", dir + "/squid.conf"};
    } else {
      std::ofstream(dir + "/tinyproxy.conf") << "Port " << portOf(addr)
                                             << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 200\nAllow 127.0.0.1\n"
                                             << "LogLevel Critical\n";
      args = {"-d", "-c", dir + "/tinyproxy.conf"};
    }
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    cmd = std::make_unique<base::Command>(ctx, program, args);
    cmd->CancelSignal = SIGTERM;
    cmd->WaitDelay = std::chrono::seconds(10);
    cmd->Stdout = base::Stdio::Null();
    cmd->Stderr = base::Stdio::Null();
    if (cmd->Start()) std::abort();
    for (int i = 0; i < 5000 && !platform::DialTCP(base::Context::Background(), addr).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Peer() {
    cancel();
    cmd->Wait().IgnoreError();
  }
  std::string addr, dir;
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<base::Command> cmd;
};

// Reads an answer's head (up to the blank line) byte by byte; false on failure.
bool readHead(netconn::FdConn& c, std::string* head) {
  char ch;
  while (head->find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(&ch, 1);
    if (!n.ok()) return false;
    *head += ch;
  }
  return true;
}

// Opens a connection to the origin, through `proxy` with CONNECT when it is set.
std::unique_ptr<netconn::FdConn> tunnel(const std::string& proxy) {
  auto c = platform::DialTCP(base::Context::Background(), proxy.empty() ? TheOrigin().addr : proxy);
  if (!c.ok()) return nullptr;
  if (proxy.empty()) return std::move(*c);
  std::string req = "CONNECT " + TheOrigin().addr + " HTTP/1.1\r\nHost: " + TheOrigin().addr + "\r\n\r\n";
  if (!(*c)->Write(req.data(), req.size()).ok()) return nullptr;
  std::string head;
  if (!readHead(**c, &head) || head.find(" 200 ") == std::string::npos) return nullptr;
  return std::move(*c);
}

void connectThroughput(benchmark::State& state, const std::string& proxy) {
  std::vector<char> buf(kChunk, 'x');
  const size_t total = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto c = tunnel(proxy);
    if (!c) {
      state.SkipWithError("no tunnel");
      return;
    }
    for (size_t sent = 0; sent < total; sent += buf.size()) {
      if (!(*c).Write(buf.data(), buf.size()).ok()) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void ConnectDirect(benchmark::State& state) { connectThroughput(state, ""); }
void ConnectOurs(benchmark::State& state) { connectThroughput(state, TheProxy().addr); }
void ConnectSquid(benchmark::State& state) {
  static Peer squid("squid");
  connectThroughput(state, squid.addr);
}

// One GET with a new connection each, direct or through a proxy; p50 and p99 of its time.
void plainGET(benchmark::State& state, const std::string& proxy) {
  std::vector<double> micros;
  std::string req = proxy.empty() ? "GET / HTTP/1.1\r\nHost: " + TheOrigin().addr + "\r\n\r\n"
                                  : "GET http://" + TheOrigin().addr + "/ HTTP/1.1\r\nHost: " + TheOrigin().addr +
                                        "\r\n\r\n";
  char buf[4096];
  // A connection the proxy closes without an answer (tinyproxy does so now and then under a
  // run of connections) is counted and the GET sent again, its time included: a run that
  // stopped at the first would leave no figure at all.
  int64_t unanswered = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
      auto c = platform::DialTCP(base::Context::Background(), proxy.empty() ? TheOrigin().addr : proxy);
      if (!c.ok() || !(*c)->Write(req.data(), req.size()).ok()) {
        state.SkipWithError("request failed");
        return;
      }
      std::string got;
      for (;;) {
        auto n = (*c)->Read(buf, sizeof(buf));
        if (!n.ok()) break;
        got.append(buf, *n);
      }
      if (got.find("hello") != std::string::npos) break;
      if (!got.empty() || attempt == 10) {
        // The library keeps the pointer, not the text: it must outlive the run.
        static std::string why;
        why = "no answer: " + got.substr(0, 60);
        state.SkipWithError(why.c_str());
        return;
      }
      ++unanswered;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["unanswered"] = static_cast<double>(unanswered);
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void GetDirect(benchmark::State& state) { plainGET(state, ""); }
void GetOurs(benchmark::State& state) { plainGET(state, TheProxy().addr); }
void GetTinyproxy(benchmark::State& state) {
  static Peer tiny("tinyproxy");
  plainGET(state, tiny.addr);
}

BENCHMARK(ConnectDirect)->Arg(256 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(ConnectOurs)->Arg(256 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(ConnectSquid)->Arg(256 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
BENCHMARK(GetDirect)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK(GetOurs)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK(GetTinyproxy)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
