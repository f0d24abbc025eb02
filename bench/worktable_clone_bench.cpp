// A development environment's clone, start included: the clone container started on a new
// volume, the credential and SSH relays installed, the clone over HTTP with the password from
// the host's store, the container removed; beside the host's own `git clone` of the same
// repository from the same server with the same store.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_stats.h"
#include "worktable/pkg/gitcredentials/clone_testing.h"
#include "worktable/pkg/norvak/norvak.h"

namespace {

namespace gt = norvak::worktable::gitcredentials::testing;

gt::CloneWorld& world() {
  static gt::CloneWorld* w = [] {
    auto* made = new gt::CloneWorld();
    if (norvak::base::Error err = gt::SetUpCloneWorld(*made, NORVAK_GITHELPER_ROOTFS, NORVAK_GITRELAY_PATH)) {
      std::fprintf(stderr, "setting up: %s\n", err.Message().c_str());
      std::abort();
    }
    return made;
  }();
  return *w;
}

void CloneThroughRelayContainer(benchmark::State& state) {
  gt::CloneWorld& w = world();
  auto client = norvak::worktable::norvak::NewNorvakClient();
  if (!client) return state.SkipWithError("no engine client");
  int n = 0;
  for (auto _ : state) {
    const std::string volume = "volume-bench" + std::to_string(n++);
    norvak::worktable::progress::MemoryLogger logger;
    if (norvak::base::Error err =
            gt::CloneInContainer(norvak::base::Context::Background(), **client, w.Base() + "repo", volume, logger)) {
      return state.SkipWithError(("the clone failed: " + err.Message()).c_str());
    }
    state.PauseTiming();
    w.engine->Run({"volume", "rm", "-f", volume}).IgnoreError();  // the next round has its own
    state.ResumeTiming();
  }
}

// The clone container's start and removal alone: the share of the clone that is the container.
void StartAndRemoveCloneContainer(benchmark::State& state) {
  world();
  auto client = norvak::worktable::norvak::NewNorvakClient();
  if (!client) return state.SkipWithError("no engine client");
  auto ctx = norvak::base::Context::Background();
  auto prov = norvak::worktable::provider::NewNorvakAPIContainerProvider();
  norvak::engineclient::api::types::mount::Mount source{"volume", "volume-bench-start", norvak::worktable::gitcredentials::kCodeFolder};
  for (auto _ : state) {
    auto [id, err] = prov->StartContainer(ctx, **client, source, {});
    if (err) return state.SkipWithError(("the start failed: " + err.Message()).c_str());
    prov->ForceRemoveContainer(ctx, **client, id);
  }
}

void HostGitClone(benchmark::State& state) {
  gt::CloneWorld& w = world();
  const std::string target = w.dir.Join("host-clone");
  for (auto _ : state) {
    norvak::base::Command git("git", {"clone", "-q", "--", w.Base() + "repo", target});
    if (norvak::base::Error err = git.Run()) return state.SkipWithError("git clone failed");
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
}

BENCHMARK(CloneThroughRelayContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(StartAndRemoveCloneContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(HostGitClone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete &world();
  benchmark::Shutdown();
  return 0;
}
