// The builders of 50 stored instances as forgewatch lists them (GetBuilders, then LoadNodes
// without engine data) against reading and decoding the 50 instance files alone, in the same run.
// A third row adds the 50 activity files, read and parsed, to that floor: every listing must read
// them too, so it is the least the listing can cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "base/time.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "buildplugin/builder/builder.h"
#include "buildplugin/store/storeutil/storeutil.h"
#include "cli/command/cli.h"
#include "cli/config/config.h"

namespace norvak::bench {
namespace {

namespace bp = buildplugin;

// The count is used three times: to save this many instances, to check that the floor read exactly
// as many files, and to check that the listing returned as many builders. Changing it here keeps
// the three in step.
constexpr int kInstances = 50;

// A driver that answers at once: the figure is the builder layer's, not an engine's.
struct quietDriver : bp::driver::Driver {
  // Filled by quietFactory::New before the driver is handed out. Config() returns a reference to
  // it, so that reference is good only as long as the driver lives.
  bp::driver::InitConfig cfg;
  base::Error Bootstrap(const base::Context&, const bp::driver::Logger&) override { return {}; }
  base::Result<bp::driver::BuildClient> Client(const base::Context&,
                                               const std::vector<buildengine::client::ClientOptPtr>&) override {
    return bp::driver::BuildClient();
  }
  const bp::driver::InitConfig& Config() const override { return cfg; }
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context&) override { return bp::driver::ErrNotRunning; }
  std::shared_ptr<bp::driver::Factory> Factory() const override { return nullptr; }
  std::map<bp::driver::Feature, bool> Features(const base::Context&) override { return {}; }
  base::Result<std::string> HostGatewayIP(const base::Context&) override { return std::string(); }
  base::Result<bp::driver::Info> Info(const base::Context&) override { return bp::driver::Info{}; }
  bool IsTavroDriver() const override { return false; }
  base::Error Rm(const base::Context&, bool, bool, bool) override { return {}; }
  base::Error Stop(const base::Context&, bool) override { return {}; }
  base::Result<std::string> Version(const base::Context&) override { return std::string(); }
};

// Ties the saved instances to quietDriver: World saves each group with Driver "quiet", the same
// string Name() returns here, and the listing benchmark picks its builders by that string too. The
// three must stay equal.
struct quietFactory : bp::driver::Factory {
  bool AllowsInstances() const override { return true; }
  std::string Name() const override { return "quiet"; }
  base::Result<std::unique_ptr<bp::driver::Driver>> New(const base::Context&, const bp::driver::InitConfig& cfg) override {
    // The concrete type is kept until cfg is set, because the Driver interface gives only const
    // access to the configuration. The pointer is converted to the interface on return.
    auto d = std::make_unique<quietDriver>();
    d->cfg = cfg;
    return std::unique_ptr<bp::driver::Driver>(std::move(d));
  }
  int Priority(const base::Context&, const std::string&, const bp::driver::APIClient&,
               const bp::driver::Headers&) override {
    return 1;
  }
  std::string Usage() const override { return ""; }
};

// Everything the benchmarks share: a command line on its own directory, the registered driver and
// the saved instances. A step that fails puts its message in error and returns, leaving the later
// members empty.
struct World {
  World() {
    const std::string dir = BenchEnv::Get().Root() + "/cli";
    std::filesystem::create_directories(dir);
    ::unsetenv("MILLCTL_CONFIG");
    ::unsetenv("NORVAK_HOST");
    ::unsetenv("NORVAK_CONTEXT");
    cli::config::SetDir(dir);
    auto c = cli::command::NewNorvakCli();
    // Initialize returns an error that tests true on failure, and it is reached only when the
    // command line was made, so a failed result is not dereferenced.
    if (!c.ok() || (*c)->Initialize({})) {
      error = "no command line";
      return;
    }
    cli = std::move(*c);
    bp::driver::Register(std::make_shared<quietFactory>());
    auto t = bp::store::storeutil::GetStore(*cli);
    if (!t.ok()) {
      error = t.error().Message();
      return;
    }
    // The names run from builder0 to builder49. They have to differ, since readAndDecode expects
    // one file for each instance.
    for (int i = 0; i < kInstances; ++i) {
      bp::store::NodeGroup ng{.Name = "builder" + std::to_string(i), .Driver = "quiet"};
      ng.Update("", "tcp://10.0.0." + std::to_string(i) + ":1234", {"linux/amd64"}, true, true,
                std::vector<std::string>{"--debug"}, "", std::map<std::string, std::string>{{"k", "v"}}).IgnoreError();
      if (auto err = t->first->Save(ng)) {
        error = err.Message();
        return;
      }
    }
    // These paths are spelled out here rather than asked of the store, so they must match where
    // Save puts its files. Both are set last, after every save has succeeded.
    instances = dir + "/millctl/instances";
    activity = dir + "/millctl/activity";
  }
  // Empty means the setup went through. Each benchmark tests it before touching the other members.
  std::string error;
  std::unique_ptr<cli::command::NorvakCli> cli;
  std::string instances;
  std::string activity;
};

// The first call builds the World. Benchmarks make that call in their error check, ahead of the
// timed loop, so saving the instances is not part of any figure.
World& W() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

// The 50 instance files read and decoded, each with its activity file when asked; false when
// one cannot be.
bool readAndDecode(bool activity) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(W().instances)) {
    auto data = base::ReadFile(e.path().string());
    bp::store::NodeGroup ng;
    // A failed read stops the test before *data is used, and a decoding error ends the whole pass,
    // not just this file.
    if (!data.ok() || base::json::Unmarshal(*data, ng)) return false;
    if (activity) {
      // The activity file is found by the name decoded from the instance, not by the directory
      // entry, so decoding has to come first.
      auto stamp = base::ReadFile(W().activity + "/" + ng.Name);
      if (!stamp.ok()) return false;
      auto at = base::ParseRFC3339(*stamp);
      if (!at.ok()) return false;
      ng.LastActivity = *at;
    }
    ++n;
  }
  // An exact match is required: 49 files or 51 both give false, so a stray or lost file stops the
  // benchmark instead of shifting the floor.
  return n == kInstances;
}

