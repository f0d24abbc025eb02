// The extension manager's figures, each beside its floor measured in the same run:
// - the deny list's Filter of 500 names by 100 patterns (goal: 1 ms) against searching the
//   same names with the same patterns compiled once;
// - the installed list without status over 200 extensions (goal: 5 ms) against reading and
//   decoding their 200 metadata files;
// - GET /version through the settings gate (one settings read on a second pipe per request)
//   against the same route without the gate (goal: 1 ms more at the median; p50 and p99 as
//   counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/task.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/extensions/manager/manager.h"
#include "common/pkg/extensions/disallow/disallow.h"
#include "common/pkg/extensions/downloader/downloader.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "platform/pipe.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;

// Each benchmark builds its input before the timed loop and keeps the work under test inside it.
// The name and pattern builders feed both deny-list functions, and one on-disk tree feeds both
// installed-list functions, so a figure and its floor work on the same data. The version route is
// one function run with argument 0 or 1; it starts two pipe servers on background tasks, measures
// each request with its own clock, then cancels and joins the tasks. A failure is reported through
// SkipWithError.
std::vector<std::string> names500() {
  std::vector<std::string> out;
  for (int i = 0; i < 500; ++i) out.push_back(base::Sprintf("publisher%d/extension-%d:1.%d.0", i % 37, i, i % 10));
  return out;
}

// The publishers here run from 100 to 199 while the names stop at publisher36, so no pattern
// matches any name. Pattern 3 is "^publisher103/extension-21:", and name 21 is
// "publisher21/extension-21:1.1.0". With no hit, every pattern has to be tried on every name.
std::vector<std::string> patterns100() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) out.push_back(base::Sprintf("^publisher%d/extension-%d:", 100 + i, i * 7));
  return out;
}

