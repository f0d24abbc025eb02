// Listing 50 plug-ins (folder scan, one metadata call each, validation, sorting) beside the
// floor: the same 50 metadata calls spawned at once and waited for, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/sync.h"
#include "bench/bench_stats.h"
#include "cli/plugins/manager/manager.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kPlugins = 50;

struct fixedProvider : cli::config::Provider {
  cli::config::configfile::ConfigFile file;
  cli::config::configfile::ConfigFile& ConfigFile() override { return file; }
};

// A configuration folder whose plug-in folder holds 50 small plug-ins.
struct Plugins {
  Plugins() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-plugins-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    cli::config::SetDir(dir + "/cfg");
    ::setenv("ProgramData", (dir + "/programdata").c_str(), 1);
    ::setenv("ProgramFiles", (dir + "/programfiles").c_str(), 1);
    fs::create_directories(dir + "/cfg/cli-plugins");
    for (int i = 0; i < kPlugins; ++i) {
      std::string p = dir + "/cfg/cli-plugins/norvak-p" + std::to_string(i) + ".exe";
      std::ofstream(p) << "#!/bin/sh\necho '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"bench\"}'\n";
      ::chmod(p.c_str(), 0755);
      paths.push_back(p);
    }
  }
  ~Plugins() { fs::remove_all(dir); }
  std::string dir;
  std::vector<std::string> paths;
};

Plugins& Fixture() {
  static Plugins plugins;
  return plugins;
}

void BM_ListPlugins(benchmark::State& state) {
  Fixture();
  fixedProvider provider;
  for (auto _ : state) {
    auto list = cli::plugins::manager::ListPlugins(provider, {});
    if (!list.ok() || list->size() != kPlugins || (*list)[0].Err) return state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListPlugins)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<7>);

void BM_BareSpawnsOfThePlugins(benchmark::State& state) {
  auto& plugins = Fixture();
  for (auto _ : state) {
    base::ErrGroup group;
    for (const auto& path : plugins.paths) {
      group.Go([&path]() -> base::Error {
        base::Command cmd(path, {"norvak-cli-plugin-metadata"});
        auto [out, err] = cmd.Output();
        return err;
      });
    }
    if (group.Wait()) return state.SkipWithError("a plug-in failed");
  }
}
BENCHMARK(BM_BareSpawnsOfThePlugins)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(MinMedianMax<7>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
