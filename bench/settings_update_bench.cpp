// One settings change from a component's updater through the real loader: the change applied,
// the three state files replaced atomically (each written, flushed to disk and renamed, the
// folder flushed), and 100 views of the changed field notified. Beside it, the same three
// durable replacements alone, which bound it from below.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/pkg/paths/paths.h"

namespace {

using namespace norvak;
using namespace norvak::corehost;

void Spread(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond);
  bench::MinMedianMax(b);
}

struct benchRecord {
  int64_t MemoryMiB = 0;
};
BOOST_DESCRIBE_STRUCT(benchRecord, (), (MemoryMiB))

void BM_LoaderUpdateToSavedFilesAndViews(benchmark::State& state) {
  static bench::BenchEnv env;
  ::setenv("HOME", (env.Root() + "/home").c_str(), 1);
  paths::Init(paths::ModeHost);
  settings::HostInfo host;
  host.Cpus = 4;
  host.VMDir = [] { return base::Result<std::string>(bench::BenchEnv::Get().Root() + "/vm"); };
  auto loader = settingsloader::New(nullptr, host, {});
  if (base::Error err = loader->Initialize(base::Context::Background())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto f = component::NewFactory(loader);
  std::vector<std::shared_ptr<component::Settings<benchRecord>>> views;
  int64_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    views.push_back(component::NewSettings<benchRecord>(f));
    views.back()->OnChanges([&seen](const benchRecord&, const benchRecord&) { ++seen; });
  }
  auto updater = component::NewSettingsUpdater<benchRecord>("bench", f);
  int64_t n = 0;
  for (auto _ : state) {
    updater->Update([v = 1024 + ++n](benchRecord* r) { r->MemoryMiB = v; });
  }
  if (seen != 100 * n) state.SkipWithError("not every view was notified");
}
BENCHMARK(BM_LoaderUpdateToSavedFilesAndViews)->Apply(Spread);

// The floor of one save: three small files each written, fsynced and renamed over the old one,
// and their folder fsynced so that the renames last.
void BM_ThreeAtomicReplacesFsyncOnly(benchmark::State& state) {
  static bench::BenchEnv env;
  const std::string dir = env.Root() + "/fsync";
  std::filesystem::create_directories(dir);
  const std::string data(2048, 'x');
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const std::string path = dir + "/f" + std::to_string(i), tmp = path + ".tmp";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
      ::rename(tmp.c_str(), path.c_str());
      int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dirfd);
      ::close(dirfd);
    }
  }
}
BENCHMARK(BM_ThreeAtomicReplacesFsyncOnly)->Apply(Spread);

}  // namespace
BENCHMARK_MAIN();
