// Self-update and module figures beside their peers in the same run: an installer fetched from
// nginx by the update downloader (length, digest and signature checked) against curl writing
// the same file, and one module layer unpacked against `tar xzf` of the same layer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <string>

#include "base/process.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/modules/utils/extract.h"
#include "common/cmd/corehost/internal/update/download.h"
#include "common/cmd/corehost/internal/update/nginx_testing.h"
#include "common/cmd/corehost/internal/update/signing_testing.h"

namespace norvak::bench {
namespace {

// Compares two operations with command-line peers on shared inputs. Site() builds the installer,
// its signature and checksum and a running nginx; Layer() builds one gzipped tar. Each is made on
// first use, under the bench root, and kept for the process, so the rows of a group handle the
// same bytes. Benchmarks fetch their fixture before the timed loop and clear old output with the
// clock paused. A failed setup step or child command aborts the process, while an error from the
// measured library calls marks only that row as failed.
constexpr size_t kInstaller = 256 << 20;
constexpr int kLayerFiles = 256;
// Unpacked, the layer holds 256 files of 262,144 bytes, 64 MiB in all.
constexpr size_t kLayerFile = 256 << 10;

BenchEnv& Env() { return BenchEnv::Get(); }

// A fixed seed gives the same bytes on every run.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Only whole 4-byte words are filled: n = 10 would leave bytes 8 and 9 as NUL. kInstaller is a
  // multiple of 4, so no tail is left.
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = gen();
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

// Text-like content that gzip shrinks about as much as programs and libraries.
std::string Compressible(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  static const char words[][8] = {"module", "plugin", "norvak", "version", "linux", "amd64", "\n", " "};
  std::string out;
  // The longest word has 7 characters and is added only while size is below n, so the string peaks
  // at n + 6 and never reallocates; resize then cuts the overshoot.
  out.reserve(n + 8);
  while (out.size() < n) out += words[gen() % 8];
  out.resize(n);
  return out;
}

// Waits for the command and drops its output. Inside a timed loop the figure therefore includes
// starting the process.
void Run(const std::string& program, const std::vector<std::string>& args) {
  base::Command c(program, args);
  auto [out, err] = c.CombinedOutput();
  if (err) std::abort();
}

struct Served {
  Served() {
    const std::string www = Env().Root() + "/www";
    std::filesystem::create_directories(www);
    installer = Random(kInstaller, 11);
    // The temporary stream closes at the end of its statement, so the file is complete on disk
    // before nginx starts below.
    std::ofstream(www + "/Installer.exe", std::ios::binary) << installer;
    std::ofstream(www + "/Installer.exe.sig", std::ios::binary) << key.Sign(installer);
    checksum = corehost::update::testing::Sha256Hex(installer);
    auto n = corehost::update::testing::Nginx::Start(www, Env().Root() + "/nginx");
    if (!n.ok()) std::abort();
    nginx = std::move(*n);
  }
  // Declared first so that it exists before the constructor body signs with it; nginx, declared
  // last, is destroyed first.
  corehost::update::testing::SigningKey key;
  std::string installer, checksum;
  std::unique_ptr<corehost::update::testing::Nginx> nginx;
};

Served& Site() {
  static Served s;
  return s;
}

void BM_UpdateDownloader(benchmark::State& state) {
  auto& site = Site();
  const std::string cache = Env().Root() + "/cache";
  corehost::update::State target;
  target.UpdateStatus = "downloadingInBackground";
  target.TargetUrl = site.nginx->URL() + "/Installer.exe";
  target.TargetBuild = "110";
  target.TargetLength = std::to_string(kInstaller);
  for (auto _ : state) {
    // The cache is emptied so that no iteration finds the file the last one fetched; building the
    // downloader is untimed too.
    state.PauseTiming();
    std::filesystem::remove_all(cache);
    corehost::update::DownloaderOptions o;
    o.cacheDir = cache;
    o.publicKeyPEM = site.key.PublicPEM();
    corehost::update::Downloader d(o);
    state.ResumeTiming();
    auto got = d.DownloadInstaller(target, site.checksum);
    if (!got.ok()) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kInstaller));
}
// Wall time is used because much of the work happens in nginx, whose CPU time is not this
// process's.
BENCHMARK(BM_UpdateDownloader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Apply(MinMedianMax<5>);

// The checks alone (length, digest and signature over the file, one read), on a downloaded file:
// the part of the download's time that curl does not spend.
void BM_UpdateChecks(benchmark::State& state) {
  auto& site = Site();
  corehost::update::DownloaderOptions o;
  o.cacheDir = Env().Root() + "/cache-checks";
  o.publicKeyPEM = site.key.PublicPEM();
  corehost::update::Downloader d(o);
  corehost::update::State target;
  target.TargetUrl = site.nginx->URL() + "/Installer.exe";
  target.TargetLength = std::to_string(kInstaller);
  const std::string file = Env().Root() + "/checked-Installer.exe";
  // Written from memory once, before the loop, so this row downloads nothing.
  std::ofstream(file, std::ios::binary) << site.installer;
  for (auto _ : state) {
    if (auto err = d.Verify(file, target, site.checksum)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kInstaller));
}
BENCHMARK(BM_UpdateChecks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Apply(MinMedianMax<5>);

// The floor: curl writing the same file to disk, with no check.
void BM_CurlDownload(benchmark::State& state) {
  auto& site = Site();
  const std::string file = Env().Root() + "/curl-Installer.exe";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    state.ResumeTiming();
    // With -f an HTTP error makes curl fail, which aborts the run, instead of an error page being
    // saved and timed as the installer.
    Run("curl", {"-sSf", "-o", file, site.nginx->URL() + "/Installer.exe"});
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kInstaller));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Apply(MinMedianMax<5>);

const std::string& Layer() {
  static const std::string path = [] {
    const std::string src = Env().Root() + "/layer-src";
    for (int i = 0; i < kLayerFiles; ++i) {
      // Spreads the files over 16 folders of 16: i = 17 lands in m1 as norvak-m17.
      const std::string dir = src + "/cli-plugins/m" + std::to_string(i % 16) + "/linux";
      std::filesystem::create_directories(dir);
      // The index is the seed, so the files differ from one another.
      std::ofstream(dir + "/norvak-m" + std::to_string(i), std::ios::binary) << Compressible(kLayerFile, i);
    }
    const std::string out = Env().Root() + "/layer.tgz";
    // Archiving "." from inside src keeps entry names relative, so both unpackers write beneath
    // their own destination.
    Run("tar", {"-czf", out, "-C", src, "."});
    std::filesystem::remove_all(src);
    return out;
  }();
  return path;
}

// The layer's bytes are read before the clock runs: tar reads them from the page cache too.
void BM_UnpackLayer(benchmark::State& state) {
  std::ifstream in(Layer(), std::ios::binary);
  const std::string layer((std::istreambuf_iterator<char>(in)), {});
  const std::string dest = Env().Root() + "/unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    // A new body for each iteration, since unpacking consumes the stream.
    auto blob = httpclient::StringBody(layer);
    state.ResumeTiming();
    // Passed by pointer, so it is set again each time round; 1 GiB is well above the layer's 64
    // MiB.
    int64_t budget = int64_t(1) << 30;
    if (auto err = corehost::modules::utils::UnpackLayer(*blob, dest, &budget, "sha256:bench")) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  // Counts unpacked bytes, not the archive's size, as the tar row does, so the two rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * int64_t(kLayerFiles * kLayerFile));
}
BENCHMARK(BM_UnpackLayer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime()->Apply(MinMedianMax<5>);

// The floor: GNU tar unpacking the same layer.
void BM_TarXzf(benchmark::State& state) {
  // Taken before the loop, so building the archive is never timed, even when this row runs alone.
  const std::string& layer = Layer();
  const std::string dest = Env().Root() + "/tar-unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    state.ResumeTiming();
    Run("tar", {"-xzf", layer, "-C", dest});
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kLayerFiles * kLayerFile));
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime()->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
