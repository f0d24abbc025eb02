// A development environment's clone, start included, as the create job runs it: the clone
// container started on a new volume, the credential relay installed, the clone over HTTP with
// the password from the host's store, until the job goes on (the container's removal runs on
// a task of its own beside the job's next steps); beside the same clone by hand in one container
// of the same engine and image, and the host's own `git clone` of the same repository from the
// same server with the same store. Two repositories: the clone tests' tiny
// one (argument 0), where the container's start is nearly all, and one of a project's size
// (argument 1: 3,000 files, 32 MB, one commit), where the transfer and checkout weigh.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_stats.h"
#include "worktable/pkg/gitcredentials/clone_testing.h"
#include "worktable/pkg/manager/helpers.h"
#include "worktable/pkg/norvak/norvak.h"

namespace {

namespace gt = norvak::worktable::gitcredentials::testing;

[[noreturn]] void fail(const char* step, const norvak::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", step, err.Message().c_str());
  std::abort();
}

// The project: 2,700 source-like text files of ≈6 KB (words drawn from a small vocabulary, so
// they compress as code does) and 300 incompressible files of 50 KB, in 60 folders; made on
// this machine, the same every run.
void makeProject(const std::string& work) {
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const char* const words[] = {"return", "const", "auto", "value", "if", "else", "for", "int", "std::string",
                                      "error", "result", "(", ")", "{", "}", ";", "=", "==", "++", "name", "count",
                                      "buffer", "size", "item", "list", "map", "key", "true", "false", "nullptr"};
  for (int i = 0; i < 3000; ++i) {
    const std::string folder = work + "/src/module" + std::to_string(i % 60);
    std::filesystem::create_directories(folder);
    std::string text;
    if (i % 10 == 9) {
      text.resize(50 * 1024);
      for (size_t at = 0; at + 8 <= text.size(); at += 8) {
        const uint64_t v = next();
        std::memcpy(&text[at], &v, 8);
      }
      std::ofstream(folder + "/blob" + std::to_string(i) + ".bin", std::ios::binary) << text;
      continue;
    }
    while (text.size() < 6 * 1024) {
      for (int w = 0; w < 10; ++w) text.append(words[next() % std::size(words)]).push_back(' ');
      text.append(std::to_string(next() % 100000)).push_back('\n');
    }
    std::ofstream(folder + "/file" + std::to_string(i) + ".cpp") << text;
  }
}

namespace et = norvak::engineclient::enginetest;

// The product's engine keeps containers on overlay storage; where this machine allows it, so does
// the benchmark's, or every container's start would pay vfs's copy of the image.
et::Storage engineStorage() { return et::OverlayAvailable() ? et::Storage::kOverlay : et::Storage::kVfs; }

gt::CloneWorld& world() {
  static gt::CloneWorld* w = [] {
    auto* made = new gt::CloneWorld();
    if (norvak::base::Error err = gt::SetUpCloneWorld(*made, NORVAK_GITHELPER_ROOTFS, NORVAK_GITRELAY_PATH, {.storage = engineStorage()})) {
      fail("setting up", err);
    }
    // The project's repository beside the tiny one, on the same server.
    const std::string work = made->dir.Join("big-work"), bare = made->dir.Join("srv/big");
    makeProject(work);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"init", "-q", "--bare", "-b", "main", bare},
             {"init", "-q", "-b", "main", work},
             {"-C", work, "add", "."},
             {"-C", work, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "project"},
             {"-C", work, "push", "-q", bare, "HEAD:refs/heads/main"}}) {
      if (norvak::base::Error err = gt::run("git", args)) fail("the project's repository", err);
    }
    std::filesystem::remove_all(work);
    return made;
  }();
  return *w;
}

std::string repository(const benchmark::State& state) { return state.range(0) == 0 ? "repo" : "big"; }

void CloneThroughRelayContainer(benchmark::State& state) {
  gt::CloneWorld& w = world();
  const auto parsed = norvak::worktable::urlparser::ParseURL(w.Base() + repository(state), "s");
  const std::vector<std::string> labels{std::string(norvak::worktable::devenvs::kLabel)};
  int n = 0;
  for (auto _ : state) {
    norvak::engineclient::api::types::mount::Mount source{"volume", "volume-bench" + std::to_string(n++),
                                                          norvak::worktable::gitcredentials::kCodeFolder};
    norvak::worktable::progress::MemoryLogger logger;
    norvak::base::Task removal;
    if (norvak::base::Error err = norvak::worktable::manager::Clone(norvak::base::Context::Background(), logger,
                                                                    parsed.RepoURL, labels, source, parsed, &removal)) {
      return state.SkipWithError(("the clone failed: " + err.Message()).c_str());
    }
    state.PauseTiming();
    removal.Join();  // nothing of one round is left for the next
    w.engine->Run({"volume", "rm", "-f", source.Source}).IgnoreError();  // the next round has its own
    state.ResumeTiming();
  }
}

