// The data disk at engine stop: our in-place compaction of a disk with 256 MiB written, half
// of it zeros, beside qemu-img writing a compacted copy of the same disk (the peer), and the
// metadata read of every start beside qemu-img info.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "platform/env_testing.h"

namespace {

namespace fs = std::filesystem;
using norvak::base::Command;
namespace vhdx = norvak::windows::vhdx;

// A disk as the VM leaves it: 128 data blocks, and 128 blocks it zeroed.
class Disk {
 public:
  Disk() {
    if (vhdx::Create(Template(), uint64_t{1} << 40)) std::abort();
    std::vector<std::string> args;
    for (int i = 0; i < 256; i++) {
      args.push_back("-c");
      args.push_back("write -P " + std::string(i % 2 ? "0" : "0x5a") + " " + std::to_string(i) + "M 1M");
    }
    args.push_back(Template());
    Command io("qemu-io", args);
    if (io.Run()) std::abort();
  }
  std::string Template() const { return dir_.path() + "/template.vhdx"; }
  // A fresh copy to change.
  std::string Fresh() const {
    const std::string path = dir_.path() + "/disk.vhdx";
    fs::remove(path);
    fs::remove(dir_.path() + "/copy.vhdx");
    fs::copy_file(Template(), path);
    return path;
  }
  std::string Copy() const { return dir_.path() + "/copy.vhdx"; }

 private:
  norvak::platform::testing::TempDir dir_;
};

const Disk& TheDisk() {
  static const Disk* disk = new Disk();
  return *disk;
}

void BM_CompactInPlace(benchmark::State& state) {
  const Disk& disk = TheDisk();
  std::string path;
  for (auto _ : state) {
    state.PauseTiming();
    path = disk.Fresh();
    state.ResumeTiming();
    if (vhdx::Compact(norvak::base::Context::Background(), path)) state.SkipWithError("compaction failed");
  }
  state.counters["MiB_before"] = static_cast<double>(fs::file_size(disk.Template())) / (1 << 20);
  state.counters["MiB_after"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
}
BENCHMARK(BM_CompactInPlace)->Unit(benchmark::kMillisecond)->Apply(norvak::bench::MinMedianMax<7>);

void BM_QemuCompactedCopy(benchmark::State& state) {
  const Disk& disk = TheDisk();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = disk.Fresh();
    state.ResumeTiming();
    Command convert("qemu-img", {"convert", "-O", "vhdx", "-o", "block_size=1M", path, disk.Copy()});
    if (convert.Run()) state.SkipWithError("qemu-img convert failed");
  }
  state.counters["MiB_after"] = static_cast<double>(fs::file_size(disk.Copy())) / (1 << 20);
}
BENCHMARK(BM_QemuCompactedCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);

void BM_Metadata(benchmark::State& state) {
  const Disk& disk = TheDisk();
  for (auto _ : state) benchmark::DoNotOptimize(vhdx::Metadata(disk.Template()).ok());
}
BENCHMARK(BM_Metadata)->Unit(benchmark::kMicrosecond)->Apply(norvak::bench::MinMedianMax<7>);

void BM_QemuImgInfo(benchmark::State& state) {
  const Disk& disk = TheDisk();
  for (auto _ : state) {
    Command info("qemu-img", {"info", disk.Template()});
    if (info.Run()) state.SkipWithError("qemu-img info failed");
  }
}
BENCHMARK(BM_QemuImgInfo)->Unit(benchmark::kMicrosecond)->Apply(norvak::bench::MinMedianMax<7>);

}  // namespace

BENCHMARK_MAIN();
