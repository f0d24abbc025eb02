// The VM's log ring ingest: 8 producers each write lines, one write per line as a daemon's
// unbuffered output does, into a pipe that the ring reads, cuts and stores; against the same
// lines written by 8 producers into pipes that are only drained (the floor). Both sides use
// pipes, so that the difference is the ring's own work; a third figure feeds the ring through
// socket pairs, the streams daemons get from the ring's logger.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "osmason/pkg/init/memlogd/memlogd.h"
#include "platform/conn.h"

namespace norvak::bench {
namespace {

constexpr int kProducers = 8;
constexpr int kLinesEach = 20000;
const std::string kLine =
    "time=\"2026-12-18T07:39:23.820843735Z\" level=info msg=\"container started\" id=3214c512b0 runtime=runc\n";

void Produce(int fd) {
  for (int i = 0; i < kLinesEach; i++) {
    if (::write(fd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) std::abort();
  }
  ::close(fd);
}

void Count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kProducers * kLinesEach);
  state.SetBytesProcessed(state.iterations() * kProducers * kLinesEach * static_cast<int64_t>(kLine.size()));
}

// The ring reads its streams only while it serves, and serving needs a query socket: one
// whose name is gone at once, as no reader comes.
osmason::init::memlogd::Memlogd& Ring() {
  static auto* ring = [] {
    char dir[] = "/tmp/norvak-logring-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    const std::string path = std::string(dir) + "/query.sock";
    auto query = platform::ListenUnix(path, 0600, nullptr);
    ::unlink(path.c_str());
    ::rmdir(dir);
    if (!query.ok()) std::abort();
    auto* r = new osmason::init::memlogd::Memlogd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), std::move(*query));
    r->Start(base::Context::Background(), [](base::Error) {});
    return r;
  }();
  return *ring;
}

// Waits until the ring has read everything its stream on `watched` (a second descriptor of the
// ring's end) held: the producer has closed its end by then.
void AwaitRead(int watched) {
  for (int left = 1; ::ioctl(watched, FIONREAD, &left) == 0 && left > 0;) sched_yield();
  ::close(watched);
}

// One round: 8 producers, each into its own stream (pipe or socket pair) that the ring reads.
void RingRound(bool sockets) {
  std::vector<std::thread> threads;
  std::vector<int> watched;
  for (int p = 0; p < kProducers; p++) {
    int fds[2];
    if (sockets) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      int size = 1 << 20;
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    } else if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::abort();
    }
    watched.push_back(::dup(fds[0]));
    Ring().ReadStream(fds[0], "daemon");
    threads.emplace_back(Produce, fds[1]);
  }
  for (auto& t : threads) t.join();
  for (int fd : watched) AwaitRead(fd);
}

void BM_RingIngest(benchmark::State& state) {
  for (auto _ : state) RingRound(false);
  Count(state);
}
BENCHMARK(BM_RingIngest)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

void BM_RingIngestSocketPairs(benchmark::State& state) {
  for (auto _ : state) RingRound(true);
  Count(state);
}
BENCHMARK(BM_RingIngestSocketPairs)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

void BM_PipeFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
      int pp[2];
      if (::pipe2(pp, O_CLOEXEC) != 0) std::abort();
      threads.emplace_back([fd = pp[0]] {
        char buf[64 * 1024];
        while (::read(fd, buf, sizeof(buf)) > 0) {
        }
        ::close(fd);
      });
      threads.emplace_back(Produce, pp[1]);
    }
    for (auto& t : threads) t.join();
  }
  Count(state);
}
BENCHMARK(BM_PipeFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
