// IPC round trips: GET /ping over the pipe stand-in, each beside its floor measured in the
// same run:
// - one call through the IPC client (a new connection per call) against a bare HTTP
//   exchange on a Unix socket;
// - 50 clients on keep-alive connections against a trivial thread-per-connection server;
// - clients that open a new connection per request against a single-thread epoll server.
// The IPC server runs twice where it matters: logging every call as servers do by default,
// and with "/ping" in its log filter (as the backend API sets it), to show logging's share.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "base/context.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "platform/pipe.h"

namespace norvak::bench {
namespace {

// log_ping:0 serves and calls "/ping" as the backend API and its client do, without a log line
// per call on either side; 1 logs on both sides, into the one file of this process; 2 logs on the
// server's side only, as a server whose clients are other programs (with files of their own) does.
void BM_IPCPing(benchmark::State& state) {
  BenchEnv::Get();
  const std::string pipe = R"(\\.\pipe\benchIpc)";
  auto listener = platform::ListenPipe(pipe);
  if (!listener.ok()) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  auto server = ipc::NewServer("bench", "bench");
  if (state.range(0) == 0) server->LogFilter({"/ping"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serving("bench server", [&, ctx = ctx] { server->Run(ctx, **listener).IgnoreError(); });
  auto client = ipc::NewClient("bench", pipe, "bench");
  if (state.range(0) != 1) client->LogFilter({"/ping"});
  ipc::PingResponse resp;
  for (auto _ : state) {
    auto err = client->GET("/ping", std::chrono::seconds(5), &resp);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp.ServerTime);
  }
  state.SetItemsProcessed(state.iterations());
  cancel();
  serving.Join();
}

// The floor: an accept loop that reads a request head and answers a fixed ping body, and a
// client that writes one request per connection and reads to the end.
void BM_BareUnixHTTPPing(benchmark::State& state) {
  BenchEnv& env = BenchEnv::Get();
  std::string path = env.Root() + "/bare.sock";
  ::unlink(path.c_str());  // left by an earlier round of this benchmark
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 128) != 0) {
    state.SkipWithError("bind");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
        "{\"serverTime\":1797536363820629461}\n";
    char buf[4096];
    while (!stop.load()) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  const std::string request = "GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect");
      close(fd);
      break;
    }
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t total = 0;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    benchmark::DoNotOptimize(total);
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  // Wake the accept loop.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
  server.join();
  close(lfd);
}

// ---- load generators on raw sockets (the same for every server) ----

constexpr char kKeepAliveRequest[] = "GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n";
constexpr char kClosingRequest[] = "GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n";
constexpr int kKeepAliveClients = 50;
constexpr int kRequestsPerClient = 400;
constexpr int kNewConnClients = 8;
constexpr int kNewConnRequests = 100;

sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

int Dial(const std::string& path) {
  sockaddr_un addr = UnixAddr(path);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    if (errno != EAGAIN) return -1;
    std::this_thread::yield();  // the backlog is full for a moment
  }
}

// Reads one answer with a Content-Length body; false when the connection ends first.
bool ReadAnswer(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = buf.find("Content-Length: ");
      size_t len = at == std::string::npos || at > head ? 0 : std::strtoul(buf.c_str() + at + 16, nullptr, 10);
      if (buf.size() >= head + 4 + len) {
        buf.erase(0, head + 4 + len);
        return true;
      }
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// 50 clients, each on one keep-alive connection; reports requests per second and the 99th
// percentile of the request latency in microseconds.
void KeepAliveLoad(benchmark::State& state, const std::string& path) {
  std::vector<double> all;
  double total_seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(kKeepAliveClients);
    std::atomic<bool> failed{false};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kKeepAliveClients; ++c) {
      clients.emplace_back([&, c] {
        int fd = Dial(path);
        if (fd < 0) {
          failed = true;
          return;
        }
        std::string buf;
        latencies[c].reserve(kRequestsPerClient);
        for (int i = 0; i < kRequestsPerClient; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          if (send(fd, kKeepAliveRequest, sizeof kKeepAliveRequest - 1, MSG_NOSIGNAL) < 0 || !ReadAnswer(fd, buf)) {
            failed = true;
            break;
          }
          latencies[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        close(fd);
      });
    }
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (failed) {
      state.SkipWithError("a keep-alive client failed");
      return;
    }
    total_seconds += seconds;
    total += int64_t{kKeepAliveClients} * kRequestsPerClient;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = benchmark::Counter(total_seconds > 0 ? double(total) / total_seconds : 0);
  state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
}

// Clients that open a new connection for each request; reports requests per second.
void NewConnLoad(benchmark::State& state, const std::string& path) {
  double total_seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kNewConnClients; ++c) {
      clients.emplace_back([&] {
        std::string buf;
        for (int i = 0; i < kNewConnRequests; ++i) {
          int fd = Dial(path);
          if (fd < 0 || send(fd, kClosingRequest, sizeof kClosingRequest - 1, MSG_NOSIGNAL) < 0 || !ReadAnswer(fd, buf)) {
            failed = true;
          }
          buf.clear();
          if (fd >= 0) close(fd);
          if (failed) return;
        }
      });
    }
    for (auto& t : clients) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (failed) {
      state.SkipWithError("a client failed");
      return;
    }
    total_seconds += seconds;
    total += int64_t{kNewConnClients} * kNewConnRequests;
  }
  state.counters["req_per_s"] = benchmark::Counter(total_seconds > 0 ? double(total) / total_seconds : 0);
}

