// The Kubernetes manager's host files, each beside its peer in the same run:
// - the cluster's certificate tree made anew, against `openssl genrsa 2048` run once for each
//   key the tree holds (goal: at most 1.2 times as long);
// - the cluster's context written into a kubeconfig of 200 contexts, against
//   `kubectl config set-context` on the same file (goal: faster).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubernetesconfig.h"
#include "common/pkg/kubernetes/pki/pki.h"

namespace {

namespace fs = std::filesystem;
namespace pki = norvak::kubernetes::pki;
namespace kc = norvak::kubernetes::kubernetesconfig;

// The process id keeps concurrent runs apart, and the name keeps the benchmarks of one run apart.
// Whatever an earlier call left under the same name is deleted first, so the caller starts with an
// empty folder, which it then owns and removes.
std::string scratch(const char* name) {
  std::string d = fs::temp_directory_path() / ("kubernetes-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Counted from the tree's own file list, so the openssl side keeps making as many keys as the tree
// holds when that list changes. Each comparison adds 0 or 1.
size_t treeKeys() {
  size_t n = 0;
  for (const auto& f : pki::TreeFiles()) n += f.ends_with(".key");
  return n;
}

void BM_TreeGeneration(benchmark::State& state) {
  const std::string d = scratch("tree");
  for (auto _ : state) {
    // The tree of the previous iteration goes first, so that each one starts with no keys on disk.
    // This removal is inside the timing.
    fs::remove_all(d + "/pki");
    auto made = pki::PKI(d + "/pki").Ensure("", "192.168.65.0/24");
    if (!made.ok()) {
      state.SkipWithError(made.error().Message().c_str());
      break;
    }
  }
  fs::remove_all(d);
}
BENCHMARK(BM_TreeGeneration)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);

// One iteration makes the keys one after another, each by its own process and over the same file,
// so the starts of openssl count in its time.
void BM_OpensslGenrsaForEachKey(benchmark::State& state) {
  const std::string d = scratch("genrsa");
  const size_t keys = treeKeys();
  for (auto _ : state) {
    for (size_t i = 0; i < keys; ++i) {
      auto [out, err] = norvak::base::Command("openssl", {"genrsa", "-out", d + "/k.pem", "2048"}).CombinedOutput();
      if (err) {
        state.SkipWithError(out.c_str());
        break;
      }
    }
  }
  // A plain counter, not divided by the iterations: the time of one iteration over this number is
  // the time per key.
  state.counters["keys"] = static_cast<double>(keys);
  fs::remove_all(d);
}
BENCHMARK(BM_OpensslGenrsaForEachKey)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);

// 200 contexts, each with its cluster and user, in one file.
std::string kubeconfig200() {
  // Built side by side because a kubeconfig keeps them in separate lists joined by name: i = 7
  // gives a cluster, a user and a context all called team-7, the context pointing at the other
  // two.
  std::string clusters, users, contexts;
  for (int i = 0; i < 200; ++i) {
    const std::string n = "team-" + std::to_string(i);
    clusters += "- name: " + n + "\n  cluster:\n    server: https://" + n + ".example:6443\n";
    users += "- name: " + n + "\n  user:\n    token: token-" + std::to_string(i) + "\n";
    contexts += "- name: " + n + "\n  context:\n    cluster: " + n + "\n    user: " + n + "\n    namespace: dev\n";
  }
  return "apiVersion: v1\nkind: Config\nclusters:\n" + clusters + "users:\n" + users + "contexts:\n" + contexts +
         "current-context: team-0\npreferences: {}\n";
}

void BM_SetContextIn200(benchmark::State& state) {
  const std::string d = scratch("ours"), file = d + "/config";
  const std::string text = kubeconfig200();
  const kc::PathOptions where{{}, file};
  for (auto _ : state) {
    state.PauseTiming();
    // Written afresh each time, outside the timing, because the previous iteration left its
    // context in the file. The unnamed stream closes at the end of the statement, so the text is
    // on disk before timing resumes.
    std::ofstream(file) << text;
    state.ResumeTiming();
    auto config = kc::LoadStartingConfig(where);
    if (!config.ok()) {
      state.SkipWithError(config.error().Message().c_str());
      break;
    }
    // Changes the loaded configuration only; the file gets it from ModifyConfig below. Both team
    // names exist in the generated text.
    kc::SetContext(*config, "norvak-desktop", "team-1", "team-2");
    if (auto err = kc::ModifyConfig(where, *config)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  fs::remove_all(d);
}
BENCHMARK(BM_SetContextIn200)->Unit(benchmark::kMillisecond)->Apply(norvak::bench::MinMedianMax<5>);

void BM_KubectlSetContextIn200(benchmark::State& state) {
  const std::string d = scratch("kubectl"), file = d + "/config";
  const std::string text = kubeconfig200();
  // Looked up once, before the loop, so that the search is not timed.
  auto kubectl = norvak::base::LookPath("kubectl");
  if (!kubectl.ok()) {
    state.SkipWithError("no kubectl");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(file) << text;
    state.ResumeTiming();
    norvak::base::Command c(*kubectl, {"--kubeconfig", file, "config", "set-context", "norvak-desktop",
                                       "--cluster=team-1", "--user=team-2"});
    // HOME is the scratch folder, which keeps the user's own kubectl settings and caches out of
    // the measurement.
    c.Env = std::vector<std::string>{"HOME=" + d, "PATH=/usr/bin:/bin"};
    auto [out, err] = c.CombinedOutput();
    if (err) {
      state.SkipWithError(out.c_str());
      break;
    }
  }
  fs::remove_all(d);
}
BENCHMARK(BM_KubectlSetContextIn200)->Unit(benchmark::kMillisecond)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

BENCHMARK_MAIN();
