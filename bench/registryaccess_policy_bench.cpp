// The allow-list check of every proxied pull: IsInPolicy over 1,000 name entries beside a hash-set
// lookup of the same names in the same run, for a name that matches the last entry, a name
// below an entry and a name that matches none.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "bench/bench_stats.h"
#include "common/pkg/registryaccesstypes/registryaccesstypes.h"

namespace norvak::bench {
namespace {

constexpr int kEntries = 1000;

std::string Name(int i) { return "registry" + std::to_string(i) + ".example.com"; }

const registryaccesstypes::Access& Policy() {
  static const registryaccesstypes::Access a = [] {
    registryaccesstypes::Access a;
    for (int i = 0; i < kEntries; ++i) a.Allow.push_back(registryaccesstypes::ParseValue(Name(i)));
    return a;
  }();
  return a;
}

const std::unordered_set<std::string>& Set() {
  static const std::unordered_set<std::string> s = [] {
    std::unordered_set<std::string> s;
    for (int i = 0; i < kEntries; ++i) s.insert(Name(i) + ".");
    return s;
  }();
  return s;
}

const char* Host(int64_t which) {
  static const std::string last = Name(kEntries - 1), below = "a." + Name(kEntries - 1), none = "other.example.org";
  return which == 0 ? last.c_str() : which == 1 ? below.c_str() : none.c_str();
}

void BM_IsInPolicy(benchmark::State& state) {
  const char* host = Host(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Policy().IsInPolicy(host));
}
BENCHMARK(BM_IsInPolicy)->Arg(0)->Arg(1)->Arg(2)->Apply(MinMedianMax<5>);

// The floor: one exact lookup of the host with its trailing dot (no suffix rule).
void BM_HashSetLookup(benchmark::State& state) {
  std::string host = Host(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Set().count(host + "."));
}
BENCHMARK(BM_HashSetLookup)->Arg(0)->Arg(1)->Arg(2)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
