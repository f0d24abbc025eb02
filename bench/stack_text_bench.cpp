// The calling task's stack as text, named two ways: from the debugging data (functions,
// inlined calls, files and lines) and from the symbol tables alone (what every IPC call's
// call-stack header takes). The first call of each names addresses not seen before; it is
// measured once per process, with the resident memory it leaves behind (run the bench with
// --benchmark_filter=First/symbol_tables and First/debug_data in separate runs, or in this
// order: the symbol tables first, since the debugging data, once read, stays). Later calls
// of the same stack come from what the first one found; a stack from a new place, from what
// the first one read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>

#include "base/stack.h"
#include "base/stack_names.h"
#include "bench/bench_stats.h"

namespace norvak::bench {
namespace {

double rssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return -1;
}

using TextFn = std::string (*)(int);

__attribute__((noinline)) std::string takeStack(TextFn fn) {
  std::string text = fn(0);
  asm volatile("");  // keeps the call from being a tail call
  return text;
}

void BM_StackTextFirst(benchmark::State& state, TextFn fn) {
  for (auto _ : state) {
    double before = rssKiB();
    auto start = std::chrono::steady_clock::now();
    std::string text = takeStack(fn);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["rss_growth_KiB"] = rssKiB() - before;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_CAPTURE(BM_StackTextFirst, symbol_tables, &base::CurrentStackSymbolText)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StackTextFirst, debug_data, &base::CurrentStackText)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A stack taken at a place of its own each time, after the first stack of the process: what
// each new IPC call site costs once the program has started.
template <int N>
__attribute__((noinline)) std::string takeStackAt() {
  std::string text = base::CurrentStackSymbolText();
  asm volatile("");
  return text;
}

template <int... N>
void BM_StackTextNewPlaces(benchmark::State& state, std::integer_sequence<int, N...>) {
  takeStack(&base::CurrentStackSymbolText);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (benchmark::DoNotOptimize(takeStackAt<N>()), ...);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / sizeof...(N));
  }
}
BENCHMARK_CAPTURE(BM_StackTextNewPlaces, symbol_tables, std::make_integer_sequence<int, 16>{})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StackTextAgain(benchmark::State& state, TextFn fn) {
  takeStack(fn);
  for (auto _ : state) benchmark::DoNotOptimize(takeStack(fn));
}
BENCHMARK_CAPTURE(BM_StackTextAgain, symbol_tables, &base::CurrentStackSymbolText)->Apply(MinMedianMax);
BENCHMARK_CAPTURE(BM_StackTextAgain, debug_data, &base::CurrentStackText)->Apply(MinMedianMax);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
