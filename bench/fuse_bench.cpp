// Sequential 1 MiB reads and writes and a storm of stats through a passthrough FUSE mount
// and through the node tree's path layer over the same folder, each beside the same work on
// the tmpfs folder the mounts pass through to.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "fuse/fusetest/loopbackfs.h"
#include "fuse/fusetest/passthrough.h"
#include "fuse/fusetest/testmount.h"

namespace {

using norvak::fuse::MountOptions;
using norvak::fuse::fusetest::LoopbackFs;
using norvak::fuse::fusetest::Passthrough;
using norvak::fuse::fusetest::TestMount;

// Runs three workloads against three directories that show the same files: a temporary folder, a
// raw passthrough mount of it and a path-layer mount of it. One shared Setup creates the folder,
// its small files and both mounts. The benchmark's argument goes through Dir to pick the directory
// and through Label to name the result. main builds Setup before the first run and deletes it
// after the last, which takes the mounts down and removes the folder.
constexpr size_t kChunk = 1 << 20;
// A whole multiple of kChunk (256 chunks), so the write loops end exactly on this size and SeqRead
// can compare its total for equality.
constexpr size_t kFileSize = 256 << 20;
constexpr int kStatFiles = 100;
constexpr int kStatRounds = 1000;  // 100k stats per iteration

struct Setup {
  std::string native;  // a tmpfs folder
  std::unique_ptr<Passthrough> fs;
  std::unique_ptr<TestMount> mount;
  std::shared_ptr<norvak::fuse::pathfs::PathNodeFs> pathFs;
  std::unique_ptr<norvak::fuse::nodefs::FileSystemConnector> connector;
  std::unique_ptr<TestMount> pathMount;

  Setup() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/dev/shm/norvak-fuse-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    native = tmpl;
    std::vector<char> chunk(kChunk, 'x');
    for (int i = 0; i < kStatFiles; i++) {
      int fd = ::open((native + "/s" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
    }
    fs = std::make_unique<Passthrough>(native);
    MountOptions o;
    // Equal to kChunk, so this limit does not itself split a benchmark write.
    o.MaxWrite = 1 << 20;
    auto m = TestMount::Start(fs.get(), o);
    if (!m.ok()) {
      fprintf(stderr, "mount: %s\n", m.error().Message().c_str());
      std::abort();
    }
    mount = std::move(*m);
    // As the file-sharing mounts run it: hour-long timeouts, hard links recognised.
    norvak::fuse::pathfs::PathNodeFsOptions po;
    po.ClientInodes = true;
    pathFs = norvak::fuse::pathfs::NewPathNodeFs(std::make_shared<LoopbackFs>(native), &po);
    auto opts = std::make_shared<norvak::fuse::nodefs::Options>();
    // Long timeouts let the kernel answer repeated lookups and stats from its own cache, which is
    // much of what StatStorm then measures on this mount.
    opts->EntryTimeout = std::chrono::hours(1);
    opts->AttrTimeout = std::chrono::hours(1);
    connector = std::make_unique<norvak::fuse::nodefs::FileSystemConnector>(pathFs->Root(), opts);
    auto pm = TestMount::Start(connector->RawFS(), o);
    if (!pm.ok()) {
      fprintf(stderr, "mount: %s\n", pm.error().Message().c_str());
      std::abort();
    }
    pathMount = std::move(*pm);
  }
  // Both mounts go before the folder they pass through to, and while the file systems they were
  // started with still exist.
  ~Setup() {
    pathMount.reset();
    mount.reset();
    std::filesystem::remove_all(native);
  }
  // Every side sees the same files: the mounts pass through to the native folder.
  // 0 native, 1 the raw passthrough, 2 the path layer.
  std::string Dir(int64_t via) const { return via == 1 ? mount->dir() : via == 2 ? pathMount->dir() : native; }
};

// Built on first use and never destroyed by static destruction, so main deletes it; Get must not
// be called after that.
Setup& Get() {
  static Setup* s = new Setup();
  return *s;
}

const char* Label(int64_t via) { return via == 1 ? "fuse" : via == 2 ? "fuse-pathfs" : "native"; }

void SeqWrite(benchmark::State& state) {
  std::string path = Get().Dir(state.range(0)) + "/seq-w";
  std::vector<char> chunk(kChunk, 'w');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (size_t done = 0; done < kFileSize; done += kChunk) {
      if (::write(fd, chunk.data(), kChunk) != ssize_t(kChunk)) state.SkipWithError("short write");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
  state.SetLabel(Label(state.range(0)));
}

void SeqRead(benchmark::State& state) {
  std::string path = Get().Dir(state.range(0)) + "/seq-r";
  {
    std::vector<char> chunk(kChunk, 'r');
    int fd = ::open((Get().native + "/seq-r").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // The result is dropped on purpose: a file left short here shows up as a wrong total in the
    // timed loop.
    for (size_t done = 0; done < kFileSize; done += kChunk) (void)!::write(fd, chunk.data(), kChunk);
    ::close(fd);
  }
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    // Every open drops the mount's page cache for the file, so each pass goes through FUSE.
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), kChunk);
      // End of file and an error both stop the loop; the total tells them apart.
      if (n <= 0) break;
      total += size_t(n);
    }
    ::close(fd);
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
  state.SetLabel(Label(state.range(0)));
}

void StatStorm(benchmark::State& state) {
  std::vector<std::string> paths;
  // Paths are built before timing starts, so string work stays out of the figures.
  for (int i = 0; i < kStatFiles; i++) paths.push_back(Get().Dir(state.range(0)) + "/s" + std::to_string(i));
  struct stat st;
  for (auto _ : state) {
    for (int r = 0; r < kStatRounds; r++) {
      for (const auto& p : paths) benchmark::DoNotOptimize(::stat(p.c_str(), &st));
    }
  }
  // The 64-bit cast comes first because at 100,000 stats an iteration a 32-bit product would
  // overflow after 21,474 iterations.
  state.SetItemsProcessed(int64_t(state.iterations()) * kStatFiles * kStatRounds);
  state.SetLabel(Label(state.range(0)));
}

void Configure(benchmark::internal::Benchmark* b) {
  // Wall time is used because CPU time of the benchmark's thread would miss work done for it by
  // threads serving the mounts.
  b->ArgName("fuse")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
  norvak::bench::MinMedianMax<7>(b);
}

BENCHMARK(SeqWrite)->Apply(Configure);
BENCHMARK(SeqRead)->Apply(Configure);
BENCHMARK(StatStorm)->Apply(Configure);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Mounting here keeps its cost out of the first benchmark's time.
  Get();
  benchmark::RunSpecifiedBenchmarks();
  delete &Get();
  benchmark::Shutdown();
  return 0;
}
