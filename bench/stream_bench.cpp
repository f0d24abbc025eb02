// Event fan-out: one IPC server streams pushed events to 100 connected readers, against the
// floor of writing the same line to 100 connected Unix socket pairs from one thread. Each
// iteration pushes a batch of events and waits until every reader holds all of them; the
// batch stays under the stream's per-client backlog so that no reader is dropped. With a
// batch of one the iteration time is the push-to-last-reader latency; the latency counters
// give it per event in larger batches too.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "platform/pipe.h"

namespace norvak::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaders = 100;

// One reading thread per connected socket. A line counts when "}\n" ends it: every event
// line does, and neither the HTTP head nor the chunk framing contains it.
class Readers {
 public:
  // `skip`: lines each reader sees before the benchmark's events (the stream's "ready").
  Readers(size_t batch, int64_t skip) : batch_(batch), skip_(skip) {}
  ~Readers() { Join(); }

  void Add(int fd) {
    fds_.push_back(fd);
    arrivals_.emplace_back(batch_);
    std::vector<Clock::time_point>& arrivals = arrivals_.back();
    threads_.emplace_back([this, fd, &arrivals] { Read(fd, arrivals); });
  }
  // The next `lines` in total (over all readers) are what Wait waits for.
  void Expect(int64_t lines) { expected_ += lines; }
  void Wait() {
    for (int64_t seen = total_.load(); seen < expected_.load(); seen = total_.load()) total_.wait(seen);
  }
  // When the slowest reader got event `i` of the batch just waited for.
  Clock::time_point LastArrival(size_t i) const {
    Clock::time_point last{};
    for (const auto& arrivals : arrivals_) last = std::max(last, arrivals[i]);
    return last;
  }
  // Hangs up every reader and waits for its thread.
  void Join() {
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  void Read(int fd, std::vector<Clock::time_point>& arrivals) {
    char buf[64 * 1024];
    char prev = 0;
    int64_t count = 0;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      Clock::time_point now = Clock::now();
      int64_t lines = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n' && prev == '}') {
          ++count;
          ++lines;
          if (count > skip_) arrivals[static_cast<size_t>(count - skip_ - 1) % batch_] = now;
        }
        prev = buf[i];
      }
      if (lines == 0) continue;
      if (total_.fetch_add(lines) + lines >= expected_.load()) total_.notify_all();
    }
  }

  const size_t batch_;
  const int64_t skip_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> expected_{0};
  std::vector<int> fds_;
  // A std::vector would move the arrival lists from under running threads.
  std::deque<std::vector<Clock::time_point>> arrivals_;
  std::vector<std::thread> threads_;
};

// Runs the measured loop: `push(i)` sends event i of a batch to every reader.
template <typename Push>
void RunFanout(benchmark::State& state, Readers& readers, Push push) {
  const auto batch = static_cast<size_t>(state.range(0));
  std::vector<Clock::time_point> pushed(batch);
  std::vector<double> latencies_us;
  for (auto _ : state) {
    readers.Expect(static_cast<int64_t>(batch) * kReaders);
    for (size_t i = 0; i < batch; ++i) {
      pushed[i] = Clock::now();
      push(i);
    }
    readers.Wait();
    for (size_t i = 0; i < batch; ++i) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(readers.LastArrival(i) - pushed[i]).count());
    }
  }
  const auto events = static_cast<int64_t>(state.iterations()) * state.range(0);
  state.SetItemsProcessed(events);
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(events) * kReaders,
                                                      benchmark::Counter::kIsRate);
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  double sum = 0;
  for (double l : latencies_us) sum += l;
  state.counters["lat_mean_us"] = sum / static_cast<double>(latencies_us.size());
  state.counters["lat_p50_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["lat_p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
}

// The line an event stream carries for one event.
std::string EventLine() {
  auto line = base::json::Marshal(ipc::ipcstream::NewEvent("bench", "tick", {{"n", 0}}));
  return *line + "\n";
}

void BM_StreamFanout(benchmark::State& state) {
  BenchEnv::Get();
  // A pipe per run: an earlier run's socket file may linger until its listener is gone.
  static int runs = 0;
  const std::string pipe = base::Sprintf(R"(\\.\pipe\benchStream%d)", ++runs);
  auto listener = platform::ListenPipe(pipe);
  auto socket_path = platform::PipeSocketPath(pipe);
  if (!listener.ok() || !socket_path.ok()) {
    state.SkipWithError("cannot listen on the pipe");
    return;
  }
  auto server = ipc::NewServer("bench", "bench");
  base::Channel<ipc::ipcstream::Event>& events = ipc::ipcstream::PushEventsChan(*server, "/events");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serving("bench server", [&, ctx = ctx] { server->Run(ctx, **listener).IgnoreError(); });

  Readers readers(static_cast<size_t>(state.range(0)), 1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path->c_str(), sizeof(addr.sun_path) - 1);
  const std::string request = "GET /events HTTP/1.1\r\nHost: ipc\r\n\r\n";
  bool connected = true;
  for (int r = 0; r < kReaders && connected; ++r) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    if (connected) {
      readers.Add(fd);
    } else {
      close(fd);
    }
  }
  if (connected) {
    // Every reader holds its "ready" line, so every connection is subscribed.
    readers.Expect(kReaders);
    readers.Wait();
    RunFanout(state, readers, [&](size_t i) {
      events.Send(ipc::ipcstream::NewEvent("bench", "tick", {{"n", i}})).IgnoreError();
    });
  } else {
    state.SkipWithError("cannot connect a reader");
  }
  readers.Join();
  cancel();
  serving.Join();
}
BENCHMARK(BM_StreamFanout)->ArgName("batch")->Arg(1)->Arg(100)->UseRealTime();

// The floor: the same line written by one thread to 100 connected socket pairs.
void BM_SocketPairFanout(benchmark::State& state) {
  const std::string line = EventLine();
  Readers readers(static_cast<size_t>(state.range(0)), 0);
  std::vector<int> writers;
  for (int r = 0; r < kReaders; ++r) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      break;
    }
    writers.push_back(fds[0]);
    readers.Add(fds[1]);
  }
  if (writers.size() == kReaders) {
    RunFanout(state, readers, [&](size_t) {
      for (int fd : writers) (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    });
  }
  readers.Join();
  for (int fd : writers) close(fd);
}
BENCHMARK(BM_SocketPairFanout)->ArgName("batch")->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
