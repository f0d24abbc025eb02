// Log lines per second: a component logger's info line as it reaches the rotating log file
// (formatted, redacted, written), against writing a line of the same bytes plainly, from one
// thread and from 50 at once into one file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logger/logger.h"

namespace norvak::bench {
namespace {

// About the length of an IPC answer line.
constexpr const char* kMessage =
    "(6a1f03c2-7) 3214c512-BackendAPI S->C corehost.exe GET /engine/state (231.763µs): {\"state\":\"running\"}";
const std::string kLine = std::string("[2026-12-17T19:39:23.820843735Z][corehost.ipc] ") + kMessage + "\n";

// The thread's time in user space so far, which the kernel's part of a write (the same for a
// line and its floor) leaves out, and which other work on the machine sways less.
double userSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
}

// Counts the lines, and with `since` (userSeconds at the start) the user-space time of each.
void Count(benchmark::State& state, double since = -1) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
  if (since >= 0) {
    state.counters["user_ns"] =
        benchmark::Counter((userSeconds() - since) * 1e9 / static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
  }
}

// Every figure with its spread over the repetitions.
void Spread(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Threads(1)->Threads(50);
  MinMedianMax(b);
}

void BM_FileLogLine(benchmark::State& state) {
  BenchEnv::Get();
  auto log = logger::Component("ipc");
  const double since = userSeconds();
  for (auto _ : state) {
    log.Info(kMessage);
  }
  Count(state, since);
}
BENCHMARK(BM_FileLogLine)->Apply(Spread);

// The making of the line by the formatter alone (time, fields, formatting, redaction), as a
// hook other than the file's gets the entry, handed to a hook that drops it. The file hook
// alone makes its line in place, without the entry: what that adds is BM_FileLogLine less
// BM_RotatingFileWrite.
void BM_LineMadeNotWritten(benchmark::State& state) {
  struct dropHook : logger::Hook {
    logger::desktopFormatter formatter{"corehost.exe", false, logger::FileTimeLayout};
    std::vector<logger::Level> Levels() override { return {logger::Level::Info}; }
    base::Error Fire(const logger::Entry& entry) override {
      thread_local std::string line;
      line.clear();
      base::Error err = formatter.FormatTo(entry, line);
      benchmark::DoNotOptimize(line.data());
      return err;
    }
  };
  static const std::shared_ptr<logger::Logger> made = [] {
    auto l = std::make_shared<logger::Logger>();
    l->SetOutput(logger::Discard());
    l->AddHook(std::make_shared<dropHook>());
    return l;
  }();
  const logger::ComponentLogger log(made, {{"component", std::string("ipc")}});
  for (auto _ : state) {
    log.Info(kMessage);
  }
  Count(state);
}
BENCHMARK(BM_LineMadeNotWritten)->Apply(Spread);

// The floor: a write(2) per line to one file that every thread shares, as a log file that
// loses nothing at a crash must do.
void BM_PlainWritePerLine(benchmark::State& state) {
  static const int fd = ::open((BenchEnv::Get().Root() + "/plain.log").c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Kept about the size of a rotating log file rather than growing with every run.
  if (state.thread_index() == 0) benchmark::DoNotOptimize(::ftruncate(fd, 0));
  const double since = userSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  }
  Count(state, since);
}
BENCHMARK(BM_PlainWritePerLine)->Apply(Spread);

// The rotating file alone, the line already made: what the file's size limit and rotation
// add to the floor, apart from making the line.
void BM_RotatingFileWrite(benchmark::State& state) {
  static const std::shared_ptr<logger::LogFile> file = *logger::Open(BenchEnv::Get().Root() + "/rotating", "bench");
  const double since = userSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(file->Write(kLine));
  }
  Count(state, since);
}
BENCHMARK(BM_RotatingFileWrite)->Apply(Spread);

// For scale: the same bytes through a stdio buffer, which a crash would lose.
void BM_PlainBufferedWrite(benchmark::State& state) {
  BenchEnv& env = BenchEnv::Get();
  FILE* f = std::fopen((env.Root() + "/buffered.log").c_str(), "a");
  for (auto _ : state) {
    std::fwrite(kLine.data(), 1, kLine.size(), f);
  }
  std::fclose(f);
  Count(state);
}
BENCHMARK(BM_PlainBufferedWrite)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
