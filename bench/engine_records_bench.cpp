// Decoding a 1,000-container list answer into container summary records, against plain parses
// of the same bytes by nlohmann-json and simdjson (which build generic trees and check nothing
// against a record), and against the two floors a decode stands on: the syntax check and the
// allocations of the records themselves. Run with --benchmark_enable_random_interleaving=true
// on a shared machine, so that load changes touch every figure alike.
//
// Freeing a decoded list hands its 2.4 MB back to glibc, which returns the top of its heap to
// the kernel once that exceeds a threshold it adjusts as it goes; the next list then faults in
// fresh zeroed pages (about 600 a decode). Whether that happened depended on what ran before,
// so the allocator keeps freed memory throughout (trimmed:0, the work of the decode alone), and
// trimmed:1 hands every free page back before each list, untimed (the next list pays for the
// faults, as in a process whose heap shrinks back between lists).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json_any.h"
#include "bench/bench_stats.h"
#include "engineclient/api/types/container/container.h"

namespace norvak::bench {
namespace {

namespace container = engineclient::api::types::container;

// About what an engine answers for one container.
std::string ContainerEntry(int i) {
  return base::Sprintf(
      R"({"Id":"%064d","Names":["/web-%d"],"Image":"localhost/web:1.%d","ImageID":"sha256:%064d",)"
      R"("Command":"sh -c 'sleep 1000'","Created":%d,"Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":%d,"Type":"tcp"}],)"
      R"("Labels":{"com.example.team":"web","com.example.index":"%d"},"State":"running","Status":"Up %d minutes",)"
      R"("HostConfig":{"NetworkMode":"bridge"},"NetworkSettings":{"Networks":{"bridge":{"IPAMConfig":null,"Links":null,)"
      R"("Aliases":null,"MacAddress":"02:42:ac:11:00:02","NetworkID":"%064d","EndpointID":"%064d","Gateway":"10.88.0.1",)"
      R"("IPAddress":"10.88.%d.%d","IPPrefixLen":16,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,)"
      R"("DriverOpts":null,"DNSNames":null}}},"Mounts":[{"Type":"volume","Name":"data-%d","Source":"/var/lib/volumes/data-%d",)"
      R"("Destination":"/data","Driver":"local","Mode":"z","RW":true,"Propagation":""}]})",
      i, i, i % 10, i, 1700000000 + i, 30000 + i % 30000, i, i % 60, i, i, i / 250, i % 250, i, i);
}

// Fixed thresholds turn off glibc's adjustment of them, so that every figure runs alike.
void KeepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// For trimmed:1, called at the start of each iteration.
void ReturnFreedMemory(benchmark::State& state) {
  if (state.range(0) == 0) return;
  state.PauseTiming();
  malloc_trim(0);
  state.ResumeTiming();
}

const std::string& ListAnswer() {
  static const std::string answer = [] {
    std::string out = "[";
    for (int i = 0; i < 1000; i++) {
      if (i > 0) out += ',';
      out += ContainerEntry(i);
    }
    out += ']';
    return out;
  }();
  return answer;
}

void BM_DecodeContainerList(benchmark::State& state) {
  KeepFreedMemory();
  const std::string& answer = ListAnswer();
  for (auto _ : state) {
    ReturnFreedMemory(state);
    std::vector<container::Summary> list;
    base::Error err = base::json::Unmarshal(answer, list);
    if (err || list.size() != 1000) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DecodeContainerList)->ArgName("trimmed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

// The floor that memory sets: building (and dropping) the same records by copying decoded ones
// makes every allocation the decode makes, and reads no JSON.
void BM_CopyContainerList(benchmark::State& state) {
  KeepFreedMemory();
  std::vector<container::Summary> decoded;
  if (base::json::Unmarshal(ListAnswer(), decoded)) state.SkipWithError("decoding failed");
  for (auto _ : state) {
    ReturnFreedMemory(state);
    std::vector<container::Summary> list = decoded;
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CopyContainerList)->ArgName("trimmed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

// The syntax check alone (simdjson's parse of a copy of the bytes), which every decode makes.
void BM_ValidContainerList(benchmark::State& state) {
  KeepFreedMemory();
  const std::string& answer = ListAnswer();
  for (auto _ : state) {
    bool ok = base::json::Valid(answer);
    if (!ok) state.SkipWithError("validation failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ValidContainerList)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

void BM_NlohmannParseContainerList(benchmark::State& state) {
  KeepFreedMemory();
  const std::string& answer = ListAnswer();
  for (auto _ : state) {
    nlohmann::json tree = nlohmann::json::parse(answer);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_NlohmannParseContainerList)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

void BM_SimdjsonParseContainerList(benchmark::State& state) {
  KeepFreedMemory();
  const simdjson::padded_string answer(ListAnswer());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(answer).get(root) != simdjson::SUCCESS) state.SkipWithError("parsing failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SimdjsonParseContainerList)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<7>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
