// Log lines per second: a component logger's info line as it reaches the rotating log file
// (formatted, redacted, written), against writing a line of the same bytes plainly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_env.h"
#include "common/pkg/logger/logger.h"

namespace norvak::bench {
namespace {

// About the length of an IPC answer line.
constexpr const char* kMessage =
    "(6a1f03c2-7) 3214c512-BackendAPI S->C corehost.exe GET /engine/state (231.763µs): {\"state\":\"running\"}";
const std::string kLine = std::string("[2026-12-17T19:39:23.820843735Z][corehost.ipc] ") + kMessage + "\n";

void BM_FileLogLine(benchmark::State& state) {
  BenchEnv::Get();
  auto log = logger::Component("ipc");
  for (auto _ : state) {
    log.Info(kMessage);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_FileLogLine)->UseRealTime();

// The floor: the same bytes through a stdio buffer.
void BM_PlainBufferedWrite(benchmark::State& state) {
  BenchEnv& env = BenchEnv::Get();
  FILE* f = std::fopen((env.Root() + "/plain.log").c_str(), "a");
  for (auto _ : state) {
    std::fwrite(kLine.data(), 1, kLine.size(), f);
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_PlainBufferedWrite)->UseRealTime();

// A write(2) per line, as a log file that loses nothing at a crash must do.
void BM_PlainWritePerLine(benchmark::State& state) {
  BenchEnv& env = BenchEnv::Get();
  int fd = ::open((env.Root() + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_PlainWritePerLine)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
