// A start with a new ISO: the cache's first copy of it and the check of that copy, beside cp
// and sha256sum doing the same (the peer), on the same 256 MiB file in the same folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "osmason/pkg/common/isocache/isocache.h"
#include "platform/env_testing.h"

namespace {

namespace fs = std::filesystem;
using norvak::base::Command;

// Holds one 256 MiB source file and its SHA-256 digest, both made in the constructor; any failure
// of sha256sum aborts. Root() only names a folder, so each benchmark must clear or create it.
class Iso {
 public:
  Iso() {
    // The fixed seed gives the same bytes, hence the same digest, on every run.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(Path(), std::ios::binary);
    for (int i = 0; i < 256; i++) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    // Flushes what the stream still buffers; sha256sum is another process and would otherwise hash
    // a shorter file.
    out.close();
    Command sum("sha256sum", {Path()});
    auto [text, err] = sum.Output();
    if (err) std::abort();
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
    digest_ = text.substr(0, 64);
  }
  std::string Path() const { return dir_.path() + "/norvak.iso"; }
  std::string Root() const { return dir_.path() + "/isocache"; }
  const std::string& Digest() const { return digest_; }

 private:
  norvak::platform::testing::TempDir dir_;
  std::string digest_;
};

const Iso& TheIso() {
  // Built on first use, before either timed loop, and shared by both benchmarks.
  static const Iso* iso = new Iso();
  return *iso;
}

void BM_CacheFirstCopy(benchmark::State& state) {
  const Iso& iso = TheIso();
  for (auto _ : state) {
    state.PauseTiming();
    // Removed untimed, so that no iteration finds a copy left by an earlier one.
    fs::remove_all(iso.Root());
    state.ResumeTiming();
    auto path = norvak::osmason::common::isocache::Cache(iso.Root()).Copy(iso.Path(), iso.Digest());
    if (!path.ok()) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(state.iterations() * fs::file_size(iso.Path()));
}
BENCHMARK(BM_CacheFirstCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(norvak::bench::MinMedianMax<7>);

void BM_CpAndSha256sum(benchmark::State& state) {
  const Iso& iso = TheIso();
  const std::string copy = iso.Root() + "/copy.iso";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(iso.Root());
    // cp does not create the target's parent folder, which was just removed.
    fs::create_directories(iso.Root());
    state.ResumeTiming();
    Command cp("cp", {iso.Path(), copy});
    Command sum("sha256sum", {copy});
    // cp must have ended before sha256sum starts, since that reads the copy.
    if (cp.Run()) state.SkipWithError("cp failed");
    auto [text, err] = sum.Output();
    if (err || text.substr(0, 64) != iso.Digest()) state.SkipWithError("sha256sum failed");
  }
  // Counts the file once per iteration, though cp and sha256sum each read it, so the rate compares
  // with the cache's.
  state.SetBytesProcessed(state.iterations() * fs::file_size(iso.Path()));
}
BENCHMARK(BM_CpAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(norvak::bench::MinMedianMax<7>);

}  // namespace

BENCHMARK_MAIN();