// The floor: the 50 files read and decoded, nothing else.
void BM_ReadAndDecode(benchmark::State& state) {
  if (!W().error.empty()) return state.SkipWithError(W().error.c_str());
  for (auto _ : state) {
    // SkipWithError only marks the run as failed; the return is what leaves the loop.
    if (!readAndDecode(false)) return state.SkipWithError("unreadable instances");
  }
}

void BM_ReadAndDecodeWithActivity(benchmark::State& state) {
  if (!W().error.empty()) return state.SkipWithError(W().error.c_str());
  for (auto _ : state) {
    if (!readAndDecode(true)) return state.SkipWithError("unreadable instances or activity files");
  }
}

void BM_GetBuildersAndLoadNodes(benchmark::State& state) {
  if (!W().error.empty()) return state.SkipWithError(W().error.c_str());
  const base::Context bg = base::Context::Background();
  for (auto _ : state) {
    // The store is opened anew in each iteration, so its cost counts towards the listing.
    auto t = bp::store::storeutil::GetStore(*W().cli);
    if (!t.ok()) return state.SkipWithError(t.error().Message().c_str());
    auto builders = bp::builder::GetBuilders(*W().cli, *t->first);
    if (!builders.ok()) return state.SkipWithError(builders.error().Message().c_str());
    int loaded = 0;
    for (const auto& b : *builders) {
      if (b->NodeGroup()->Driver != "quiet") continue;  // the command-line contexts have no engine here
      auto nodes = b->LoadNodes(bg);
      if (!nodes.ok()) return state.SkipWithError(nodes.error().Message().c_str());
      ++loaded;
    }
    // A listing that dropped builders would look faster than it is, so a wrong count fails the
    // run.
    if (loaded != kInstances) return state.SkipWithError("builders missing");
  }
}

// Wall-clock time is used because waiting for files takes no processor time. With 50 iterations
// over 50 instances, one run reads 2500 instance files.
BENCHMARK(BM_ReadAndDecode)->Iterations(50)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndDecodeWithActivity)
    ->Iterations(50)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBuildersAndLoadNodes)
    ->Iterations(50)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
