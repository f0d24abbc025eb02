// guestlink's engine socket beside the socket it forwards to, in the same run: the time of one
// /_ping on a fresh connection (p50 and p99 as counters), through guestlink's router with the
// configuration its proxy run builds (mount manager, rewriters, label injector) and straight to
// the engine, which stands for the VM's proxy socket. The engine is podman's compatible service.
//
// The router publishes the distribution's engine socket ("/var/run/norvak.sock") with binds, so
// the benchmark runs in a mount namespace of its own whose /run is a tmpfs: nothing it makes
// there reaches this machine.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"
#include "osmason/pkg/guestlink/mounts.h"
#include "osmason/pkg/guestlink/run.h"
#include "platform/conn.h"

namespace norvak::bench {
namespace {

namespace gl = osmason::guestlink;
namespace fs = std::filesystem;

struct World {
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::unique_ptr<proxy::testing::RunningProxy> proxy, old_proxy, none_proxy, fresh_proxy;
  // The backend behind the shared folder's socket takes every usage report.
  std::unique_ptr<netconn::SocketListener> backend_listener;
  std::unique_ptr<proxy::Server> backend;
  std::unique_ptr<base::Task> backend_task;
  std::string root, proxy_sock, old_sock, none_sock, fresh_sock, error;

  ~World() {
    proxy.reset();
    old_proxy.reset();
    none_proxy.reset();
    fresh_proxy.reset();
    if (backend_listener) backend_listener->Close().IgnoreError();
    backend_task.reset();
  }

  World() {
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) {
      error = e.error().Message();
      return;
    }
    engine = std::move(*e);
    root = engine->Dir() + "/guestlink";
    std::error_code ec;
    for (const char* d : {"share", "mnt"}) fs::create_directories(root + "/" + d, ec);
    auto mounts = gl::NewWslMountManager(root + "/mounts.data", root + "/share", "/run/desktop/mnt/share", root + "/mnt");
    if (!mounts.ok()) {
      error = mounts.error().Message();
      return;
    }
    gl::Options opts{.root = root, .distro = "bench"};
    const std::string backend_sock = opts.paths().BackendSocket();
    fs::create_directories(fs::path(backend_sock).parent_path(), ec);
    auto bl = platform::ListenUnix(backend_sock, 0600, nullptr);
    if (!bl.ok()) {
      error = bl.error().Message();
      return;
    }
    backend_listener = std::move(*bl);
    backend = std::make_unique<proxy::Server>([](proxy::ResponseWriter& w, proxy::Request& r) {
      std::string body = r.Path.find("/forwards") != std::string::npos ? "[]" : "{}";
      w.header().Set("Content-Type", "application/json");
      w.header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      w.Write(body.data(), body.size()).IgnoreError();
    });
    backend_task = std::make_unique<base::Task>(
        "backend", [this] { backend->Serve(base::Context::Background(), *backend_listener).IgnoreError(); });
    auto cfg = gl::newRouterConfig(opts, *mounts, std::make_shared<gl::wslDialer>(engine->Socket()));
    if (!cfg.ok()) {
      error = cfg.error().Message();
      return;
    }
    proxy_sock = root + "/norvak.sock";
    proxy = std::make_unique<proxy::testing::RunningProxy>(std::move(*cfg), proxy_sock);
    // The same router with each report a round trip on the request's path, as before.
    auto old = gl::newRouterConfig(opts, *mounts, std::make_shared<gl::wslDialer>(engine->Socket()));
    if (!old.ok()) {
      error = old.error().Message();
      return;
    }
    old->OnAPICalls = {gl::newBackendAPICallListener(backend_sock)};
    old_sock = root + "/norvak-old.sock";
    old_proxy = std::make_unique<proxy::testing::RunningProxy>(std::move(*old), old_sock);
    // And with no reports at all: what the router costs by itself.
    auto none = gl::newRouterConfig(opts, *mounts, std::make_shared<gl::wslDialer>(engine->Socket()));
    if (!none.ok()) {
      error = none.error().Message();
      return;
    }
    none->OnAPICalls = {};
    none_sock = root + "/norvak-none.sock";
    none_proxy = std::make_unique<proxy::testing::RunningProxy>(std::move(*none), none_sock);
    // And the run's router with a new engine connection per request, as before.
    auto fresh = gl::newRouterConfig(opts, *mounts, std::make_shared<gl::wslDialer>(engine->Socket()));
    if (!fresh.ok()) {
      error = fresh.error().Message();
      return;
    }
    fresh->KeptEngineConnections = nullptr;
    fresh_sock = root + "/norvak-fresh.sock";
    fresh_proxy = std::make_unique<proxy::testing::RunningProxy>(std::move(*fresh), fresh_sock);
  }
  std::string Sock(int via) const {
    switch (via) {
      case 0: return engine->Socket();
      case 1: return old_sock;
      case 3: return none_sock;
      case 4: return fresh_sock;
      default: return proxy_sock;
    }
  }
};

std::unique_ptr<World>& Holder() {
  static std::unique_ptr<World> w;
  return w;
}
World& W() {
  if (!Holder()) Holder() = std::make_unique<World>();
  return *Holder();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_Ping(benchmark::State& state, int via) {
  if (geteuid() != 0) return state.SkipWithError("needs root for a mount namespace of its own");
  if (!engineclient::enginetest::Available()) return state.SkipWithError("the engine service is not installed");
  if (!W().error.empty()) return state.SkipWithError(W().error.c_str());
  const std::string req = "GET /_ping HTTP/1.1\r\nHost: engine\r\nConnection: close\r\n\r\n";
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string got = proxy::testing::RawExchange(W().Sock(via), req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!got.starts_with("HTTP/1.1 200")) return state.SkipWithError(("unexpected answer: " + got.substr(0, 80)).c_str());
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

BENCHMARK_CAPTURE(BM_Ping, vm_proxy_socket, 0)->Iterations(2000)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ping, guestlink_reports_on_the_path, 1)->Iterations(2000)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ping, guestlink_without_reports, 3)->Iterations(2000)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ping, guestlink_new_engine_connection_each, 4)->Iterations(2000)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Ping, guestlink, 2)->Iterations(2000)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvak::bench

int main(int argc, char** argv) {
  if (geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
      std::perror("a mount namespace of its own");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  norvak::bench::Holder().reset();  // the engine's folder goes with it
  return 0;
}
