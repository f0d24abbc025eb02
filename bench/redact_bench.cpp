// Redaction of one container report with 200 environment entries and 50 labels (goal: under
// 1 ms), beside the JSON encoding of the same report unredacted, which every report costs
// anyway. The image's paths are answered from memory: the inspector's round trip is not part
// of the figure.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"

namespace {

namespace redact = norvak::corehost::analytics::data::redact;
namespace backend = norvak::backend::analytics;

// Builds the same report on every call, so the redaction and the encoding benchmark work on equal
// input.
backend::ImageUsage report() {
  backend::ImageUsage u;
  u.Image = "nginx:latest";
  u.ContainerID = "c1";
  const std::vector<std::string> values = {"/home/alice/project", "https://user:pw@corp.example/x", "8080", "true",
                                           "ghp_" + std::string(36, 'A'), "some plain words", "C:\\Users\\bob",
                                           "3.14"};
  for (int i = 0; i < 200; i++) {
    // Every seventh name looks like a credential, 29 of the 200. The values repeat every eight
    // entries, so over the run the API_TOKEN_ names meet every kind of value: entry 7 gets "3.14"
    // and entry 28 the "ghp_" one.
    const std::string name = i % 7 == 0 ? "API_TOKEN_" + std::to_string(i) : "SETTING_" + std::to_string(i);
    u.Env.push_back(name + "=" + values[i % values.size()]);
  }
  const std::vector<std::string> keys = {"com.norvak.compose.service", "com.norvak.compose.project",
                                         "com.norvak.compose.depends_on", "org.opencontainers.image.source",
                                         "maintainer"};
  // The number added from the sixth label on keeps the keys distinct; without it the five base
  // keys would repeat and the map would hold 5 labels instead of 50. Label 12 becomes
  // "com.norvak.compose.depends_on.12".
  for (int i = 0; i < 50; i++) u.Labels[keys[i % keys.size()] + (i < 5 ? "" : "." + std::to_string(i))] = "web:service_started:false";
  u.Cmd = {"/usr/local/bin/run.sh", "--password", "secret", "--out=/home/erin/out.json"};
  u.Binds = {"/home/alice/src:/src:ro", "/data:/var/lib/data"};
  u.WorkingDir = "/home/frank/project";
  return u;
}

const redact::PathsCheck kCheck = [](const norvak::base::Context&, const std::string&,
                                     const std::vector<std::string>& paths) -> norvak::base::Result<redact::PathsAnswer> {
  redact::PathsAnswer a;
  // Paths beginning with /usr are answered with themselves and others with "/":
  // "/usr/local/bin/run.sh" stays, "/data" becomes "/".
  for (const auto& p : paths) a[p] = norvak::base::HasPrefix(p, "/usr") ? p : "/";
  return a;
};

void BM_RedactReport(benchmark::State& state) {
  const backend::ImageUsage u = report();
  for (auto _ : state) {
    auto r = redact::redactFilter(norvak::base::Context::Background(), kCheck, u);
    if (!r.ok()) {
      state.SkipWithError("redaction failed");
      // Leaves before r is dereferenced below, as a failed result has no report in it.
      return;
    }
    // Labels go through a call of their own, fed from the original report, so the time covers both
    // the filter and the labels.
    r->Labels = redact::redactLabels(u.Labels);
    benchmark::DoNotOptimize(r);
  }
}

void BM_EncodeReportUnredacted(benchmark::State& state) {
  // Made outside the loop, so building the report isn't counted.
  const backend::ImageUsage u = report();
  for (auto _ : state) {
    auto text = norvak::base::json::Marshal(u);
    benchmark::DoNotOptimize(text);
  }
}

// Both figures are in microseconds, so they compare directly.
BENCHMARK(BM_RedactReport)->Apply(norvak::bench::MinMedianMax<5>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeReportUnredacted)->Apply(norvak::bench::MinMedianMax<5>)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
