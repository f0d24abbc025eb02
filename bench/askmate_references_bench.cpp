// The project references' two costs beside the peers that do the same work, in the same run:
// the secret scan of file content (MB/s) beside ripgrep searching the same file for the same
// rules, and the project structure of a tree of 100,000 files beside find listing it.
// Wall time throughout: the peers work in child processes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "askmate/references/references.h"
#include "askmate/secretscan/secretscan.h"
#include "base/process.h"
#include "base/file.h"
#include "bench/bench_stats.h"
#include "platform/env_testing.h"

namespace {

namespace fs = std::filesystem;
using norvak::base::Command;
namespace secretscan = norvak::askmate::secretscan;

// 32 MiB of source-like text: identifiers, numbers, assignments and comments, with a few
// credentials among them, as a large repository file would hold.
class Corpus {
 public:
  Corpus() {
    std::mt19937_64 rng(7);
    const std::vector<std::string> words = {
        "func", "return", "if", "else", "for", "range", "value", "config", "password", "token", "key", "secret",
        "client", "server", "err", "nil", "ctx", "string", "int", "map", "user", "name", "path", "http", "url",
        "AKIA", "ghp", "sk", "eyJ", "base64", "0x1f", "42", "=", ":=", "{", "}", "(", ")", "//", "\"", "'",
    };
    std::string& t = text_;
    while (t.size() < (32u << 20)) {
      const int n = 4 + static_cast<int>(rng() % 12);
      for (int i = 0; i < n; i++) {
        t += words[rng() % words.size()];
        t += ' ';
      }
      if (rng() % 50000 == 0) t += "token = \"ghp_R4nd0mT0k3nV4lu3Xq9Zp2Lm8Kc7Wb5Yh1Dg\" ";
      t += '\n';
    }
    std::ofstream(File()) << t;
    std::ofstream rules(Rules());
    for (const auto& r : secretscan::BuiltinRules()) rules << r.Pattern << "\n";
  }
  const std::string& Text() const { return text_; }
  std::string File() const { return dir_.path() + "/corpus.txt"; }
  std::string Rules() const { return dir_.path() + "/rules.txt"; }

 private:
  norvak::platform::testing::TempDir dir_;
  std::string text_;
};

// Made once and removed at exit with its folder.
const Corpus& TheCorpus() {
  static const Corpus c;
  return c;
}

void BM_SecretScan(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  const auto& scanner = secretscan::Scanner::Default();
  for (auto _ : state) {
    auto text = norvak::base::ReadFile(c.File());  // as a fetch reads it
    if (!text.ok() || !scanner.HasSecrets("corpus.txt", *text)) state.SkipWithError("no finding");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.Text().size()));
}
BENCHMARK(BM_SecretScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);

void BM_RipgrepSameRules(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    // Every match counted, as the scan finds every one.
    Command rg("rg", {"--no-config", "--no-ignore", "-c", "--regex-size-limit", "1G", "--dfa-size-limit", "1G", "-f",
                      c.Rules(), c.File()});
    auto [out, err] = rg.Output();
    if (err || out.empty()) state.SkipWithError("ripgrep failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.Text().size()));
}
BENCHMARK(BM_RipgrepSameRules)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);

// 100,000 files: 100 top folders of 10 folders of 100 files each, four levels deep in all.
class Project {
 public:
  Project() {
    for (int a = 0; a < 100; a++) {
      for (int b = 0; b < 10; b++) {
        const std::string dir = dir_.path() + "/p" + std::to_string(a) + "/m" + std::to_string(b);
        fs::create_directories(dir);
        for (int f = 0; f < 100; f++) std::ofstream(dir + "/file" + std::to_string(f) + ".go") << "package p\n";
      }
    }
  }
  const std::string& Root() const { return dir_.path(); }

 private:
  norvak::platform::testing::TempDir dir_;
};

const Project& TheProject() {
  static const Project p;
  return p;
}

void BM_ProjectStructure(benchmark::State& state) {
  const Project& p = TheProject();
  for (auto _ : state) {
    auto text = norvak::askmate::references::FetchProjectStructure(norvak::base::Context::Background(), p.Root(), 8, 10);
    if (!text.ok()) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ProjectStructure)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);

void BM_FindSameTree(benchmark::State& state) {
  const Project& p = TheProject();
  for (auto _ : state) {
    Command find("find", {p.Root()});
    auto [out, err] = find.Output();
    if (err || out.empty()) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

BENCHMARK_MAIN();
