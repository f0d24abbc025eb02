// A tools/call round trip to the MCP reference server (installed by scripts/setup): through
// our client, beside the SDK's own client making the same calls to the same server in the
// same run. Each iteration is 200 calls after the handshake; the SDK's time is measured inside
// node, so its start is not counted.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "askmate/mcp/client/client.h"
#include "base/process.h"
#include "bench/bench_stats.h"

namespace {

using namespace norvak::askmate::mcp;
constexpr int kCalls = 200;
const std::string kEverything = NORVAK_MCP_PEERS "/node_modules/.bin/mcp-server-everything";

void BM_OurClientCallTool(benchmark::State& state) {
  auto c = client::NewStdioMCPClient(kEverything, {}, {"stdio"});
  if (!c.ok()) return state.SkipWithError("the reference server does not start");
  const auto ctx = norvak::base::Context::Background();
  if (!(*c)->Initialize(ctx, std::string(LATEST_PROTOCOL_VERSION), {}, {"bench", "1.0.0"}).ok()) {
    return state.SkipWithError("no handshake");
  }
  CallToolParams p;
  p.Name = "echo";
  p.Arguments["message"] = "ping";
  for (auto _ : state) {
    for (int i = 0; i < kCalls; i++) {
      if (!(*c)->CallTool(ctx, p).ok()) return state.SkipWithError("call failed");
    }
  }
  (*c)->Close().IgnoreError();  // the server's exit status says nothing about the calls
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_OurClientCallTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);

void BM_SDKClientCallTool(benchmark::State& state) {
  for (auto _ : state) {
    norvak::base::Command node("node", {NORVAK_MCP_SDK_CALLS, kEverything, std::to_string(kCalls)});
    node.Env = std::vector<std::string>{"NODE_PATH=" NORVAK_MCP_PEERS "/node_modules", "PATH=/usr/local/bin:/usr/bin:/bin"};
    auto [out, err] = node.Output();
    if (err) return state.SkipWithError("the SDK's client failed");
    state.SetIterationTime(std::strtod(out.c_str(), nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_SDKClientCallTool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);

}  // namespace

BENCHMARK_MAIN();
