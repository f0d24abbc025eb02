// One SPDY stream's throughput, our connection at both ends, beside the raw loopback TCP pair it
// runs over: the same writes of 256 KiB, the same reader, in the same run. The stream's figure
// counts its framing, the read loop's hand-off to a worker and the worker's hand-off to the reader.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/task.h"
#include "bench/bench_stats.h"
#include "buildplugin/spdystream/spdystream.h"

namespace norvak::bench {
namespace {

using buildplugin::spdystream::Connection;
using buildplugin::spdystream::Stream;

// The per-iteration total below must stay a whole multiple of this chunk: 268,435,456 bytes are
// exactly 1,024 writes of 262,144. With a remainder the last write would overshoot, and its extra
// bytes could be left for the next iteration's reader.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kPerIteration = 256u << 20;

// Returns the connecting end first and the accepted end second. One thread can do both, because
// the kernel completes the connect against the listen backlog before accept4 takes the connection.
std::pair<std::shared_ptr<netconn::Conn>, std::shared_ptr<netconn::Conn>> tcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address is bound with port 0, so the kernel picks a free port; getsockname writes it back
  // into addr, which the connect below needs.
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  // Without TCP_NODELAY the kernel could hold back a small write until earlier data is
  // acknowledged, and that wait would enter the figures.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::make_shared<netconn::FdConn>(c, netconn::Addr{"tcp", "client"}, netconn::Addr{"tcp", "server"}),
          std::make_shared<netconn::FdConn>(s, netconn::Addr{"tcp", "server"}, netconn::Addr{"tcp", "client"})};
}

template <typename W, typename R>
void transfer(benchmark::State& state, W& writer, R& reader) {
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    // The reader needs its own task: an iteration moves far more than the socket buffers hold, so
    // a writer with nobody reading would block for good. A read may return less than a full
    // buffer, hence the running count.
    base::Task read("read", [&] {
      std::vector<char> buf(kChunk);
      size_t got = 0;
      while (got < kPerIteration) {
        auto n = reader.Read(buf.data(), buf.size());
        if (!n.ok()) std::abort();
        got += *n;
      }
    });
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
      if (!writer.Write(chunk.data(), chunk.size()).ok()) std::abort();
    }
    // Joining inside the loop makes the measured time run until the last byte is received, not
    // just sent.
    read.Join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_RawLoopbackTCP(benchmark::State& state) {
  auto [a, b] = tcpPair();
  transfer(state, *a, *b);
}

void BM_SpdyStream(benchmark::State& state) {
  auto [a, b] = tcpPair();
  auto client = *Connection::NewConnection(a, false);
  auto server = *Connection::NewConnection(b, true);
  base::Channel<std::shared_ptr<Stream>> opened(1);
  // Both serving tasks must be started before the stream is created, since the opening and its
  // reply pass through them.
  base::Task serveClient("serve", [&] { client->Serve([](std::shared_ptr<Stream>) {}); });
  base::Task serveServer("serve", [&] {
    server->Serve([&](std::shared_ptr<Stream> s) {
      if (s->SendReply({}, false)) std::abort();
      opened.Send(s).IgnoreError();  // the one stream fits the buffer
    });
  });
  auto s = client->CreateStream({}, nullptr, false);
  if (!s.ok() || (*s)->Wait()) std::abort();
  // This is the server's end of the stream just opened, so the transfer writes at the client and
  // reads at the server.
  auto peer = *opened.Recv();
  transfer(state, **s, *peer);
  (*s)->Reset().IgnoreError();  // the benchmark is over
  peer->Reset().IgnoreError();
  a->Close().IgnoreError();
  b->Close().IgnoreError();
}

BENCHMARK(BM_RawLoopbackTCP)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdyStream)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
