// A diagnostics bundle of 200 MiB of logs (four folder gatherers running at once, every entry
// redacted and deflated at level 9) beside `zip -9 -r` of the same folders; and the redaction of
// one 100 MiB log beside `sed` making one replacement on it. Both peers run as child processes,
// so the figures are wall time.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "common/pkg/diagkit/gather/kinds.h"
#include "common/pkg/diagkit/store/store.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/zipstream/writer.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 4;
constexpr int kFilesPerFolder = 50;
constexpr size_t kFileSize = 1 << 20;
constexpr size_t kLogSize = 100 << 20;

// Log lines of the backend's shape: varying times, components, routes and durations, with now and
// then a URL carrying credentials, which the redaction has to find.
std::string logText(size_t size, uint64_t seed) {
  static const char* components[] = {"com.norvak.backend.api", "engine", "socketforward", "vm.init", "apiproxy"};
  static const char* routes[] = {"/containers/json", "/images/json?all=1", "/_ping", "/volumes", "/events"};
  std::string out;
  out.reserve(size + 256);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  char line[256];
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    int n;
    if (x % 97 == 0) {
      n = std::snprintf(line, sizeof line, "[2026-12-29T06:%02u:%02u.%09uZ][%s][W] proxy http://alice:hunter%u@proxy.corp:3128 refused\n",
                        unsigned(x % 60), unsigned((x >> 8) % 60), unsigned((x >> 16) % 1000000000), components[x % 5],
                        unsigned((x >> 30) % 1000));
    } else {
      n = std::snprintf(line, sizeof line, "[2026-12-29T06:%02u:%02u.%09uZ][%s] GET %s %u %u.%03ums\n", unsigned(x % 60),
                        unsigned((x >> 8) % 60), unsigned((x >> 16) % 1000000000), components[x % 5],
                        routes[(x >> 40) % 5], 200 + unsigned((x >> 44) % 3) * 100, unsigned((x >> 48) % 50),
                        unsigned((x >> 52) % 1000));
    }
    out.append(line, static_cast<size_t>(n));
  }
  out.resize(size);
  return out;
}

struct Fixture {
  std::string dir;
  Fixture() {
    char tmpl[] = "/var/tmp/norvak-bundle-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (int f = 0; f < kFolders; ++f) {
      fs::create_directories(folder(f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::ofstream(folder(f) + "/backend-" + std::to_string(i) + ".log", std::ios::binary)
            << logText(kFileSize, static_cast<uint64_t>(f * kFilesPerFolder + i + 1));
      }
    }
    std::ofstream(dir + "/one.log", std::ios::binary) << logText(kLogSize, 7);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string folder(int f) const { return dir + "/logs/part" + std::to_string(f); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BundleOfLogs(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = f.dir + "/bundle.zip";
  norvak::diagkit::gather::Gatherers list;
  for (int i = 0; i < kFolders; ++i) {
    list.push_back(std::make_shared<norvak::diagkit::gather::Directory>("logs/part" + std::to_string(i), f.folder(i)));
  }
  for (auto _ : state) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("cannot create the bundle");
    norvak::zipstream::FdSink sink(fd);
    auto zip = std::shared_ptr<norvak::diagkit::store::ArchiveWriter>(norvak::diagkit::store::NewZipWriter(sink, ""));
    auto writer = std::make_shared<norvak::diagkit::store::ObfuscatedWriter>(zip);
    list.Gather(norvak::base::Context::Background(), writer);
    const bool closed = !writer->Close();
    ::close(fd);
    if (!closed) return state.SkipWithError("closing the bundle failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFolders * kFilesPerFolder * kFileSize);
  state.counters["bundle_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}

void ZipDash9(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = f.dir + "/zip.zip";
  for (auto _ : state) {
    fs::remove(out);
    norvak::base::Command zip("zip", {"-9", "-q", "-r", out, "logs"});
    zip.Dir = f.dir;
    if (zip.Run()) return state.SkipWithError("zip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFolders * kFilesPerFolder * kFileSize);
  state.counters["bundle_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}

void RedactOneLog(benchmark::State& state) {
  std::ifstream in(fixture().dir + "/one.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    auto redacted = norvak::obfuscate::ObfuscateString(text);
    benchmark::DoNotOptimize(redacted.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void SedOneReplacement(benchmark::State& state) {
  const std::string log = fixture().dir + "/one.log";
  for (auto _ : state) {
    norvak::base::Command sed("sh", {"-c", "sed -e 's/hunter/<redacted>/' \"$1\" > /dev/null", "sh", log});
    if (sed.Run()) return state.SkipWithError("sed failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLogSize));
}

}  // namespace

BENCHMARK(BundleOfLogs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(ZipDash9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(RedactOneLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(SedOneReplacement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK_MAIN();