void BM_DisallowFilter(benchmark::State& state) {
  BenchEnv& env = BenchEnv::Get();
  const std::string dir = env.Root() + "/deny";
  fs::create_directories(dir);
  base::json::Any list = {{"extensions", patterns100()}};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the filter reads it below.
  std::ofstream(dir + "/disallowed-extensions.json") << list.dump();
  auto filter = extensions::disallow::NewDisallowFilter("file://" + dir, extensions::downloader::NewFileDownloader());
  // The list is loaded once, before the loop, so the timing covers Filter alone and not the
  // reading of the file.
  if (auto err = filter->UpdateDisallowedExtensions(base::Context::Background())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const auto names = names500();
  for (auto _ : state) benchmark::DoNotOptimize(filter->Filter(names));
}

void BM_DisallowFilterFloor(benchmark::State& state) {
  // RE2 objects cannot be copied, so the vector holds them by pointer. They are compiled here,
  // outside the timing.
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  for (const auto& p : patterns100()) compiled.push_back(std::make_unique<re2::RE2>(p));
  const auto names = names500();
  for (auto _ : state) {
    std::vector<std::string> out;
    for (const auto& re : compiled) {
      for (const auto& n : names) {
        // With these inputs the test runs 500 x 100 = 50,000 times per iteration and never
        // succeeds, so out stays empty and the floor is pure searching.
        if (re2::RE2::PartialMatch(n, *re)) out.push_back(n);
      }
    }
    benchmark::DoNotOptimize(out);
  }
}

const std::string& installed200() {
  // The static is filled by the first caller and kept for the whole process, so repetitions and
  // the floor read the same tree and the writing of 200 files happens once. Callers ask for it
  // before their loops to keep that first call out of the timing.
  static const std::string root = [] {
    const std::string r = BenchEnv::Get().Root() + "/extensions";
    for (int i = 0; i < 200; ++i) {
      // The folder name is the image name with the slash turned into an underscore: org/ext7 lives
      // in org_ext7.
      const std::string folder = base::Sprintf("%s/org_ext%d", r, i);
      fs::create_directories(folder);
      std::ofstream(folder + "/metadata.json")
          << base::Sprintf(R"({"name":"Extension %d","image":"org/ext%d:1.0.0","icon":"icon.svg",)"
                           R"("ui":{"dashboard-tab":{"title":"T","root":"/ui","src":"index.html"}},)"
                           R"("vm":{"composefile":"compose.yaml"}})",
                           i, i);
    }
    return r;
  }();
  return root;
}

void BM_ListInstalled(benchmark::State& state) {
  namespace em = extensions::extensionmanager;
  // The list is the store's: nothing of the engine is asked.
  auto m = em::New({em::WithRoot(installed200()), em::WithLocalExtensions(base::Context::Background()),
                    em::WithImageInspector([](const base::Context&, const std::string&) -> base::Result<std::string> {
                      return base::Error::New("no engine");
                    })});
  if (!m.ok()) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto list = (*m)->List(base::Context::Background(), false);
    // The size is checked in each iteration, so a list that came back short cannot pass as a fast
    // one. SkipWithError does not leave the loop by itself, hence the break.
    if (!list.ok() || list->size() != 200) {
      state.SkipWithError("the list does not hold the 200 extensions");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}

void BM_ListInstalledFloor(benchmark::State& state) {
  const std::string& root = installed200();
  for (auto _ : state) {
    std::vector<base::json::Any> docs;
    for (const auto& entry : fs::directory_iterator(root)) {
      std::ifstream in(entry.path() / "metadata.json");
      // The last argument turns parse exceptions off: a malformed file gives a discarded value
      // instead of ending the benchmark with a throw.
      docs.push_back(base::json::Any::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false));
    }
    benchmark::DoNotOptimize(docs);
  }
}

// gated:1 puts the settings gate in front of the route; the settings come from a second server
// on its own pipe, as the backend API answers them.
void BM_VersionRoute(benchmark::State& state) {
  BenchEnv::Get();
  const bool gated = state.range(0) == 1;
  const std::string settingsPipe = R"(\\.\pipe\benchExtSettings)", apiPipe = R"(\\.\pipe\benchExtAPI)";
  auto settingsListener = platform::ListenPipe(settingsPipe);
  auto apiListener = platform::ListenPipe(apiPipe);
  // Both pipes must be listening before any client calls. Returning here is simple because no task
  // has been started yet.
  if (!settingsListener.ok() || !apiListener.ok()) {
    state.SkipWithError("listen");
    return;
  }
  auto settingsServer = ipc::NewServer("bench", "bench");
  settingsServer->LogFilter({"/app/settings/flat"});
  settingsServer->GET("/app/settings/flat", [](ipc::Session& s) {
    return s.JsonResponse(base::json::Any{{"extensionsEnabled", true}});
  });
  auto api = ipc::NewServer("bench", "bench");
  api->LogFilter({"/version"});
  // The gate's callback holds its own shared reference to this client. Without the gate the client
  // is made but sends nothing, and the settings server stays idle.
  std::shared_ptr<ipc::Client> settingsClient = ipc::NewClient("bench", settingsPipe, "bench");
  if (gated) {
    api->Use({corehost::extensions::manager::ExtensionsEnabled(
        [settingsClient](const base::Context&) -> base::Result<backend::app::FlatSettings> {
          backend::app::FlatSettings flat;
          if (auto err = settingsClient->GET("/app/settings/flat", std::chrono::seconds(300), &flat)) return err;
          return flat;
        })});
  }
  api->GET("/version", [](ipc::Session& s) { return s.JsonResponse(base::json::Any{{"version", "0.3.4"}}); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task takes its own copy of ctx and refers to everything else by reference, so the servers
  // and listeners must outlive it; the joins at the end see to that.
  base::Task settingsServing("bench settings",
                             [&, ctx = ctx] { settingsServer->Run(ctx, **settingsListener).IgnoreError(); });
  base::Task apiServing("bench api", [&, ctx = ctx] { api->Run(ctx, **apiListener).IgnoreError(); });
  auto client = ipc::NewClient("bench", apiPipe, "bench");
  std::vector<double> micros;
  for (auto _ : state) {
    base::json::Any answer;
    const auto start = std::chrono::steady_clock::now();
    auto err = client->GET("/version", std::chrono::seconds(5), &answer);
    // The elapsed time is computed before push_back runs, so growth of the vector is not part of
    // the sample. A failed request is recorded too, before the loop breaks.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 1000 sorted samples p50 is taken at index 500 and p99 at index 990; with a single
    // sample both are index 0.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  // Cancelling comes before the joins, as it is what tells both Run calls to end. Joining first
  // would wait on servers that are still serving.
  cancel();
  apiServing.Join();
  settingsServing.Join();
}

BENCHMARK(BM_DisallowFilter)->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_DisallowFilterFloor)->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ListInstalled)->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_ListInstalledFloor)->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);
BENCHMARK(BM_VersionRoute)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
