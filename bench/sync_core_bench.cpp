// The sync engine's core against the system's tools on the same files in the same run:
// scans of the benchmark tree (cold and unchanged), content hashing against sha1sum and
// xxhsum, reconciliation of a million-entry tree, and an unchanged cycle against rsync -a.
// The tree is made by bench/sync_tree.sh (once; kept in /tmp).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "sync/pkg/synchronization/core/mode.h"
#include "sync/pkg/synchronization/core/scan.h"
#include "sync/pkg/synchronization/hashing/hashing.h"
#include "sync/pkg/synchronization/hashing/xxh128/xxh128.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
namespace core = sync::core;

const std::string& Tree() {
  static const std::string tree = [] {
    const char* env = std::getenv("NORVAK_SYNC_BENCH_TREE");
    std::string dir = env ? env : "/tmp/norvak-sync-bench-tree";
    std::string cmd = std::string("bash ") + NORVAK_SYNC_TREE_SCRIPT + " " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
    return dir;
  }();
  return tree;
}

// The 20,010 files: 20,000 small ones and 10 big ones.
std::string Base() { return Tree() + "/base"; }

// A copy of the base that the unchanged cycles compare it with.
const std::string& Mirror() {
  static const std::string dir = [] {
    std::string d = fs::temp_directory_path() / ("norvak-sync-core-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("norvak-sync-core-bench-" + std::to_string(getpid()))); });
    if (std::system(("cp -a " + Base() + " " + d + "/mirror").c_str()) != 0) std::abort();
    return d + "/mirror";
  }();
  return dir;
}

void Run(const std::string& shell) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

uint64_t TreeBytes() {
  static const uint64_t bytes = [] {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(Base()))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }();
  return bytes;
}

const core::ignore::Ignorer& NoIgnores() {
  static auto ignorer = std::move(*core::ignore::syncwright::NewIgnorer({}));
  return *ignorer;
}

core::ScanResult ScanOnce(const std::string& root, const core::ScanResult* previous = nullptr) {
  auto hasher = sync::hashing::NewSHA1();
  core::ScanOptions options;
  if (previous) {
    options.cache = previous->cache;
    options.ignoreCache = previous->ignoreCache;
  }
  auto r = core::Scan(base::Context::Background(), root, *hasher, NoIgnores(), options);
  if (!r.ok() || r->snapshot.files != 20010) std::abort();
  return std::move(*r);
}

void BM_SyncScan_Cold(benchmark::State& state) {
  Base();
  for (auto _ : state) benchmark::DoNotOptimize(ScanOnce(Base()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes()));
}
BENCHMARK(BM_SyncScan_Cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncScan_NoChange(benchmark::State& state) {
  auto first = ScanOnce(Base());
  for (auto _ : state) benchmark::DoNotOptimize(ScanOnce(Base(), &first));
}
BENCHMARK(BM_SyncScan_NoChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// Every file of the tree through one digester, as the scanner reads it.
template <typename Make>
void HashTree(benchmark::State& state, Make make) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(Base()))
    if (e.is_regular_file()) files.push_back(e.path());
  std::vector<uint8_t> buffer(32768);
  auto hasher = make();
  for (auto _ : state) {
    for (const auto& f : files) {
      int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
      hasher->Reset();
      for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) hasher->Write(buffer.data(), static_cast<size_t>(n));
      benchmark::DoNotOptimize(hasher->Sum());
      close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes()));
}

