// A guest-service proxy's throughput beside a direct socket in the same run: a client writes a
// stream into the proxy's host socket, which joins it to the service (a sink that drops what it
// reads); the peer figure writes the same stream straight into the sink. Run with
// --benchmark_enable_random_interleaving=true on a shared machine: run one after the other,
// the two figures meet different loads and their ratio swings by half.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/services/vmservice/vmservice.h"
#include "platform/conn.h"

namespace norvak::bench {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kStream = 256u * 1024 * 1024;

// The sockets' folder, removed at exit.
struct benchDir {
  benchDir() : path(std::filesystem::temp_directory_path() / ("engine-proxy-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~benchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  const std::filesystem::path path;
};

const std::filesystem::path& Dir() {
  static const benchDir d;
  return d.path;
}

struct Sink {
  Sink() {
    listener = std::move(*platform::ListenUnix((Dir() / "sink.sock").string(), 0600, nullptr));
    task = base::Task("sink", [this] {
      std::vector<char> buf(kChunk);
      while (true) {
        auto c = listener->AcceptSocket(base::Context::Background());
        if (!c) return;
        while (::read((*c)->Fd(), buf.data(), buf.size()) > 0) {
        }
      }
    });
  }
  ~Sink() {
    listener->Close().IgnoreError();
    task.Join();
  }
  std::unique_ptr<netconn::SocketListener> listener;
  base::Task task;
};

// Writes the stream into path, then waits for the far end to close.
void Stream(const std::string& path) {
  auto c = platform::DialUnix(base::Context::Background(), path);
  if (!c) std::abort();
  static const std::vector<char> chunk(kChunk, 'x');
  for (size_t sent = 0; sent < kStream; sent += kChunk) {
    if (!(*c)->Write(chunk.data(), chunk.size()).ok()) std::abort();
  }
  ::shutdown((*c)->Fd(), SHUT_WR);
  char b;
  while (::read((*c)->Fd(), &b, 1) > 0) {
  }
}

void BM_DirectSocket(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) Stream((Dir() / "sink.sock").string());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_GuestServiceProxy(benchmark::State& state) {
  Sink sink;
  corehost::services::vmservice::Options opts;
  opts.dial = [](const base::Context& ctx, const std::string& vm) -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto c = platform::DialUnix(ctx, (Dir() / vm).string());
    if (!c) return c.error();
    return std::unique_ptr<netconn::Conn>(std::move(*c));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string host = (Dir() / "host.sock").string();
  auto init = corehost::services::vmservice::InitProxy(ctx, {"unix://" + host, "sink.sock", false}, opts);
  if (init.err || !init.start) std::abort();
  // The proxy serves from the event loop and says when it has ended.
  std::promise<void> ended;
  init.start(ctx, [&ended](base::Error) { ended.set_value(); });
  for (auto _ : state) Stream(host);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
  cancel();
  ended.get_future().wait();
}

BENCHMARK(BM_DirectSocket)->Apply(MinMedianMax<7>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestServiceProxy)->Apply(MinMedianMax<7>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
