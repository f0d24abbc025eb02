// Repeats a benchmark and reports the spread of its figure: min, median and max (beside
// Google Benchmark's mean and deviation).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace norvak::bench {

// Called on a benchmark, or given to its Apply: MinMedianMax<7>.
template <int Repetitions = 5>
void MinMedianMax(benchmark::internal::Benchmark* b) {
  b->Repetitions(Repetitions)->ReportAggregatesOnly();
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace norvak::bench
