// The stream multiplexer's data path side by side with its floor and a relay: one
// stream's throughput, 64 streams' aggregate throughput and the round trip of a small
// message, each over (a) a raw Unix socket pair, (b) a socat relay between two Unix
// sockets and (c) one channel (or 64) of a multiplexer whose link is a Unix socket pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/proxy.h"
#include "platform/netconn/conn.h"

namespace norvak::bench {
namespace {

namespace lp = socketforward::libproxy;

constexpr size_t kChunk = 64 * 1024;

// One direction of a stream as seen by the benchmark: read some, write all, half-close.
struct Stream {
  std::function<size_t(void*, size_t)> read;  // 0 at the end
  std::function<void(const void*, size_t)> write;
  std::function<void()> close_write;
};

// A client end and a server end joined by one of the three carriers.
struct StreamPair {
  Stream client, server;
  std::shared_ptr<void> keep;  // whatever must outlive the ends
};

Stream FdStream(int fd) {
  return Stream{
      [fd](void* b, size_t n) -> size_t {
        ssize_t r = ::read(fd, b, n);
        return r > 0 ? static_cast<size_t>(r) : 0;
      },
      [fd](const void* b, size_t n) {
        const char* p = static_cast<const char*>(b);
        while (n > 0) {
          ssize_t w = ::write(fd, p, n);
          if (w <= 0) return;
          p += w;
          n -= static_cast<size_t>(w);
        }
      },
      [fd] { ::shutdown(fd, SHUT_WR); }};
}

Stream ConnStream(std::shared_ptr<lp::MultiplexedConn> c) {
  return Stream{[c](void* b, size_t n) -> size_t {
                  auto r = c->Read(b, n);
                  return r.ok() ? *r : 0;
                },
                [c](const void* b, size_t n) { c->Write(b, n).IgnoreError(); },  // the reader sees a short stream
                [c] { c->CloseWrite().IgnoreError(); }};
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

std::vector<StreamPair> RawPairs(int n) {
  std::vector<StreamPair> out;
  for (int i = 0; i < n; i++) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    auto keep = std::make_shared<Fds>();
    keep->fds = {sv[0], sv[1]};
    out.push_back({FdStream(sv[0]), FdStream(sv[1]), keep});
  }
  return out;
}

sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// socat listening on one socket and relaying each connection to a server socket.
struct SocatRelay {
  explicit SocatRelay(const std::string& tag) {
    const std::string dir = BenchEnv::Get().Root();
    server_path = dir + "/" + tag + "-server.sock";
    relay_path = dir + "/" + tag + "-relay.sock";
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = UnixAddr(server_path);
    ::unlink(server_path.c_str());
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 128) != 0) std::abort();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    cmd = std::make_unique<base::Command>(ctx, "socat", std::vector<std::string>{
        "UNIX-LISTEN:" + relay_path + ",fork,backlog=128", "UNIX-CONNECT:" + server_path});
    if (cmd->Start()) std::abort();
  }
  ~SocatRelay() {
    stop();
    cmd->Wait().IgnoreError();  // killed by the cancel above: its exit status says nothing
    ::close(listen_fd);
  }
  // A client connected through the relay and the server's end of the same stream.
  StreamPair Connect(std::shared_ptr<void> keep_relay) {
    int c = -1;
    auto a = UnixAddr(relay_path);
    // socat creates its socket after it starts: wait until the connect succeeds.
    for (int tries = 0; tries < 5000; tries++) {
      c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(c);
      c = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (c < 0) std::abort();
    int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) std::abort();
    auto keep = std::make_shared<std::pair<Fds, std::shared_ptr<void>>>();
    keep->first.fds = {c, s};
    keep->second = std::move(keep_relay);
    return {FdStream(c), FdStream(s), keep};
  }

  std::string server_path, relay_path;
  int listen_fd = -1;
  base::CancelFunc stop;
  std::unique_ptr<base::Command> cmd;
};

std::vector<StreamPair> SocatPairs(int n) {
  static int seq = 0;
  auto relay = std::make_shared<SocatRelay>("relay" + std::to_string(seq++));
  std::vector<StreamPair> out;
  for (int i = 0; i < n; i++) out.push_back(relay->Connect(relay));
  return out;
}

// Two multiplexers over a socket pair, running until the last channel is dropped.
struct MuxLink {
  MuxLink() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    base::Result<std::shared_ptr<lp::Multiplexer>> e = base::Error::New("none");
    std::thread t([&] { e = lp::NewMultiplexer("bench-engine", lp::NewFdTransport(sv[1], sv[1]), lp::PeerType::Engine); });
    auto h = lp::NewMultiplexer("bench-host", lp::NewFdTransport(sv[0], sv[0]), lp::PeerType::Host);
    t.join();
    if (!h.ok() || !e.ok()) std::abort();
    host = *h;
    engine = *e;
    runs.emplace_back([this] { host->Run(ctx); });
    runs.emplace_back([this] { engine->Run(ctx); });
  }
  ~MuxLink() {
    cancel();
    for (auto& t : runs) t.join();
  }
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::shared_ptr<lp::Multiplexer> host, engine;
  std::vector<std::thread> runs;
};

