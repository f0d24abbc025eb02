// 10,000 usage events through the write cache, each stored and then confirmed by a sink,
// against appending the same bytes to a file. Every confirmation replaces the file with what is
// still held, so confirming events one by one costs the square of the queue's length (measured
// at 1,000 and 2,000 events: 10,000 would take minutes); the usage-analytics transport confirms
// a delivered batch (100 events) with one rewrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/json_any.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"

namespace norvak::bench {
namespace {

using corehost::analytics::writecache::cache;
using corehost::analytics::writecache::Entry;

constexpr int kEvents = 10000;

std::vector<Entry> Events(int n = kEvents) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.EventId = "dailyHeartbeat";
    e.EventUuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    e.Properties = {{"sessionId", "run"}, {"app version name", "4.40.0"}, {"count", i}, {"engine", "linux/wsl2"}};
    e.Context = {{"direct", true}, {"os", "windows"}};
    out.push_back(std::move(e));
  }
  return out;
}

std::string File() { return BenchEnv::Get().Root() + "/wc.dat"; }

void ThroughCache(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(1));
  auto events = Events(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::filesystem::remove(File());
    cache c(File(), "run");
    for (const auto& e : events) c.Store(e);
    std::vector<std::string> ids;
    for (const auto& e : events) {
      ids.push_back(e.EventUuid);
      if (ids.size() == batch) {
        c.SuccessAll(ids);
        ids.clear();
      }
    }
    if (!ids.empty()) c.SuccessAll(ids);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: the same lines appended to a file, one write each, nothing removed.
void AppendOnly(benchmark::State& state) {
  auto events = Events();
  std::vector<std::string> lines;
  for (const auto& e : events) lines.push_back(*base::json::Marshal(e) + "\n");
  for (auto _ : state) {
    std::filesystem::remove(File());
    for (const auto& l : lines) {
      int fd = ::open(File().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (::write(fd, l.data(), l.size()) < 0) state.SkipWithError("write failed");
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// Arguments: events, events per confirmation. One by one, twice the events cost four times as much.
BENCHMARK(ThroughCache)
    ->Args({kEvents, 100})
    ->Args({1000, 1})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Apply(MinMedianMax<3>)
    ->Iterations(1);
BENCHMARK(AppendOnly)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<3>)->Iterations(1);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
