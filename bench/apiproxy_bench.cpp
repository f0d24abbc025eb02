// The engine API proxy beside the engine reached directly, in the same run: the time of one
// request on a fresh connection (/_ping, /containers/json; p50 and p99 as counters) and the
// throughput of a container's logs and of an attach stream. The engine is podman's
// compatible service with an image made offline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::bench {
namespace {

using proxy::testing::RawExchange;

constexpr size_t kStreamBytes = 32 << 20;

struct World {
  BenchEnv env;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::unique_ptr<proxy::testing::RunningProxy> proxy;
  std::string proxy_sock;
  std::string logs_id;  // a container whose log holds kStreamBytes
  std::string error;

  World() {
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) {
      error = e.error().Message();
      return;
    }
    engine = std::move(*e);
    if (auto id = engine->ImportBusybox(); !id.ok()) error = id.error().Message();
    proxy_sock = engine->Dir() + "/proxy.sock";
    proxy::RouterConfig cfg;
    cfg.Dialer = proxy::NewSocketDialer(engine->Socket(), "podman");
    proxy = std::make_unique<proxy::testing::RunningProxy>(std::move(cfg), proxy_sock);
    auto id = engine->Run({"run", "-d", "localhost/busybox:latest", "sh", "-c", StreamCommand()});
    if (!id.ok()) {
      error = id.error().Message();
      return;
    }
    logs_id = std::string(base::TrimSpace(*id));
    engine->Run({"wait", logs_id}).IgnoreError();
  }
  static std::string StreamCommand() {
    return "/bin/busybox yes 0123456789012345678901234567890123456789012345678901234567890123456789 | "
           "/bin/busybox head -c " + std::to_string(kStreamBytes);
  }
  std::string Sock(bool via_proxy) const { return via_proxy ? proxy_sock : engine->Socket(); }
};

// Made at the first benchmark that needs it; main stops it, with its engine service and
// containers, once the benchmarks have run.
std::unique_ptr<World>& WorldHolder() {
  static auto* w = new std::unique_ptr<World>();
  return *w;
}

World& W() {
  if (!WorldHolder()) WorldHolder() = std::make_unique<World>();
  return *WorldHolder();
}

bool Ready(benchmark::State& state) {
  if (!engineclient::enginetest::Available()) {
    state.SkipWithError("the engine service is not installed");
    return false;
  }
  if (!W().error.empty()) {
    state.SkipWithError(W().error.c_str());
    return false;
  }
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One request per iteration on a fresh connection, as the engine's clients mostly do. `gap_us`:
// the client waits that long (spinning, outside the time taken) before its next request. The
// engine answers a request that follows its last answer at once faster than one that finds it
// idle for a few hundred microseconds, which is how long the proxy's own part keeps it waiting:
// the engine reached directly at the proxy's pace is the floor the proxy's own cost shows against.
void BM_Request(benchmark::State& state, const std::string& target, bool via_proxy, int gap_us = 0) {
  if (!Ready(state)) return;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: engine\r\nConnection: close\r\n\r\n";
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string got = RawExchange(W().Sock(via_proxy), req);
    const auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    while (std::chrono::steady_clock::now() - end < std::chrono::microseconds(gap_us)) {
    }
    if (!got.starts_with("HTTP/1.1 200")) {
      state.SkipWithError(("unexpected answer: " + got.substr(0, 80)).c_str());
      return;
    }
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

void BM_Logs(benchmark::State& state, bool via_proxy) {
  if (!Ready(state)) return;
  std::string req = "GET /v1.41/containers/" + W().logs_id +
                    "/logs?stdout=1&stderr=1 HTTP/1.1\r\nHost: engine\r\nConnection: close\r\n\r\n";
  size_t bytes = 0;
  for (auto _ : state) bytes += RawExchange(W().Sock(via_proxy), req).size();
  if (bytes < kStreamBytes * state.iterations()) state.SkipWithError("short log stream");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// An attach stream: the container's output read as it is produced, through an upgraded
// connection. The container is made and started outside the timed part where possible.
void BM_Attach(benchmark::State& state, bool via_proxy) {
  if (!Ready(state)) return;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto id = W().engine->Run({"create", "localhost/busybox:latest", "sh", "-c", World::StreamCommand()});
    if (!id.ok()) {
      state.SkipWithError(id.error().Message().c_str());
      return;
    }
    std::string cid(base::TrimSpace(*id));
    auto c = socket::DialUnixConn(base::Context::Background(), "unix://" + W().Sock(via_proxy));
    if (!c.ok()) {
      state.SkipWithError("dial failed");
      return;
    }
    std::string req = "POST /v1.41/containers/" + cid +
                      "/attach?stream=1&stdout=1&stderr=1 HTTP/1.1\r\nHost: engine\r\nConnection: Upgrade\r\n"
                      "Upgrade: tcp\r\n\r\n";
    (*c)->Write(req.data(), req.size()).IgnoreError();
    std::string head;
    char buf[64 << 10];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) break;
      head.append(buf, *n);
    }
    state.ResumeTiming();
    std::string start = "POST /v1.41/containers/" + cid + "/start HTTP/1.1\r\nHost: engine\r\nConnection: close\r\n\r\n";
    (void)RawExchange(W().engine->Socket(), start);
    size_t got = head.size() - head.find("\r\n\r\n") - 4;
    while (true) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) break;
      got += *n;
    }
    bytes += got;
    state.PauseTiming();
    W().engine->Run({"rm", "-f", cid}).IgnoreError();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_Request, ping_direct, "/_ping", false)->Apply(MinMedianMax<5>)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Request, ping_proxy, "/_ping", true)->Apply(MinMedianMax<5>)->Iterations(2000);
// The engine directly, the client pausing between requests about as long as the proxy's own
// part of one exchange takes.
BENCHMARK_CAPTURE(BM_Request, ping_direct_gap150us, "/_ping", false, 150)->Apply(MinMedianMax<5>)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Request, ping_direct_gap300us, "/_ping", false, 300)->Apply(MinMedianMax<5>)->Iterations(2000);
// The proxy's own ping: the server and router alone, no engine behind.
BENCHMARK_CAPTURE(BM_Request, own_ping_proxy, "/desktop-diagnostics/ping", true)->Apply(MinMedianMax<5>)->Iterations(2000);
BENCHMARK_CAPTURE(BM_Request, containers_direct, "/v1.41/containers/json?all=1", false)
    ->Apply(MinMedianMax<5>)
    ->Iterations(500);
BENCHMARK_CAPTURE(BM_Request, containers_proxy, "/v1.41/containers/json?all=1", true)
    ->Apply(MinMedianMax<5>)
    ->Iterations(500);
BENCHMARK_CAPTURE(BM_Logs, direct, false)->Apply(MinMedianMax<5>)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Logs, proxy, true)->Apply(MinMedianMax<5>)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Attach, direct, false)->Apply(MinMedianMax<5>)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Attach, proxy, true)->Apply(MinMedianMax<5>)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The proxy, then the engine service with its containers.
  norvak::bench::WorldHolder().reset();
  return 0;
}
