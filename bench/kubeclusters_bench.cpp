// Clusters whose nodes are containers, made by the cluster library through the engine program's
// stand-in on podman's service, beside the podman commands that do the same work from a script:
// three nodes provisioned (one control plane, two workers), and a one-node cluster created.
//
// A first pass of each, untimed, runs the engine program through a wrapper that keeps every
// argument vector and standard input. The scripts are made from it: its `run`s (started at the
// same time, each then waiting for the node's ready line, as the provisioning does) and, for the
// creation, the commands run inside the node, in order and with the same input. What the library
// only asks the engine (inspections, information, listings, the log follows) stays out of the
// scripts; the same pass counts those runs by kind. The node image is the scripted one, so the
// nodes' own work is small and what the library adds shows.
//
// Removal after each iteration is outside the timing. Run with
// --benchmark_enable_random_interleaving=true so that load drift spreads over both sides.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "bench/bench_stats.h"
#include "engineclient/enginetest/engine.h"
#include "kubeclusters/pkg/apis/config/v1alpha4/types.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provision.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/lines.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/providerengine.h"
#include "kubeclusters/pkg/cluster/provider.h"
#include "kubeclusters/pkg/exec/exec.h"
#include "kubeclusters/pkg/internal/apis/config/types.h"
#include "kubeclusters/pkg/internal/cli/status.h"
#include "platform/env.h"

namespace {

namespace fs = std::filesystem;
namespace base = norvak::base;
namespace kc = norvak::kubeclusters::pkg;
namespace norvakprovider = kc::cluster::internal::providers::norvak;
namespace config = kc::internal::apis::config;
namespace v1alpha4 = kc::apis::config::v1alpha4;
using kc::cluster::nodes::nodestest::Lines;

constexpr const char* kReadyPattern = "Reached target .*Multi-User System.*|detected cgroup v1";

// One run of the engine program as the wrapper kept it.
struct Call {
  std::vector<std::string> args;
  std::string stdinFile;  // empty when the run had no input
  long ms = 0;            // how long it took; 0 for a log follow
};

// What one pass ran, by kind, and the minimum the same work needs.
struct Counts {
  std::map<std::string, int> byKind;
  std::map<std::string, long> msByKind;
  int total = 0;
};

std::string kindOf(const Call& c) {
  if (c.args.empty()) return "other";
  const std::string& verb = c.args[0];
  const std::string all = base::Join(c.args, " ");
  if (verb == "inspect" && all.find(norvakprovider::kNodeRoleLabelKey) != std::string::npos) return "role";
  if (verb == "inspect" && all.find("--type=image") != std::string::npos) return "image";
  if (verb == "logs" && std::find(c.args.begin(), c.args.end(), "-f") != c.args.end()) return "ready";
  if (verb == "run" || verb == "exec" || verb == "inspect" || verb == "info" || verb == "network" || verb == "ps" ||
      verb == "logs") {
    return verb;
  }
  return "other";
}

Counts count(const std::vector<Call>& calls) {
  Counts c;
  for (const auto& call : calls) {
    ++c.byKind[kindOf(call)];
    c.msByKind[kindOf(call)] += call.ms;
  }
  c.total = static_cast<int>(calls.size());
  return c;
}

void report(benchmark::State& state, const Counts& c, int minimum) {
  state.counters["engine_runs"] = c.total;
  state.counters["minimum"] = minimum;
  for (const auto& [kind, n] : c.byKind) state.counters["runs_" + kind] = n;
  // Time inside the engine program's runs of the recorded pass, summed (runs overlap).
  for (const auto& [kind, ms] : c.msByKind) {
    if (ms > 0) state.counters["ms_" + kind] = static_cast<double>(ms);
  }
}

struct Setup {
  std::unique_ptr<kc::cluster::nodes::nodestest::ProviderEngine> provider;
  std::string dir, recordBin, records, image, path;
  bool ok = false;