// ---- servers ----

// The IPC server on a pipe of its own, for one benchmark.
class IPCServer {
 public:
  IPCServer(const std::string& name, bool log_ping) {
    BenchEnv::Get();
    pipe_ = R"(\\.\pipe\)" + name;
    auto listener = platform::ListenPipe(pipe_);
    if (!listener.ok()) std::abort();
    listener_ = std::move(*listener);
    path_ = *platform::PipeSocketPath(pipe_);
    server_ = ipc::NewServer("bench", "bench");
    if (!log_ping) server_->LogFilter({"/ping"});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_ = base::Task("bench server", [this, ctx = ctx] { server_->Run(ctx, *listener_).IgnoreError(); });
  }
  ~IPCServer() {
    cancel_();
    serving_.Join();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string pipe_, path_;
  std::unique_ptr<netconn::SocketListener> listener_;
  std::unique_ptr<ipc::Server> server_;
  base::CancelFunc cancel_;
  base::Task serving_;
};

constexpr char kFixedAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\n\r\n"
    "{\"serverTime\":1797536363820629461}\n";

int ListenUnix(const std::string& path) {
  ::unlink(path.c_str());
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = UnixAddr(path);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4096) != 0) std::abort();
  return lfd;
}

// Answers every request head on the connection with the fixed answer until the client closes.
void AnswerHeads(int c) {
  char buf[4096];
  std::string pending;
  for (;;) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      pending.erase(0, end + 4);
      (void)!send(c, kFixedAnswer, sizeof kFixedAnswer - 1, MSG_NOSIGNAL);
    }
  }
  close(c);
}

// The floor for keep-alive clients: a thread per connection, a fixed answer per head.
class ThreadPerConnServer {
 public:
  explicit ThreadPerConnServer(const std::string& path) : path_(path), lfd_(ListenUnix(path)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        if (stop_) {
          close(c);
          return;
        }
        conns_.emplace_back([c] { AnswerHeads(c); });
      }
    });
  }
  ~ThreadPerConnServer() {
    stop_ = true;
    close(Dial(path_));  // wakes the accept loop
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(lfd_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int lfd_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::list<std::thread> conns_;
};

// The floor for a new connection per request: one thread, epoll, non-blocking sockets.
class EpollServer {
 public:
  explicit EpollServer(const std::string& path) : path_(path), lfd_(ListenUnix(path)) {
    fcntl(lfd_, F_SETFL, O_NONBLOCK);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd_;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, lfd_, &ev);
    loop_ = std::thread([this] { Loop(); });
  }
  ~EpollServer() {
    stop_ = true;
    close(Dial(path_));
    loop_.join();
    close(epfd_);
    close(stop_fd_);
    close(lfd_);
  }
  const std::string& Path() const { return path_; }

 private:
  void Loop() {
    epoll_event events[64];
    char buf[4096];
    std::vector<std::string> pending(65536);
    while (!stop_) {
      int n = epoll_wait(epfd_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == lfd_) {
          for (int c; (c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            epoll_ctl(epfd_, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        auto& p = pending[static_cast<size_t>(fd) % pending.size()];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) p.append(buf, static_cast<size_t>(r));
        if (r > 0 && p.find("\r\n\r\n") == std::string::npos) continue;
        if (r > 0) (void)!send(fd, kFixedAnswer, sizeof kFixedAnswer - 1, MSG_NOSIGNAL);
        p.clear();
        close(fd);  // one request per connection
      }
    }
  }

  std::string path_;
  int lfd_, epfd_ = -1, stop_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

void BM_KeepAlive50_ThreadPerConnFloor(benchmark::State& state) {
  ThreadPerConnServer server(BenchEnv::Get().Root() + "/tpc.sock");
  KeepAliveLoad(state, server.Path());
}
void BM_KeepAlive50_IPCServer(benchmark::State& state) {
  IPCServer server("benchKeepAlive", state.range(0) != 0);
  KeepAliveLoad(state, server.Path());
}
void BM_NewConn_EpollFloor(benchmark::State& state) {
  EpollServer server(BenchEnv::Get().Root() + "/epoll.sock");
  NewConnLoad(state, server.Path());
}
void BM_NewConn_IPCServer(benchmark::State& state) {
  IPCServer server("benchNewConn", state.range(0) != 0);
  NewConnLoad(state, server.Path());
}

#define NORVAK_LOAD_BENCH(fn)                                                                                 \
  BENCHMARK(fn)->UseManualTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<7>)
NORVAK_LOAD_BENCH(BM_KeepAlive50_ThreadPerConnFloor);
NORVAK_LOAD_BENCH(BM_KeepAlive50_IPCServer)->ArgName("log_ping")->Arg(1)->Arg(0);
NORVAK_LOAD_BENCH(BM_NewConn_EpollFloor);
NORVAK_LOAD_BENCH(BM_NewConn_IPCServer)->ArgName("log_ping")->Arg(1)->Arg(0);
BENCHMARK(BM_IPCPing)->ArgName("log_ping")->Arg(1)->Arg(2)->Arg(0)->UseRealTime()->Apply(norvak::bench::MinMedianMax<7>);
BENCHMARK(BM_BareUnixHTTPPing)->UseRealTime()->Apply(norvak::bench::MinMedianMax<7>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