std::vector<StreamPair> MuxPairs(int n) {
  auto link = std::make_shared<MuxLink>();
  std::vector<StreamPair> out;
  for (int i = 0; i < n; i++) {
    auto c = link->host->Dial(lp::Destination{.Proto = lp::ProtoUnix, .Path = "bench"});
    auto a = link->engine->Accept(link->ctx);
    if (!c.ok() || !a.ok()) std::abort();
    out.push_back({ConnStream(std::move(*c)), ConnStream(std::move(a->conn)), link});
  }
  return out;
}

// A channel whose far end is relayed to a socket, as a published port's engine end relays its
// channel to the container's server: the server is the socket pair's other end.
std::vector<StreamPair> RelayedMuxPairs(int n) {
  auto link = std::make_shared<MuxLink>();
  std::vector<StreamPair> out;
  for (int i = 0; i < n; i++) {
    auto c = link->host->Dial(lp::Destination{.Proto = lp::ProtoUnix, .Path = "bench"});
    auto a = link->engine->Accept(link->ctx);
    auto sockets = netconn::NewSocketPair({"unix", "relay"}, {"unix", "server"});
    if (!c.ok() || !a.ok() || !sockets.ok()) std::abort();
    struct Relayed {
      std::shared_ptr<MuxLink> link;
      std::shared_ptr<netconn::Conn> channel, near, server;
      std::thread relay;
      ~Relayed() {
        server->Close().IgnoreError();
        relay.join();
      }
    };
    auto keep = std::make_shared<Relayed>();
    keep->link = link;
    keep->channel = std::move(a->conn);
    keep->near = std::move(sockets->first);
    keep->server = std::move(sockets->second);
    // The channel first, as the engine end passes them.
    keep->relay = std::thread([k = keep.get()] { socketforward::ProxyStream(k->link->ctx, *k->channel, *k->near); });
    auto server = keep->server;
    Stream s{[server](void* b, size_t len) -> size_t {
               auto r = server->Read(b, len);
               return r.ok() ? *r : 0;
             },
             [server](const void* b, size_t len) { server->Write(b, len).IgnoreError(); },
             [server] { server->CloseWrite().IgnoreError(); }};
    out.push_back({ConnStream(std::move(*c)), s, keep});
  }
  return out;
}

using Maker = std::vector<StreamPair> (*)(int);

// Each stream carries `per_stream` bytes from client to server per iteration; all
// streams at once.
void Throughput(benchmark::State& state, Maker make) {
  BenchEnv::Get();
  const int streams = static_cast<int>(state.range(0));
  const size_t per_stream = static_cast<size_t>(state.range(1));
  auto pairs = make(streams);
  std::vector<char> src(kChunk, 'x');
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& p : pairs) {
      threads.emplace_back([&] {
        for (size_t sent = 0; sent < per_stream; sent += kChunk) p.client.write(src.data(), std::min(kChunk, per_stream - sent));
      });
      threads.emplace_back([&] {
        std::vector<char> dst(kChunk);
        for (size_t got = 0; got < per_stream;) {
          size_t n = p.server.read(dst.data(), dst.size());
          if (n == 0) std::abort();
          got += n;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * streams * static_cast<int64_t>(per_stream));
  for (auto& p : pairs) p.client.close_write();
}

// One 64-byte message to an echo and back per iteration.
void RoundTrip(benchmark::State& state, Maker make) {
  BenchEnv::Get();
  auto pairs = make(1);
  auto& p = pairs[0];
  std::thread echo([&] {
    char buf[64];
    for (;;) {
      size_t got = 0;
      while (got < sizeof buf) {
        size_t n = p.server.read(buf + got, sizeof buf - got);
        if (n == 0) return;
        got += n;
      }
      p.server.write(buf, sizeof buf);
    }
  });
  char msg[64] = {};
  for (auto _ : state) {
    p.client.write(msg, sizeof msg);
    for (size_t got = 0; got < sizeof msg;) got += p.client.read(msg + got, sizeof msg - got);
  }
  p.client.close_write();
  echo.join();
}

void Args(benchmark::internal::Benchmark* b) {
  b->Args({1, 64 << 20})->Args({64, 4 << 20})->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);
}

BENCHMARK_CAPTURE(Throughput, raw_socketpair, RawPairs)->Apply(Args);
BENCHMARK_CAPTURE(Throughput, socat_relay, SocatPairs)->Apply(Args);
BENCHMARK_CAPTURE(Throughput, multiplexer, MuxPairs)->Apply(Args);
BENCHMARK_CAPTURE(RoundTrip, raw_socketpair, RawPairs)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(RoundTrip, socat_relay, SocatPairs)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(RoundTrip, multiplexer_relayed, RelayedMuxPairs)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(RoundTrip, multiplexer, MuxPairs)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
