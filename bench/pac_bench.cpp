// Proxy decisions under a PAC script, in one run: a decision for a host whose lookup is quick,
// alone and while another host's lookup takes 5 s. The script is fetched from a loopback
// server and run by the evaluator child, as in the product; the slow host's branch of the
// script spins for 5 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/systemproxy/ieproxy/ieproxy.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/pac/pac.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::bench {
namespace {

namespace sp = corehost::systemproxy;
namespace httptest = httpclient::httptest;

constexpr const char* kScript = R"(function FindProxyForURL(url, host) {
  if (host == "slow.example") {
    var end = new Date().getTime() + 5000;
    while (new Date().getTime() < end) {}
  }
  return "PROXY pp.example:8080";
})";

struct World {
  std::unique_ptr<httptest::Server> scripts;
  std::shared_ptr<sp::proxyManager> manager;
  std::string error;

  World() {
    auto s = httptest::Server::Start([](const httptest::RecordedRequest&) {
      return httptest::Reply{200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}}, kScript};
    });
    if (!s.ok()) {
      error = s.error().Message();
      return;
    }
    scripts = std::move(*s);
    sp::pac::Options options;
    options.evaluator = {NORVAK_PAC_EVALUATOR};
    auto resolver = std::make_shared<sp::pac::Resolver>(std::move(options));
    sp::ieproxy::SetPACResolver([resolver](std::string_view pacURL, std::string_view target) {
      return resolver->Resolve(pacURL, target);
    });
    manager = std::make_shared<sp::proxyManager>(
        sp::proxyManager::Options{[] { return sp::ieproxy::ProxyConf{}; }, sp::getPerURLFromPACURL});
    sp::Settings settings;
    settings.TunnelryCIDR = "192.168.65.0/24";
    settings.ProxyHTTPMode = "manual";
    settings.OverrideProxyPAC = scripts->URL() + "/proxy.pac";
    settings.ContainersProxyHTTPMode = "disabled";
    if (auto err = manager->Initialize(settings)) error = err.Message();
  }
  bool decide(const std::string& host) {
    auto r = manager->routeRequest(sp::clientHost, "http", "", host, 80);
    return r.ok() && r->Upstream && r->Upstream->Host == "pp.example:8080";
  }
};

World& W() {
  static World* w = new World();
  return *w;
}

void BM_Decision(benchmark::State& state, bool besideSlowLookup) {
  if (!W().error.empty()) return state.SkipWithError(W().error.c_str());
  if (!W().decide("fast.example")) return state.SkipWithError("the script's proxy was not chosen");
  std::future<bool> slow;
  if (besideSlowLookup) slow = std::async(std::launch::async, [] { return W().decide("slow.example"); });
  for (auto _ : state) {
    if (!W().decide("fast.example")) return state.SkipWithError("a decision failed");
  }
  if (besideSlowLookup) {
    // Every decision above ran while the slow lookup was still going on.
    if (slow.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      return state.SkipWithError("the slow lookup ended before the decisions did");
    }
    if (!slow.get()) state.SkipWithError("the slow lookup failed");
  }
}
BENCHMARK_CAPTURE(BM_Decision, alone, false)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(MinMedianMax<5>);
BENCHMARK_CAPTURE(BM_Decision, beside_a_5s_lookup, true)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
