// Merging an image's layers: two layers of 250,000 nodes each (folders of files, whiteouts and
// an opaque folder in the upper one), the image's merged view made by NewImage. Goal: at most
// 1 s for the 500,000 nodes. Beside it, the walk alone (counting the nodes) is the floor a
// merge cannot go under.
#include <benchmark/benchmark.h>

#include "bench/bench_stats.h"
#include "osmason/pkg/common/container-filesystem/datastructures/datastructures.h"

namespace ds = norvak::osmason::common::containerfs::datastructures;

namespace {

ds::Layer makeLayer(const std::string& tag, int folders, int files, bool whiteouts) {
  ds::Layer l;
  for (int d = 0; d < folders; ++d) {
    const std::string dir = "/usr/share/d" + std::to_string(d);
    for (int f = 0; f < files; ++f) {
      ds::ImageFileInfo r;
      std::string name = (whiteouts && f % 10 == 0) ? ".wh.f" + std::to_string(f + 1) : tag + std::to_string(f);
      if (whiteouts && d % 100 == 0 && f == 0) name = ".wh..wh..opq";
      r.Path = dir + "/" + name;
      r.info.Name = name;
      r.info.Size = f;
      l.AddFile(std::move(r));
    }
  }
  return l;
}

const ds::Layer& lower() {
  static const ds::Layer* l = new ds::Layer(makeLayer("f", 2500, 100, false));
  return *l;
}
const ds::Layer& upper() {
  static const ds::Layer* l = new ds::Layer(makeLayer("g", 2500, 100, true));
  return *l;
}

void BM_MergeTwoLayersOf250kNodes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ds::Layer> layers;
    layers.push_back(lower().Copy());
    layers.push_back(upper().Copy());
    state.ResumeTiming();
    auto img = ds::NewImage(std::move(layers), {});
    benchmark::DoNotOptimize(img);
    state.PauseTiming();
    state.counters["nodes"] = static_cast<double>((*img)->GetSize());
    img = norvak::base::Result<std::shared_ptr<const ds::Image>>(std::shared_ptr<const ds::Image>());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MergeTwoLayersOf250kNodes)->Unit(benchmark::kMillisecond)->Apply(norvak::bench::MinMedianMax<5>);

void BM_CountNodesOfBothLayers(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(lower().CountNodes() + upper().CountNodes());
  }
}
BENCHMARK(BM_CountNodesOfBothLayers)->Unit(benchmark::kMillisecond)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

BENCHMARK_MAIN();
