// The cost of a span on the path it observes: started and ended with telemetry off (the hooks'
// floor), and with export on to a loopback collector (queued for the exporter task, which
// sends batches over OTLP/gRPC). The exporter is flushed outside the timed region every 512
// spans, so that the timed spans are queued, not dropped on a full queue.
#include <benchmark/benchmark.h>

#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::bench {
namespace {

void SpanOff(benchmark::State& state) {
  BenchEnv::Get();
  base::Context ctx;
  for (auto _ : state) {
    auto [c, span] = telemetry::NamedSpan(ctx, "engine.Stop");
    benchmark::DoNotOptimize(c);
    span.End();
  }
  state.SetItemsProcessed(state.iterations());
}

void SpanExported(benchmark::State& state) {
  BenchEnv::Get();
  telemetry::testing::LoopbackTelemetry t("bench");
  auto [ctx, root] = telemetry::NamedSpan(base::Context(), "bench", {.attributes = {{"nd.sample", true}}});
  int64_t n = 0;
  for (auto _ : state) {
    auto [c, span] = telemetry::NamedSpan(ctx, "engine.Stop");
    benchmark::DoNotOptimize(c);
    span.End();
    if (++n % 512 == 0) {
      state.PauseTiming();
      t.Flush();
      state.ResumeTiming();
    }
  }
  root.End();
  t.Flush();
  state.counters["exported"] = static_cast<double>(t.receiver().Spans().size());
  state.SetItemsProcessed(state.iterations());
}

// The default sampler keeps one root trace in ten: the other nine cost this.
void SpanNotSampled(benchmark::State& state) {
  BenchEnv::Get();
  telemetry::testing::LoopbackTelemetry t("bench");
  auto [ctx, root] = telemetry::NamedSpan(base::Context(), "bench", {.attributes = {{"nd.sample", false}}});
  for (auto _ : state) {
    auto [c, span] = telemetry::NamedSpan(ctx, "engine.Stop");
    benchmark::DoNotOptimize(c);
    span.End();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(SpanOff)->Apply(MinMedianMax<5>);
BENCHMARK(SpanExported)->Apply(MinMedianMax<5>);
BENCHMARK(SpanNotSampled)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
