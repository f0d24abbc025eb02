// Watching, in the same run, on a tmpfs of the benchmark's own: the time from a write to the
// watcher's report (p50 and p99 as counters) for fanotify and for the host's inotify tree
// watcher; the time from a write to the local endpoint's Poll with the inotify watcher and with
// polling (the endpoint strobes Poll on each reported path, so the two inotify rows show what
// that hop adds to the fanotify row as well); and a burst of 100,000 written files through
// fanotify beside inotifywait (inotify-tools) on the same burst, until the last file is reported;
// and the threads that 20 idle watchers of each kind add.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "sync/pkg/filesystem/watching/watching.h"
#include "sync/pkg/synchronization/endpoint/local/local.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
namespace watching = sync::filesystem::watching;
using Clock = std::chrono::steady_clock;

constexpr int kBurstFiles = 100000;

// A tmpfs mounted for the run, so that fanotify's file-system-wide mark sees only this
// benchmark's writes.
const std::string& Top() {
  static const std::string top = [] {
    std::string d = "/var/tmp/norvak-watch-bench-" + std::to_string(getpid());
    fs::create_directories(d);
    if (mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1g") != 0) {
      std::perror("mounting the benchmark's tmpfs (needs root)");
      std::abort();
    }
    std::atexit([] {
      std::string d = "/var/tmp/norvak-watch-bench-" + std::to_string(getpid());
      umount2(d.c_str(), MNT_DETACH);
      fs::remove_all(d);
    });
    ::setenv("SYNCWRIGHT_DATA_DIRECTORY", (d + "/data").c_str(), 1);
    return d;
  }();
  return top;
}