  Setup() {
    if (!norvak::engineclient::enginetest::Available()) return;
    image = base::Sprintf("localhost/kubox-node-bench-%d:v1", ::getpid());
    // No node programs' stand-in: the scripted node, which needs nothing of the build folder.
    auto e = kc::cluster::nodes::nodestest::StartProviderEngine({.image = image,
                                                                 .loadBalancerImage = norvakprovider::kLoadBalancerImage,
                                                                 .networkOverrideEnv = norvakprovider::kNetworkOverrideEnv,
                                                                 .network = base::Sprintf("kubox-b%d", ::getpid()),
                                                                 .cliPath = NORVAK_CLI_PATH,
                                                                 .kubenodePath = ""});
    if (!e.ok()) {
      std::fprintf(stderr, "engine: %s\n", e.error().Message().c_str());
      return;
    }
    provider = std::move(*e);
    dir = provider->engine->Dir() + "/bench";
    recordBin = dir + "/recbin";
    fs::create_directories(recordBin);
    path = norvak::platform::Getenv("PATH");
    std::ofstream(recordBin + "/norvak") << "#!/bin/sh\n"
                                            "t=$(date +%s%N)\n"
                                            "n=\"$NORVAK_BENCH_RECORDS/$t.$$\"\n"
                                            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$n.args\"\n"
                                            // A log follow is ended by the library, so it must be the process it started.
                                            "[ \"$1\" = logs ] && exec '" NORVAK_CLI_PATH "' \"$@\"\n"
                                            "in=/dev/stdin\n"
                                            "if [ \"$1\" = exec ] && [ \"$3\" = -i ]; then cat > \"$n.in\"; in=\"$n.in\"; fi\n"
                                            "'" NORVAK_CLI_PATH "' \"$@\" < \"$in\"\n"
                                            "rc=$?\n"
                                            "echo $(( ($(date +%s%N) - $t) / 1000000 )) > \"$n.ms\"\n"
                                            "exit $rc\n";
    fs::permissions(recordBin + "/norvak", fs::perms::owner_all);
    ok = true;
  }

