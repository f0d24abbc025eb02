// The VM's diagnostics archive beside tar -cf of the same files: 200 log-sized files (64 KiB
// each, 12.5 MiB in all) read whole and written as tar entries by the diagnostics server's
// writer, against GNU tar writing the same files into a file of the same folder (wall time:
// tar works in a child process).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "bench/bench_stats.h"
#include "osmason/pkg/common/diagnostics/server.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 200;
constexpr size_t kSize = 64 * 1024;

struct Tree {
  std::string dir;
  std::vector<std::string> names;
  Tree() {
    char tmpl[] = "/tmp/norvak-archive-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/files");
    std::string content;
    for (size_t i = 0; i < kSize; ++i) content += static_cast<char>('a' + (i * 7 + i / 61) % 26);
    for (int i = 0; i < kFiles; ++i) {
      names.push_back("log-" + std::to_string(i) + ".txt");
      std::ofstream(dir + "/files/" + names.back(), std::ios::binary) << content;
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void VMArchive(benchmark::State& state) {
  Tree& t = tree();
  const std::string out = t.dir + "/vm.tar";
  for (auto _ : state) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    norvak::osmason::common::diagnostics::TarWriter w(fd, "vm");
    for (const auto& name : t.names) {
      auto content = norvak::base::ReadFile(t.dir + "/files/" + name);
      if (!content.ok()) state.SkipWithError("read");
      w.WriteString(*content, name);
    }
    if (w.Close()) state.SkipWithError("close");
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kSize);
}

void TarCf(benchmark::State& state) {
  Tree& t = tree();
  std::vector<std::string> args = {"-cf", t.dir + "/tar.tar", "-C", t.dir + "/files"};
  args.insert(args.end(), t.names.begin(), t.names.end());
  for (auto _ : state) {
    norvak::base::Command tar("tar", args);
    if (tar.Run()) state.SkipWithError("tar");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kSize);
}

}  // namespace

BENCHMARK(VMArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<7>);
BENCHMARK(TarCf)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(norvak::bench::MinMedianMax<7>);
BENCHMARK_MAIN();