// A fresh folder under the tmpfs.
std::string Fresh(const std::string& name) {
  std::string d = Top() + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void WriteFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// The next path the watcher reports within the limit; empty at its end or the limit.
std::optional<std::string> NextPath(watching::RecursiveWatcher& w, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::optional<std::string> path;
  base::Select(ctx, {base::SelectCase::Recv<std::string>(w.Events(), [&](std::optional<std::string> v) { path = v; }),
                     base::SelectCase::Recv<base::Error>(w.Errors(), [&](std::optional<base::Error>) {})});
  cancel();
  return path;
}

// Writes one file at a time and times it until the watcher names it.
void WriteToEvent(benchmark::State& state, watching::RecursiveWatcher& w, const std::string& root) {
  constexpr int kSamples = 200;
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kSamples; ++i, ++n) {
      while (NextPath(w, std::chrono::milliseconds(5))) {
      }
      const std::string name = "f" + std::to_string(n);
      auto t0 = Clock::now();
      WriteFile(root + "/" + name, "x");
      while (true) {
        auto p = NextPath(w, std::chrono::seconds(10));
        if (!p) std::abort();
        if (*p == name) break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  Report(state, us);
}

void BM_WriteToEvent_Fanotify(benchmark::State& state) {
  const std::string root = Fresh("fanotify");
  auto w = watching::NewFanotifyWatcher(Top(), root);
  if (!w.ok()) {
    state.SkipWithError(w.error().Message().c_str());
    return;
  }
  WriteToEvent(state, **w, root);
  (*w)->Terminate().IgnoreError();
}
BENCHMARK(BM_WriteToEvent_Fanotify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// The threads of this process.
int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The threads that state.range(0) idle watchers add, each on a folder of its own, once the pool's
// workers that their set-up woke have ended (an idle worker ends after 3 s).
template <typename Make>
void IdleThreads(benchmark::State& state, const std::string& name, Make make) {
  const int watchers = static_cast<int>(state.range(0));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const int before = ThreadCount();
  std::vector<std::unique_ptr<watching::RecursiveWatcher>> ws;
  for (int i = 0; i < watchers; ++i) {
    auto w = make(Fresh(name + "-" + std::to_string(i)));
    if (!w.ok()) {
      state.SkipWithError(w.error().Message().c_str());
      return;
    }
    ws.push_back(std::move(*w));
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (auto _ : state) state.counters["threads_added"] = ThreadCount() - before;
  for (auto& w : ws) w->Terminate().IgnoreError();  // the figure is taken
}

void BM_IdleThreads_Fanotify(benchmark::State& state) {
  IdleThreads(state, "idle-fanotify",
              [](const std::string& root) { return watching::NewFanotifyWatcher(Top(), root); });
}
BENCHMARK(BM_IdleThreads_Fanotify)->Arg(20)->Iterations(1)->Apply(MinMedianMax<3>);

void BM_IdleThreads_Inotify(benchmark::State& state) {
  IdleThreads(state, "idle-inotify",
              [](const std::string& root) { return watching::NewTreeWatcher(root, std::chrono::seconds(5)); });
}
BENCHMARK(BM_IdleThreads_Inotify)->Arg(20)->Iterations(1)->Apply(MinMedianMax<3>);

void BM_WriteToEvent_Inotify(benchmark::State& state) {
  const std::string root = Fresh("inotify");
  auto w = watching::NewTreeWatcher(root, std::chrono::seconds(5));
  if (!w.ok()) std::abort();
  WriteToEvent(state, **w, root);
  (*w)->Terminate().IgnoreError();
}
BENCHMARK(BM_WriteToEvent_Inotify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// Writes one file at a time while Poll waits and times it until Poll returns; a Poll woken
// before the write (the endpoint's own scans strobe it too) is not counted.
void WriteToPoll(benchmark::State& state, sync::synchronization::WatchMode mode, int samples) {
  sync::syncwright::SetSide(sync::syncwright::Side::Host);
  const std::string root = Fresh(mode == sync::synchronization::WatchMode::ForcePoll ? "polled" : "endpoint");
  sync::synchronization::Configuration c;
  c.set_watchmode(static_cast<int32_t>(mode));
  c.set_watchpollinginterval(1);
  auto e = sync::endpoint::local::NewEndpoint({}, root, "watch-bench", sync::synchronization::Version::Version1, c, true);
  if (!e.ok()) std::abort();
  auto& endpoint = **e;
  auto pollFor = [&](std::chrono::milliseconds limit) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    // Poll answers no error when its context ends too: only a live context means a change.
    base::Error err = endpoint.Poll(ctx);
    bool changed = !err && !ctx.IsDone();
    cancel();
    return changed;
  };
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    us.clear();
    while (static_cast<int>(us.size()) < samples) {
      while (pollFor(std::chrono::milliseconds(mode == sync::synchronization::WatchMode::ForcePoll ? 1200 : 50))) {
      }
      std::atomic<int64_t> woke{0};
      base::Task waiter("poll", [&] {
        if (pollFor(std::chrono::seconds(10))) woke = Clock::now().time_since_epoch().count();
      });
      // Let the waiter reach Poll; a strobe that comes first is still latched for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto t0 = Clock::now();
      WriteFile(root + "/f" + std::to_string(n++), "x");
      waiter.Join();
      if (woke == 0) std::abort();
      auto t1 = Clock::time_point(Clock::duration(woke.load()));
      if (t1 < t0) continue;
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  Report(state, us);
  endpoint.Shutdown().IgnoreError();
}

void BM_WriteToPoll_Inotify(benchmark::State& state) { WriteToPoll(state, sync::synchronization::WatchMode::Portable, 200); }
BENCHMARK(BM_WriteToPoll_Inotify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// Polling scans every second, so fewer samples: p99 is their maximum.
void BM_WriteToPoll_Polling(benchmark::State& state) { WriteToPoll(state, sync::synchronization::WatchMode::ForcePoll, 20); }
BENCHMARK(BM_WriteToPoll_Polling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

// kBurstFiles files, each written once, as fast as one thread can.
void Burst(const std::string& dir) {
  for (int i = 0; i < kBurstFiles; ++i) WriteFile(dir + "/f" + std::to_string(i), "x");
}

void BM_Burst_Fanotify(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = Fresh("burst-fanotify");
    auto w = watching::NewFanotifyWatcher(Top(), root);
    if (!w.ok()) {
      state.SkipWithError(w.error().Message().c_str());
      return;
    }
    const std::string last = "f" + std::to_string(kBurstFiles - 1);
    int64_t events = 0;
    bool ended = false;
    state.ResumeTiming();
    base::Task writer("burst", [&] { Burst(root); });
    // One deadline for the whole burst, so that the reading costs no more than the watcher's own.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    while (true) {
      std::optional<std::string> p;
      std::optional<base::Error> why;
      base::Select(ctx, {base::SelectCase::Recv<std::string>((*w)->Events(), [&](std::optional<std::string> v) { p = v; }),
                         base::SelectCase::Recv<base::Error>((*w)->Errors(), [&](std::optional<base::Error> e) { why = e; })});
      if (!p) {
        ended = true;  // an overflow or a stall: the endpoint would rescan
        state.SetLabel(why && *why ? why->Message() : "no event within 30 s");
        break;
      }
      ++events;
      if (*p == last) break;
    }
    cancel();
    writer.Join();
    state.PauseTiming();
    state.counters["events"] = static_cast<double>(events);
    state.counters["ended_early"] = ended ? 1 : 0;
    (*w)->Terminate().IgnoreError();
    fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Burst_Fanotify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

void BM_Burst_Inotifywait(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = Fresh("burst-inotifywait");
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execlp("inotifywait", "inotifywait", "-m", "-r", "-e", "modify", "--format", "%f", root.c_str(), nullptr);
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    FILE* errs = fdopen(err[0], "r");
    char line[512];
    // It says so on its standard error once every watch is set.
    while (fgets(line, sizeof line, errs) && !std::string_view(line).starts_with("Watches established")) {
    }
    FILE* lines = fdopen(out[0], "r");
    const std::string last = "f" + std::to_string(kBurstFiles - 1) + "\n";
    int64_t events = 0;
    state.ResumeTiming();
    base::Task writer("burst", [&] { Burst(root); });
    while (fgets(line, sizeof line, lines)) {
      ++events;
      if (last == line) break;
    }
    writer.Join();
    state.PauseTiming();
    state.counters["events"] = static_cast<double>(events);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fclose(lines);
    fclose(errs);
    fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Burst_Inotifywait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(MinMedianMax<3>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
