// One TCP stream through the VM's port-forwarding agent, beside the same stream straight
// to the sink (the floor) and through a socat relay (a peer doing the same hop). The sink
// reads and drops; the client writes 256 MiB per iteration.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "osmason/pkg/forwarder/forwarder.h"
#include "platform/conn.h"

namespace norvak::bench {
namespace {

// Size of both the client's writes and the sink's read buffer. An iteration takes 256 MiB / 256
// KiB = 1024 writes when none is short.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kTotal = 256ull << 20;

// Takes what follows the last colon, so "host:40123" gives 40123. Without a colon, npos + 1 wraps
// to 0 and the whole text is parsed; text that is not a number makes stoi throw.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Accepts connections and reads each to its end.
struct Sink {
  // Port 0 lets the kernel choose, and the chosen port is read back before the task starts.
  // Connections are served one at a time, which suffices because Send opens the next only after
  // the last has ended.
  Sink() {
    auto l = platform::ListenTCP("127.0.0.1:0");
    listener = std::move(*l);
    port = PortOf(listener->Address());
    serve = base::Task("sink", [this] {
      std::vector<char> buf(kChunk);
      while (true) {
        auto c = listener->AcceptSocket(base::Context::Background());
        // A failed accept is how the task ends; the destructor relies on it.
        if (!c.ok()) return;
        int fd = (*c)->Fd();
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
      }
    });
  }
  // The close has to come first: the accept has no cancellable context, so joining before it would
  // wait for ever.
  ~Sink() {
    listener->Close().IgnoreError();
    serve.Join();
  }
  std::unique_ptr<netconn::SocketListener> listener;
  int port = 0;
  base::Task serve;
};

// Each iteration is one whole connection, set-up and end included. The connect is repeated without
// limit because a relay may not be listening yet, so the port must be one that will be served.
void Send(benchmark::State& state, int port) {
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::this_thread::yield();
    // After a short write the next one starts at the chunk's beginning again, which is harmless as
    // every byte is the same.
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The sink sends nothing, so this read returns only when the far side ends the stream. The
    // time thus covers the data's delivery, not just its copy into socket buffers.
    char b;
    while (::read(fd, &b, 1) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Direct(benchmark::State& state) {
  Sink sink;
  Send(state, sink.port);
}

void BM_Socat(benchmark::State& state) {
  Sink sink;
  // A free port for the relay: bind, read it, release it.
  auto probe = platform::ListenTCP("127.0.0.1:0");
  int port = PortOf((*probe)->Address());
  probe->reset();
  // With fork, socat keeps listening after a connection, which the later iterations need.
  base::Command socat("socat", {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                "TCP:127.0.0.1:" + std::to_string(sink.port)});
  if (socat.Start()) {
    state.SkipWithError("socat did not start");
    return;
  }
  Send(state, port);
  ::kill(socat.Pid(), SIGTERM);
  socat.Wait().IgnoreError();
}

void BM_Agent(benchmark::State& state) {
  Sink sink;
  osmason::forwarder::Forwarder f([](const osmason::forwarder::Destination& d)
                                      -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto c = platform::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(d.Port));
    if (!c.ok()) return c.error();
    return std::unique_ptr<netconn::Conn>(std::move(*c));
  });
  // OutPort is left unset; the port actually opened is read from the listing below, whose first
  // entry is this forwarder's only forward.
  osmason::forwarder::PortForward pf;
  pf.Proto = "tcp";
  pf.OutIp = "127.0.0.1";
  pf.InIp = "127.0.0.1";
  pf.InPort = sink.port;
  if (f.Expose(base::Context::Background(), pf)) {
    state.SkipWithError("expose failed");
    return;
  }
  Send(state, static_cast<int>((*f.ListExposed(base::Context::Background()))[0].OutPort));
}

// Real time counts the work of the sink and relays, which run outside the measuring thread.
BENCHMARK(BM_Direct)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Socat)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Agent)->Apply(MinMedianMax<5>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