  // Runs fn with the wrapper first on the search path; the runs it kept, oldest first.
  template <typename Fn>
  base::Result<std::vector<Call>> record(const std::string& name, Fn fn) {
    records = dir + "/records-" + name;
    fs::remove_all(records);
    fs::create_directories(records);
    ::setenv("NORVAK_BENCH_RECORDS", records.c_str(), 1);
    ::setenv("PATH", (recordBin + ":" + path).c_str(), 1);
    base::Error err = fn();
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("NORVAK_BENCH_RECORDS");
    if (err) return err;
    std::vector<std::string> files;
    for (const auto& f : fs::directory_iterator(records)) {
      if (f.path().extension() == ".args") files.push_back(f.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<Call> calls;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      Call c;
      for (const auto& w : base::Split(ss.str(), std::string(1, '\0'))) c.args.push_back(w);
      if (!c.args.empty() && c.args.back().empty()) c.args.pop_back();
      const std::string stem = f.substr(0, f.size() - 5);
      if (fs::exists(stem + ".in")) c.stdinFile = stem + ".in";
      std::ifstream ms(stem + ".ms");
      ms >> c.ms;
      calls.push_back(std::move(c));
    }
    return calls;
  }

  // The script of the calls' container creations and node commands, as podman's own command
  // line: on the engine's storage, or through its service as the engine program's stand-in goes.
  std::string script(const std::string& name, const std::vector<Call>& calls, bool remote) {
    std::string podman = "podman";
    if (remote) {
      podman += " --remote --url " + kc::exec::ShellQuote(provider->engine->Host());
    } else {
      for (const auto& w : provider->engine->GlobalArgs()) podman += " " + kc::exec::ShellQuote(w);
    }
    std::string s = "ready() {\n  i=0\n  until " + podman + " logs \"$1\" 2>&1 | grep -Eq " + kc::exec::ShellQuote(kReadyPattern) +
                    "; do\n    i=$((i+1)); [ $i -lt 3000 ] || return 1; sleep 0.01\n  done\n}\npids=\n";
    const std::string waitAll = "for p in $pids; do wait $p || exit 1; done; pids=\n";
    bool pending = false;
    for (const auto& c : calls) {
      const std::string kind = kindOf(c);
      if (kind != "run" && kind != "exec") continue;
      std::string words;
      for (size_t i = 0; i < c.args.size(); ++i) {
        std::string w = c.args[i];
        // A mount of the VM's that this machine lacks is an empty folder, as the stand-in makes it.
        if (kind == "run" && w == "--volume" && i + 1 < c.args.size()) {
          const auto parts = base::Split(c.args[i + 1], ":");
          if (parts.size() >= 2 && parts[0].starts_with("/") && !fs::exists(parts[0])) {
            words += " --tmpfs " + kc::exec::ShellQuote(parts[1] + (parts.size() > 2 && parts[2] == "ro" ? ":ro" : ""));
            ++i;
            continue;
          }
        }
        // podman's command line takes the protocol of a published port in lower case only.
        if (w.starts_with("--publish=")) {
          for (const char* p : {"/TCP", "/UDP", "/SCTP"}) {
            if (w.ends_with(p)) w = w.substr(0, w.size() - std::string(p).size()) + base::ToLower(p);
          }
        }
        words += " " + kc::exec::ShellQuote(w);
      }
      if (kind == "run") {
        const auto at = std::find(c.args.begin(), c.args.end(), "--name");
        const std::string node = at != c.args.end() && at + 1 != c.args.end() ? *(at + 1) : "";
        s += "(" + podman + words + " > /dev/null && ready " + kc::exec::ShellQuote(node) + ") & pids=\"$pids $!\"\n";
        pending = true;
        continue;
      }
      if (pending) s += waitAll;
      pending = false;
      s += podman + words + " > /dev/null" + (c.stdinFile.empty() ? "" : " < " + kc::exec::ShellQuote(c.stdinFile)) + " || exit 1\n";
    }
    s += waitAll;
    const std::string file = dir + "/" + name + (remote ? "-remote" : "") + ".sh";
    std::ofstream(file) << s;
    return file;
  }

  base::Error runScript(const std::string& file) {
    base::Command sh("sh", {file});
    sh.Env = provider->engine->Env();
    std::string out;
    sh.Stderr = base::Stdio::Capture(&out);
    if (auto err = sh.Run()) return base::Error::New("the script failed: " + err.Message() + ": " + out);
    return {};
  }

  void removeContainers() { provider->engine->Run({"rm", "--all", "--force", "--volumes", "--time", "0"}).IgnoreError(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// --- Three nodes provisioned by the engine node provider.

const std::string kProvisionCluster = "bench3";

config::Cluster threeNodes() {
  config::Cluster c;
  c.Name = kProvisionCluster;
  for (const char* role : {"control-plane", "worker", "worker"}) c.Nodes.push_back(config::Node{.Role = role, .Image = setup().image});
  config::SetDefaultsCluster(c);
  return c;
}

base::Error provision() {
  Lines logger;
  auto status = kc::internal::cli::StatusForLogger(logger);
  auto p = norvakprovider::NewProvider(logger);
  if (auto err = p->Provision(base::Context::Background(), status, threeNodes())) return base::Error::New(err.Message() + "\n" + logger.All());
  return {};
}

struct ProvisionRecord {
  base::Result<std::vector<Call>> calls = base::Error::New("not recorded");
  std::string script, remoteScript;
};

// Runs the work once to make what it finds made (the network), then once recorded; undo removes
// what each run made.
ProvisionRecord makeRecord(const std::string& name, base::Error (*work)(), void (*undo)()) {
  ProvisionRecord out;
  Setup& s = setup();
  if (!s.ok) return out;
  if (auto err = work()) {
    out.calls = err;
    return out;
  }
  undo();
  out.calls = s.record(name, work);
  if (out.calls.ok()) {
    out.script = s.script(name, *out.calls, false);
    out.remoteScript = s.script(name, *out.calls, true);
  }
  undo();
  return out;
}

ProvisionRecord& provisionRecord() {
  static ProvisionRecord r = makeRecord("provision", provision, [] { setup().removeContainers(); });
  return r;
}

void ProvisionThreeNodesThroughTheProvider(benchmark::State& state) {
  Setup& s = setup();
  ProvisionRecord& r = provisionRecord();
  if (!r.calls.ok()) return state.SkipWithError(("provisioning: " + r.calls.error().Message()).c_str());
  for (auto _ : state) {
    if (auto err = provision()) return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    s.removeContainers();
    state.ResumeTiming();
  }
  // The least the same work takes: the image and the network looked at once, the engine's
  // facts asked once, and a run and a ready wait per node.
  const auto cfg = threeNodes();
  report(state, count(*r.calls), 3 + 2 * static_cast<int>(cfg.Nodes.size()));
}

// Argument 0: podman on the engine's storage; 1: through the engine's service.
void ProvisionThreeNodesAsAPodmanScript(benchmark::State& state) {
  Setup& s = setup();
  ProvisionRecord& r = provisionRecord();
  if (r.script.empty()) return state.SkipWithError("no recorded provisioning");
  for (auto _ : state) {
    if (auto err = s.runScript(state.range(0) ? r.remoteScript : r.script)) return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    s.removeContainers();
    state.ResumeTiming();
  }
}

// --- A one-node cluster created by the cluster provider.

const std::string kCreateCluster = "bench1";

base::Error create() {
  Setup& s = setup();
  Lines logger;
  auto p = kc::cluster::NewProvider({kc::cluster::ProviderWithNorvak(), kc::cluster::ProviderWithLogger(logger)});
  v1alpha4::Cluster c;
  c.TypeMeta = {v1alpha4::ClusterKind, v1alpha4::APIVersion};
  c.Nodes.push_back(v1alpha4::Node{.Role = "control-plane", .Image = s.image});
  if (auto err = p->Create(base::Context::Background(), kCreateCluster, {kc::cluster::CreateWithV1Alpha4Config(c),
                                            kc::cluster::CreateWithKubeconfigPath(s.dir + "/kubeconfig")})) {
    return base::Error::New(err.Message() + "\n" + logger.All());
  }
  return {};
}

base::Error deleteCluster() {
  Setup& s = setup();
  Lines logger;
  auto p = kc::cluster::NewProvider({kc::cluster::ProviderWithNorvak(), kc::cluster::ProviderWithLogger(logger)});
  return p->Delete(kCreateCluster, s.dir + "/kubeconfig");
}

ProvisionRecord& createRecord() {
  static ProvisionRecord r = makeRecord("create", create, [] { deleteCluster().IgnoreError(); });
  return r;
}

void CreateOneNodeClusterThroughTheProvider(benchmark::State& state) {
  ProvisionRecord& r = createRecord();
  if (!r.calls.ok()) return state.SkipWithError(("creation: " + r.calls.error().Message()).c_str());
  for (auto _ : state) {
    if (auto err = create()) return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    if (auto err = deleteCluster()) return state.SkipWithError(("deletion: " + err.Message()).c_str());
    state.ResumeTiming();
  }
  // The least the same work takes: the provisioning's five (image, network, facts, run, ready
  // wait), the commands inside the node, one listing of the cluster's nodes with their roles
  // and one look-up of the published API port.
  const Counts c = count(*r.calls);
  const int execs = c.byKind.count("exec") ? c.byKind.at("exec") : 0;
  report(state, c, 5 + execs + 2);
}

void CreateOneNodeClusterAsAPodmanScript(benchmark::State& state) {
  Setup& s = setup();
  ProvisionRecord& r = createRecord();
  if (r.script.empty()) return state.SkipWithError("no recorded creation");
  for (auto _ : state) {
    if (auto err = s.runScript(state.range(0) ? r.remoteScript : r.script)) return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    s.removeContainers();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(ProvisionThreeNodesThroughTheProvider)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<7>);
BENCHMARK(ProvisionThreeNodesAsAPodmanScript)->ArgName("remote")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<7>);
BENCHMARK(CreateOneNodeClusterThroughTheProvider)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<7>);
BENCHMARK(CreateOneNodeClusterAsAPodmanScript)->ArgName("remote")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<7>);
BENCHMARK_MAIN();
