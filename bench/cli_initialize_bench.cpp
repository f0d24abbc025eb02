// What a command-line program pays before its first engine answer: the command-line object,
// Initialize and the first ping (through ServerInfo) against podman's API service, beside curl
// asking the same socket for /_ping in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "cli/command/cli.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::bench {
namespace {

engineclient::enginetest::Engine* Podman() {
  static auto engine = engineclient::enginetest::Engine::Start();
  return engine.ok() ? engine->get() : nullptr;
}

void BM_ObjectInitializeAndFirstPing(benchmark::State& state) {
  auto* engine = Podman();
  if (!engine) return state.SkipWithError("podman is not installed");
  const std::string dir = std::filesystem::temp_directory_path() / "norvak-cli-bench";
  std::filesystem::create_directories(dir);
  cli::config::SetDir(dir);
  ::setenv("NORVAK_HOST", engine->Host().c_str(), 1);
  for (auto _ : state) {
    auto cli = cli::command::NewNorvakCli();
    if (!cli.ok() || (*cli)->Initialize({})) return state.SkipWithError("initialize failed");
    if ((*cli)->ServerInfo().HasExperimental) return state.SkipWithError("the ping was not answered");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ObjectInitializeAndFirstPing)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);

// The peer: one curl process asking the same socket for /_ping.
void BM_CurlPing(benchmark::State& state) {
  auto* engine = Podman();
  if (!engine) return state.SkipWithError("podman is not installed");
  for (auto _ : state) {
    base::Command curl("curl", {"-sS", "--unix-socket", engine->Socket(), "http://d/_ping"});
    auto [out, err] = curl.Output();
    if (err || out != "OK") return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlPing)->Unit(benchmark::kMillisecond)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
