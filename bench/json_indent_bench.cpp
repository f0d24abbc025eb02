// Indenting deeply nested arrays. Without indentation text the output grows linearly with the
// depth, and so must the time (the per-item figure stays flat across the depths); with a
// two-space indentation the output, and the time, grow with the square of the depth.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "bench/bench_stats.h"

namespace norvak::bench {
namespace {

void Nested(benchmark::State& state, const char* indent) {
  const auto depth = static_cast<size_t>(state.range(0));
  const std::string compact = std::string(depth, '[') + "1" + std::string(depth, ']');
  size_t written = 0;
  for (auto _ : state) {
    std::string out;
    if (base::json::Indent(out, compact, "", indent)) std::abort();
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * depth));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

void BM_IndentNested_NoIndent(benchmark::State& state) { Nested(state, ""); }
void BM_IndentNested_TwoSpaces(benchmark::State& state) { Nested(state, "  "); }

BENCHMARK(BM_IndentNested_NoIndent)->RangeMultiplier(4)->Range(256, 8192)->Apply(MinMedianMax<>);
BENCHMARK(BM_IndentNested_TwoSpaces)->RangeMultiplier(4)->Range(256, 8192)->Apply(MinMedianMax<>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
