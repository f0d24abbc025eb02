// The VM log copier's work per entry, beside the floor of the same run, one write(2) of the
// line (to /dev/null, as the console lines go too: the figure is the system call's, and a long
// run fills no disk): the reader's parse of a guest proxy's request line by the parser's patterns
// alone (as every line was read before) and with its plain scans; the reader's whole copy of
// the entry into corehost's log (parse, the console line and the log file's) with each; and the
// file writer's line (redaction, escapes removed) with the escape pattern run on every line and
// only where an escape may be.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/time.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/logwrite/detector.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logs/colors/colors.h"
#include "common/pkg/logs/parse/parse.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::bench {
namespace {

// What the guest proxy writes for each request it passes on, as the ring carries it.
const std::string kLine = "[2027-01-02T18:35:06.123456789Z][init.apiproxy] >> GET /v1.41/containers/json?all=1";

// Takes every line as corehost's standard error does, with one write(2) each.
class fileWriter : public logger::Writer {
 public:
  explicit fileWriter(int fd) : fd_(fd) {}
  base::Partial<size_t> Write(std::string_view p) override {
    ssize_t n = ::write(fd_, p.data(), p.size());
    return {n > 0 ? static_cast<size_t>(n) : 0, {}};
  }

 private:
  int fd_;
};

struct Files {
  Files() {
    dir = std::filesystem::temp_directory_path() / ("vmlogs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The logger's file hook writes under the product's local folder (rotated, so bounded).
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Files() {
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  int fd = -1;
};

Files& F() {
  static Files f;
  return f;
}

void BM_Floor_WriteLine(benchmark::State& state) {
  const std::string line = kLine + "\n";
  for (auto _ : state) {
    if (::write(F().fd, line.data(), line.size()) < 0) std::abort();
  }
}

void Parse(benchmark::State& state, const logs::parse::Parser& p) {
  const base::Time t = base::Now();
  for (auto _ : state) benchmark::DoNotOptimize(p.ParseLogLine(t, "init", kLine));
}
void BM_Parse_Patterns(benchmark::State& state) { Parse(state, logs::parse::NewPatternOnlyParser()); }
void BM_Parse_Scans(benchmark::State& state) { Parse(state, logs::parse::NewLogsParser()); }

// The reader's handler, as the copier builds it.
void Copy(benchmark::State& state, const logs::parse::Parser& p) {
  std::shared_ptr<logger::Logger> out = logger::Make();
  out->SetFormatter(std::make_shared<logger::desktopFormatter>("vm", true, logger::ConsoleTimeLayout));
  out->SetOutput(std::make_shared<fileWriter>(F().fd));
  const base::Time t = base::Now();
  for (auto _ : state) {
    logs::parse::LogLine line = p.ParseLogLine(t, "init", kLine);
    logger::ComponentLogger(out, {{"component", line.source}}).WithTime(line.time).Log(line.level, line.message);
  }
}
void BM_Copy_Patterns(benchmark::State& state) { Copy(state, logs::parse::NewPatternOnlyParser()); }
void BM_Copy_Scans(benchmark::State& state) { Copy(state, logs::parse::NewLogsParser()); }

void BM_FileLine_Patterns(benchmark::State& state) {
  const logs::colors::Stripper everyLine(true);
  for (auto _ : state) benchmark::DoNotOptimize(everyLine.Strip(obfuscate::ObfuscateString(kLine)) + "\n");
}
void BM_FileLine_Scans(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corehost::logwrite::StripEscapes(obfuscate::ObfuscateString(kLine)) + "\n");
}

BENCHMARK(BM_Floor_WriteLine)->Apply(MinMedianMax<>);
BENCHMARK(BM_Parse_Patterns)->Apply(MinMedianMax<>);
BENCHMARK(BM_Parse_Scans)->Apply(MinMedianMax<>);
BENCHMARK(BM_Copy_Patterns)->Apply(MinMedianMax<>);
BENCHMARK(BM_Copy_Scans)->Apply(MinMedianMax<>);
BENCHMARK(BM_FileLine_Patterns)->Apply(MinMedianMax<>);
BENCHMARK(BM_FileLine_Scans)->Apply(MinMedianMax<>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