void BM_SyncHashSHA1_Ours(benchmark::State& state) { HashTree(state, [] { return sync::hashing::NewSHA1(); }); }
BENCHMARK(BM_SyncHashSHA1_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncHashSHA1_Sha1sum(benchmark::State& state) {
  for (auto _ : state) Run("cd " + Base() + " && find . -type f -print0 | xargs -0 sha1sum");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes()));
}
BENCHMARK(BM_SyncHashSHA1_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncHashXXH128_Ours(benchmark::State& state) { HashTree(state, [] { return sync::hashing::xxh128::New(); }); }
BENCHMARK(BM_SyncHashXXH128_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncHashXXH128_Xxhsum(benchmark::State& state) {
  for (auto _ : state) Run("cd " + Base() + " && find . -type f -print0 | xargs -0 xxhsum -H2");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes()));
}
BENCHMARK(BM_SyncHashXXH128_Xxhsum)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// A synthetic tree of 10^6 entries (the root, 999 folders of 1,000 files), alpha with one
// file in a hundred modified and beta unchanged since the ancestor. Shared: the unchanged
// entries are the ancestor's own objects (as accelerated scans leave them); separate: every
// tree is its own copy (as full scans make them).
void ReconcileMillion(benchmark::State& state, bool shared) {
  core::Contents ancestorDirs, alphaDirs;
  for (int d = 0; d < 999; d++) {
    core::Contents files, changed;
    for (int f = 0; f < 1000; f++) {
      std::string digest(20, '\0');
      std::memcpy(digest.data(), &d, sizeof(d));
      std::memcpy(digest.data() + 4, &f, sizeof(f));
      auto file = core::NewFile(digest);
      files.emplace("f" + std::to_string(f), file);
      if (f % 100 == 0) digest[19] = 1;
      changed.emplace("f" + std::to_string(f), f % 100 == 0 ? core::NewFile(digest) : file);
    }
    ancestorDirs.emplace("d" + std::to_string(d), core::NewDirectory(std::move(files)));
    alphaDirs.emplace("d" + std::to_string(d), core::NewDirectory(std::move(changed)));
  }
  core::EntryPtr ancestor = core::NewDirectory(ancestorDirs), alpha = core::NewDirectory(alphaDirs), beta = ancestor;
  if (!shared) {
    alpha = core::Copy(alpha.get(), core::EntryCopyBehavior::Full);
    beta = core::Copy(ancestor.get(), core::EntryCopyBehavior::Full);
  }
  if (core::Count(ancestor.get()) != 1000000) std::abort();
  for (auto _ : state) {
    auto r = core::Reconcile(ancestor, alpha, beta, core::SynchronizationMode::TwoWaySafe);
    if (r.betaChanges.size() != 9990) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000000));
}

void BM_SyncReconcile_MillionEntries_Separate(benchmark::State& state) { ReconcileMillion(state, false); }
BENCHMARK(BM_SyncReconcile_MillionEntries_Separate)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncReconcile_MillionEntries_Shared(benchmark::State& state) { ReconcileMillion(state, true); }
BENCHMARK(BM_SyncReconcile_MillionEntries_Shared)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

// An unchanged cycle: both sides rescanned with their caches, at the same time as the
// session's cycle does, then reconciled. rsync likewise runs its two ends as two processes.
void BM_SyncNoChangeCycle_Ours(benchmark::State& state) {
  auto alpha = ScanOnce(Base());
  auto beta = ScanOnce(Mirror());
  auto ancestor = alpha.snapshot.content;
  for (auto _ : state) {
    core::ScanResult b;
    std::thread betaScan([&] { b = ScanOnce(Mirror(), &beta); });
    auto a = ScanOnce(Base(), &alpha);
    betaScan.join();
    auto r = core::Reconcile(ancestor, a.snapshot.content, b.snapshot.content, core::SynchronizationMode::TwoWaySafe);
    if (!r.alphaChanges.empty() || !r.betaChanges.empty() || !r.conflicts.empty()) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyncNoChangeCycle_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

void BM_SyncNoChangeCycle_Rsync(benchmark::State& state) {
  Run("rsync -a " + Base() + "/ " + Mirror() + "/");
  for (auto _ : state) Run("rsync -a " + Base() + "/ " + Mirror() + "/");
}
BENCHMARK(BM_SyncNoChangeCycle_Rsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
