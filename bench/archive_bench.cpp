// The archive package beside the programs it stands in for, measured in the same run:
// - a 1 GiB image layer (256 files of 4 MiB in 16 folders) extracted by Untar from a file
//   against GNU tar -xf of the same file (goal: at least 0.9 of tar's speed);
// - a folder of 100,000 small files archived by TarWithOptions into a file against tar -cf
//   (goal: at least 0.9 of tar's speed);
// - a 256 MiB gzip stream decompressed through unpigz and by zlib in this process (reported);
// - exclusion patterns per second, 20 patterns over 100,000 paths, against git check-ignore
//   --stdin fed the same paths (goal: faster).
// Wall time throughout: the peers work in child processes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "common/pkg/archive/compression.h"
#include "common/pkg/archive/extract.h"
#include "common/pkg/archive/folder_tar.h"
#include "common/pkg/patternmatcher/patternmatcher.h"

namespace {

namespace fs = std::filesystem;
using namespace norvak;

class FileBody : public httpclient::ReadCloser {
 public:
  explicit FileBody(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileBody() override { ::close(fd_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t k = ::read(fd_, buf, n);
    if (k < 0) return base::Errno(errno);
    if (k == 0) return base::ErrEOF;
    return static_cast<size_t>(k);
  }
  base::Error Close() override { return {}; }

 private:
  int fd_;
};

void sh(const std::string& script) {
  base::Command c("bash", {"-c", script});
  if (c.Run()) std::abort();
}

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/norvak-archive-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

const std::string& layer() {
  static const std::string path = [] {
    const std::string d = scratch().dir;
    sh("set -e; cd " + d + "; mkdir src; head -c 4194304 /dev/urandom > seed;"
       "for i in $(seq 0 15); do mkdir src/d$i; for j in $(seq 0 15); do cp seed src/d$i/f$j; done; done;"
       "tar -C src -cf layer.tar .; rm -rf src seed");
    return d + "/layer.tar";
  }();
  return path;
}

void clearDir(const std::string& d) {
  std::error_code ec;
  fs::remove_all(d, ec);
}

void ExtractLayer(benchmark::State& state) {
  const std::string& tar = layer(), dest = scratch().dir + "/ours";
  for (auto _ : state) {
    auto err = archive::Untar(std::make_shared<FileBody>(tar), dest, nullptr);
    if (err) state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    clearDir(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

void TarXf(benchmark::State& state) {
  const std::string& tar = layer(), dest = scratch().dir + "/tars";
  for (auto _ : state) {
    fs::create_directories(dest);
    base::Command c("tar", {"-xf", tar, "-C", dest});
    if (c.Run()) state.SkipWithError("tar -x");
    state.PauseTiming();
    clearDir(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

const std::string& smallFiles() {
  static const std::string path = [] {
    // 100 folders of 1,000 files of 100 bytes.
    const std::string d = scratch().dir + "/small";
    const std::string content(100, 'x');
    for (int i = 0; i < 100; i++) {
      fs::create_directories(d + "/d" + std::to_string(i));
      for (int j = 0; j < 1000; j++)
        std::ofstream(d + "/d" + std::to_string(i) + "/f" + std::to_string(j), std::ios::binary) << content;
    }
    return d;
  }();
  return path;
}

void FolderTar(benchmark::State& state) {
  const std::string& src = smallFiles();
  const std::string out = scratch().dir + "/ours.tar";
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto body = archive::TarWithOptions(src, {});
    if (!body.ok()) state.SkipWithError("TarWithOptions");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (;;) {
      auto n = (*body)->Read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) state.SkipWithError("write");
    }
    ::close(fd);
    (*body)->Close().IgnoreError();
  }
  state.SetItemsProcessed(state.iterations() * 100100);
}

void TarCf(benchmark::State& state) {
  const std::string& src = smallFiles();
  const std::string out = scratch().dir + "/tars.tar";
  for (auto _ : state) {
    base::Command c("tar", {"-cf", out, "-C", src, "."});
    if (c.Run()) state.SkipWithError("tar -c");
  }
  state.SetItemsProcessed(state.iterations() * 100100);
}

const std::string& gzipped() {
  static const std::string path = [] {
    const std::string d = scratch().dir;
    sh("set -e; cd " + d + "; head -c 67108864 /dev/urandom | base64 -w 100 | head -c 268435456 | gzip -1 > data.gz");
    return d + "/data.gz";
  }();
  return path;
}

void gunzip(benchmark::State& state, const char* disablePigz) {
  const std::string& gz = gzipped();
  ::setenv("TAVRO_DISABLE_PIGZ", disablePigz, 1);
  std::vector<char> buf(128 * 1024);
  for (auto _ : state) {
    auto s = archive::DecompressStream(std::make_shared<FileBody>(gz));
    if (!s.ok()) state.SkipWithError("DecompressStream");
    while ((*s)->Read(buf.data(), buf.size()).ok()) {
    }
    (*s)->Close().IgnoreError();
  }
  ::unsetenv("TAVRO_DISABLE_PIGZ");
  state.SetBytesProcessed(state.iterations() * 268435456);
}
void Unpigz(benchmark::State& state) { gunzip(state, "0"); }
void Zlib(benchmark::State& state) { gunzip(state, "1"); }

const std::vector<std::string> kPatterns = {
    "*.log", "node_modules", "**/*.tmp", "build/**", "!build/keep", "dist", "*.o", "**/.cache", "docs/*.md",
    "!docs/README.md", "vendor", "*.swp", "coverage/**", ".git", "**/__pycache__", "*.pyc", "target", "out/*/obj",
    "[ab]*.bak", "secrets/**"};

const std::vector<std::string>& paths() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> out;
    const char* dirs[] = {"src", "src/lib", "docs", "build", "node_modules/x", "a/b/c", "out/x/obj", "test"};
    const char* names[] = {"main.cpp", "x.log", "README.md", "keep", "a.tmp", "b.bak", "mod.pyc", "data.json"};
    for (int i = 0; out.size() < 100000; i++)
      out.push_back(std::string(dirs[i % 8]) + "/" + std::to_string(i % 97) + "/" + names[(i / 8) % 8]);
    return out;
  }();
  return p;
}

void Patterns(benchmark::State& state) {
  auto pm = patternmatcher::PatternMatcher::New(kPatterns);
  if (!pm.ok()) std::abort();
  size_t yes = 0;
  for (auto _ : state) {
    for (const auto& p : paths()) yes += *pm->MatchesOrParentMatches(p);
  }
  benchmark::DoNotOptimize(yes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths().size()));
}

void GitCheckIgnore(benchmark::State& state) {
  const std::string repo = scratch().dir + "/repo", list = scratch().dir + "/paths";
  static bool made = [&] {
    sh("git init -q " + repo);
    std::ofstream ignore(repo + "/.gitignore");
    for (const auto& p : kPatterns) ignore << p << "\n";
    std::ofstream l(list);
    for (const auto& p : paths()) l << p << "\n";
    return true;
  }();
  (void)made;
  for (auto _ : state) {
    base::Command c("git", {"-C", repo, "check-ignore", "--no-index", "--stdin"});
    int in = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    c.Stdin = base::Stdio::Fd(in);
    c.Stdout = base::Stdio::Null();
    base::Error err = c.Run();
    ::close(in);
    if (err && c.ExitCode() != 1) state.SkipWithError("git check-ignore");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths().size()));
}

}  // namespace

BENCHMARK(ExtractLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(TarXf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(FolderTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(TarCf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(Unpigz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(Zlib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(Patterns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(GitCheckIgnore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK_MAIN();
