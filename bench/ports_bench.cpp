// A published port's throughput beside loopback in the same run: iperf3 TCP and UDP to a
// server standing in for the container, once straight on loopback and once through the host
// listener, the data connection's multiplexers (host and engine ends) and the engine end's dial.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/tunnelrycontrol/control.h"
#include "common/pkg/tunnelrycontrol/ports_testing.h"
#include "tests/free_port.h"

namespace norvak::bench {
namespace {

namespace tc = tunnelrycontrol;

class noWSL : public tc::WSLSettingsFetcher {
 public:
  bool IsWSLEnabled() override { return false; }
};


// The data connection's socket, removed when the process ends.
std::string& SocketPath() {
  static std::string* path = new std::string();
  return *path;
}

// Both ends of the data connection over a Unix socket, and the server's port published for
// TCP and UDP. Built once, kept for the process.
struct World {
  int server_port = 0;
  int published = 0;
  std::shared_ptr<tc::Client> control;
  tc::multiplex::Forwarder vm{nullptr};
  std::unique_ptr<netconn::Listener> listener;
  base::TaskGroup tasks;

  World() {
    server_port = e2e::freePort();
    auto path = (std::filesystem::temp_directory_path() / ("ports-bench-" + std::to_string(::getpid()) + ".sock")).string();
    listener = std::move(*socket::ListenUnix("unix://" + path));
    SocketPath() = path;
    std::atexit([] { std::filesystem::remove(SocketPath()); });
    // No WSL 2 machine here: its port service is never asked.
    control = tc::NewControl(std::make_shared<noWSL>(), {.bootstrap = tunnelry::NewClient("unix:///nonexistent")});
    tasks.Go("host", [this](const base::Context& ctx) { control->ListenOnListener(ctx, *listener, "tunnelry-data"); });
    tasks.Go("vm", [this, path](const base::Context& ctx) { vm.Connect(ctx, path).IgnoreError(); });
    for (std::string proto : {"tcp", "udp"}) {
      backend::ports::PortForward f{.InIp = "127.0.0.1", .InPort = server_port, .Mode = backend::ports::kIPv4Only,
                                    .OutIp = "127.0.0.1", .OutPort = published, .Proto = proto};
      control->Expose(base::Context::Background(), f).IgnoreError();  // checked through the listing
      auto all = control->ListExposed(base::Context::Background());
      for (const auto& e : all.ok() ? *all : std::vector<backend::ports::PortForward>{}) {
        if (e.Proto == proto) published = static_cast<int>(e.OutPort);
      }
    }
  }
};

World& TheWorld() {
  static World* w = new World();  // lives until the process ends
  return *w;
}

std::optional<nlohmann::json> Iperf(int port, const std::vector<std::string>& extra) {
  auto& w = TheWorld();
  // A server whose client never came (or a test that stalls) is killed rather than waited
  // for: both end well within this bound.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Command server(ctx, "iperf3", {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(w.server_port)});
  server.Stdout = base::Stdio::Null();
  server.Stderr = base::Stdio::Null();
  if (server.Start()) return std::nullopt;
  // Listening, not only bound: the last run's connections in TIME_WAIT refuse a bind too,
  // and a client that came before the server would leave it waiting for ever.
  while (!tc::testing::TCPPortListening(w.server_port)) {
    if (ctx.IsDone()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> args = {"-c", "127.0.0.1", "-p", std::to_string(port), "-J", "-t", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  base::Command client(ctx, "iperf3", args);
  auto [out, err] = client.Output();
  server.Wait().IgnoreError();  // ends after its one test, or at the bound
  cancel();
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (err || j.is_discarded() || j.contains("error")) return std::nullopt;
  return j;
}

int PortOf(bool published) { return published ? TheWorld().published : TheWorld().server_port; }

void TCPThroughput(benchmark::State& state, bool published) {
  for (auto _ : state) {
    auto j = Iperf(PortOf(published), {});
    if (!j) return state.SkipWithError("iperf3 failed");
    state.counters["Gbit/s"] = (*j)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  }
}

// Unlimited-rate UDP: what arrives at the receiver counts, since datagrams the path cannot
// carry are dropped rather than queued. One published port serves every run in turn. Reversed,
// the container's side sends and the client's receives: the flow's replies.
void UDPThroughput(benchmark::State& state, bool published, bool reversed) {
  std::vector<std::string> args = {"-u", "-b", "0"};
  if (reversed) args.push_back("-R");
  for (auto _ : state) {
    auto j = Iperf(PortOf(published), args);
    if (!j) return state.SkipWithError("iperf3 failed");
    const auto& received = (*j)["end"]["sum_received"];
    state.counters["Gbit/s"] = received["bits_per_second"].get<double>() / 1e9;
    state.counters["lost%"] = (*j)["end"]["sum"]["lost_percent"].get<double>();
  }
}

BENCHMARK_CAPTURE(TCPThroughput, loopback, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(TCPThroughput, published, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, loopback, false, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, published, true, false)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, loopback_replies, false, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK_CAPTURE(UDPThroughput, published_replies, true, true)->Iterations(1)->Apply(MinMedianMax<5>)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