// The clone container as the clone starts it: through the engine's API with the provider the
// clone uses, on a volume of its own.
struct CloneContainer {
  norvak::base::Context ctx = norvak::base::Context::Background();
  norvak::engineclient::client::ClientPtr client;
  std::unique_ptr<norvak::worktable::provider::ContainerProvider> provider =
      norvak::worktable::provider::NewNorvakAPIContainerProvider();
  norvak::engineclient::api::types::mount::Mount source;

  // False, with the state's error set, when there is no engine client.
  bool Make(benchmark::State& state, const std::string& volume) {
    world();
    auto made = norvak::worktable::norvak::NewNorvakClient();
    if (!made) {
      state.SkipWithError("no engine client");
      return false;
    }
    client = *made;
    source = {"volume", volume, norvak::worktable::gitcredentials::kCodeFolder};
    return true;
  }
  // The started container's ID; empty, with the state's error set, when it did not start.
  std::string Start(benchmark::State& state) {
    auto [id, err] = provider->StartContainer(ctx, *client, source, {});
    if (err) state.SkipWithError(("the start failed: " + err.Message()).c_str());
    return err ? "" : id;
  }
  void Remove(const std::string& id) { provider->ForceRemoveContainer(ctx, *client, id); }
};

// The clone container's start and removal alone: the share of the clone that is the container.
void StartAndRemoveCloneContainer(benchmark::State& state) {
  CloneContainer c;
  if (!c.Make(state, "volume-bench-start")) return;
  for (auto _ : state) {
    const std::string id = c.Start(state);
    if (id.empty()) return;
    c.Remove(id);
  }
}

// One command run in a started clone container, as each clone command and relay is: the share
// of the clone that is the engine's set-up of an exec.
void ExecInCloneContainer(benchmark::State& state) {
  CloneContainer c;
  if (!c.Make(state, "volume-bench-exec")) return;
  const std::string id = c.Start(state);
  if (id.empty()) return;
  norvak::worktable::progress::MemoryLogger logger;
  norvak::worktable::norvak::EngineClient engine(c.client);
  for (auto _ : state) {
    auto status = engine.ContainerExecStatus(c.ctx, id, {"true"}, {}, "", logger, "");
    if (!status || *status != 0) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  c.Remove(id);
}

// The same clone by hand, where the product's runs: one container of the same image on the same
// engine (its storage, its default network), the new volume mounted where the product mounts
// it, the password in the address (a container by hand has no way to the host's store), and the
// files given to the same owner, all in the one command a user would type. The container's
// removal is outside the clock, as the product's is.
void CloneByHandInContainer(benchmark::State& state) {
  gt::CloneWorld& w = world();
  std::string address = w.Base() + repository(state);
  address.insert(std::strlen("http://"), "me:s3cret@");
  const std::string code = norvak::worktable::gitcredentials::kCodeFolder;
  int n = 0;
  for (auto _ : state) {
    const std::string name = "hand" + std::to_string(n++), volume = "volume-" + name;
    auto ran = w.engine->Run({"run", "--name", name, "-v", volume + ":" + code, std::string(norvak::worktable::devenvs::kGitHelperImage),
                              "sh", "-c", "git clone -q -- \"$1\" \"$2\" && chown -R 1000:1000 \"$2\"", "sh", address, code});
    if (!ran) return state.SkipWithError(("the clone by hand failed: " + ran.error().Message()).c_str());
    state.PauseTiming();
    w.engine->Run({"rm", "-f", name}).IgnoreError();            // the next round has its own
    w.engine->Run({"volume", "rm", "-f", volume}).IgnoreError();  // and its own volume
    state.ResumeTiming();
  }
}

void HostGitClone(benchmark::State& state) {
  gt::CloneWorld& w = world();
  const std::string target = w.dir.Join("host-clone");
  for (auto _ : state) {
    norvak::base::Command git("git", {"clone", "-q", "--", w.Base() + repository(state), target});
    if (norvak::base::Error err = git.Run()) return state.SkipWithError("git clone failed");
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
}

BENCHMARK(CloneThroughRelayContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(StartAndRemoveCloneContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(ExecInCloneContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(CloneByHandInContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(HostGitClone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("engine storage", engineStorage() == et::Storage::kOverlay ? "overlay" : "vfs");
  benchmark::RunSpecifiedBenchmarks();
  delete &world();
  benchmark::Shutdown();
  return 0;
}
