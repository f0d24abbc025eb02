// A short command in a user distribution: through the distribution runner's shared shell
// session, beside a fresh `wsl.exe -e` per command measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/runner.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::bench {
namespace {

namespace wdp = corehost::engines::wslengine::wslintegration::agent::wsldistroproxy;
const std::string kPrefix = "/var/tmp/norvak-wslintegration-bench-";
const std::string kDistro = "bench-distro";

// One imported distribution for the whole run, reached as wsl.exe from the search path.
struct Distro {
  Distro() {
    wsl::testing::RemoveLeftovers(kPrefix);
    dir = kPrefix + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_symlink(NORVAK_WSL_PATH, dir + "/bin/wsl.exe");
    setenv("PATH", (dir + "/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "")).c_str(), 1);
    setenv("NORVAK_WSL_DIR", (dir + "/wsl").c_str(), 1);
    if (auto err = wsl::testing::MakeImage(dir + "/work", dir + "/image.tar")) abort();
    base::Command imp(NORVAK_WSL_PATH, {"--import", kDistro, dir + "/install", dir + "/image.tar"});
    if (imp.Run()) abort();
  }
  ~Distro() {
    base::Command un(NORVAK_WSL_PATH, {"--unregister", kDistro});
    un.Run().IgnoreError();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
};

Distro& distro() {
  static Distro d;
  return d;
}

void Spread(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
  MinMedianMax(b);
}

void BM_CommandThroughSession(benchmark::State& state) {
  distro();
  auto runner = wdp::NewDistroRunner(kDistro);
  if (runner->WslShRun(base::Context::Background(), "true")) abort();  // the session is up
  for (auto _ : state) {
    auto [out, err] = runner->WslRunInDistro(base::Context::Background(), "echo $HOME");
    if (err || out != "/root\n") state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_CommandThroughSession)->Apply(Spread);

void BM_CommandThroughFreshWsl(benchmark::State& state) {
  distro();
  auto runner = wdp::NewDistroRunner(kDistro);
  for (auto _ : state) {
    std::string out;
    auto cmd = runner->WslSh(base::Context::Background(), "echo $HOME");
    auto* c = static_cast<windows::wsl::wslexec::wslCommand*>(cmd.get());
    auto [text, err] = c->Output();
    if (err || text != "/root\n") state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_CommandThroughFreshWsl)->Apply(Spread);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
