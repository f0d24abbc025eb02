// `cat` in a pod's container, fed and read back whole, three ways in the same run: the engine's
// own `exec -i` (the floor: no API server between), kubectl's `exec -i` through the Kubernetes
// stand-in's SPDY exec, and our exec connection on the same path (goal: at least kubectl's
// rate). The pod is a container of a fresh engine, made once for all three.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "base/json_any.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "buildplugin/driver/kubernetes/execconn/execconn.h"
#include "common/pkg/kubernetes/client/client.h"
#include "engineclient/enginetest/engine.h"
#include "standins/kubenode/kubenode_testing.h"

namespace norvak::bench {
namespace {

constexpr size_t kChunk = 256 * 1024;
// 64 MiB, which is 256 chunks of 256 KiB. It has to stay a multiple of kChunk: the writer sends
// whole chunks only, and would otherwise send more than the reader waits for.
constexpr size_t kPerIteration = 64u << 20;

// The cluster runs on the engine's service and the client talks to the cluster, so they are made
// in the order engine, cluster, client.
struct Pod {
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::unique_ptr<standins::kubenode::testing::Cluster> cluster;
  std::shared_ptr<kubernetes::client::Client> client;
  std::string name;

  // The first call builds the pod and later ones return the same one, so its start-up falls before
  // the timed loop of whichever benchmark runs first. The object is never deleted; main releases
  // what it holds. A failed step aborts, as no benchmark can run without the pod.
  static Pod& Get() {
    static Pod* p = [] {
      auto* pod = new Pod();
      auto e = engineclient::enginetest::Engine::Start();
      if (!e.ok() || !(*e)->ImportBusybox().ok()) std::abort();
      pod->engine = std::move(*e);
      auto c = standins::kubenode::testing::Cluster::Start(pod->engine->Host());
      if (!c.ok()) std::abort();
      pod->cluster = std::move(*c);
      kubernetes::client::RESTConfig rest;
      rest.Host = "https://" + pod->cluster->server().Addr();
      auto pki = base::ReadFile(pod->cluster->Join("pki/ca.crt"));
      rest.CAData = *pki;
      rest.CertData = pod->cluster->ClientCertPEM();
      rest.KeyData = pod->cluster->ClientKeyPEM();
      pod->client = *kubernetes::client::Client::New(rest);
      // The label app=cat must be the same in the selector, the template and the listing below.
      // The sleep only keeps the container alive for an hour, while each benchmark starts its own
      // cat in it; the name main is what the execs address.
      const auto d = base::json::Any::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"cat"},
        "spec":{"replicas":1,"selector":{"matchLabels":{"app":"cat"}},"template":{"metadata":{"labels":{"app":"cat"}},
        "spec":{"containers":[{"name":"main","image":"localhost/busybox:latest","command":["/bin/busybox","sleep","3600"]}]}}}})");
      const auto ctx = base::Context::Background();
      if (!pod->client->CreateDeployment(ctx, "default", d).ok()) std::abort();
      // Up to 300 looks 100 ms apart, so about 30 seconds and the time of the calls. A failed or
      // empty listing is simply tried again, and a name still empty afterwards means the pod never
      // ran.
      for (int i = 0; i < 300; i++) {
        auto pods = pod->client->ListPods(ctx, "default", "app=cat");
        if (pods.ok() && !pods->empty() && (*pods)[0].Phase == "Running") {
          pod->name = (*pods)[0].Name;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (pod->name.empty()) std::abort();
      return pod;
    }();
    return *p;
  }
};

// Feeds kPerIteration bytes to write and reads as many back from read, on two tasks.
template <typename W, typename C, typename R>
void pump(W write, C closeWrite, R read) {
  // Reading needs its own task: cat sends back what it gets, so with one side writing all 64 MiB
  // first, the buffers in between would fill and both would block.
  base::Task reader("read", [&] {
    std::vector<char> buf(kChunk);
    size_t got = 0;
    while (got < kPerIteration) {
      auto n = read(buf.data(), buf.size());
      // A read of 0 is the end of the stream, which must not come before every byte is back.
      if (!n.ok() || *n == 0) std::abort();
      got += *n;
    }
  });
  const std::string chunk(kChunk, 'x');
  for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
    if (!write(chunk)) std::abort();
  }
  // The end of input is what lets cat exit. The reader stops by its count, not by the end of the
  // stream.
  closeWrite();
  reader.Join();
}

// Starting the program and waiting for its exit are inside the timing, along with the transfer.
void commandCat(benchmark::State& state, const std::string& program, std::vector<std::string> args,
                std::optional<std::vector<std::string>> env) {
  for (auto _ : state) {
    base::Command cmd(program, args);
    cmd.Env = env;
    auto in = cmd.StdinPipe();
    auto out = cmd.StdoutPipe();
    if (!in.ok() || !out.ok() || cmd.Start()) std::abort();
    // Write gives an error, which is true on failure, while pump expects true on success; hence
    // the negation.
    pump([&](const std::string& c) { return !(*in)->Write(c); }, [&] { (*in)->Close().IgnoreError(); },
         [&](char* buf, size_t n) { return (*out)->Read(buf, n); });
    if (cmd.Wait()) std::abort();
  }
  // Counts each byte once, though it travels both ways: 64 MiB per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_EngineExecCat(benchmark::State& state) {
  Pod& p = Pod::Get();
  // podman takes its global options before the subcommand, so they open the list and exec follows.
  std::vector<std::string> args = p.engine->GlobalArgs();
  for (const char* a : {"exec", "-i"}) args.push_back(a);
  // The container's name in the engine, put together from container, pod and namespace: a pod
  // cat-1 gives k8s_main_cat-1_default.
  args.push_back("k8s_main_" + p.name + "_default");
  args.push_back("/bin/busybox");
  args.push_back("cat");
  commandCat(state, "podman", args, p.engine->Env());
}

void BM_KubectlExecCat(benchmark::State& state) {
  Pod& p = Pod::Get();
  // The last variable turns off kubectl's WebSocket exec, so that it uses SPDY, as our connection
  // does.
  commandCat(state, standins::kubenode::testing::kKubectl, {"exec", "-i", p.name, "--", "/bin/busybox", "cat"},
             std::vector<std::string>{"HOME=" + p.cluster->Join(""), "KUBECONFIG=" + p.cluster->Kubeconfig(),
                                      "PATH=/usr/bin:/bin", "KUBECTL_REMOTE_COMMAND_WEBSOCKETS=false"});
}

// Opening and closing the connection are timed too, as the process's start and end are for the
// other two.
void BM_OurExecCat(benchmark::State& state) {
  Pod& p = Pod::Get();
  for (auto _ : state) {
    auto c = buildplugin::driver::kubernetes::execconn::ExecConn(base::Context::Background(), *p.client, "default", p.name,
                                                                 "main", {"/bin/busybox", "cat"});
    if (!c.ok()) std::abort();
    pump([&](const std::string& s) { return (*c)->Write(s.data(), s.size()).ok(); }, [&] { (*c)->CloseWrite().IgnoreError(); },
         [&](char* buf, size_t n) { return (*c)->Read(buf, n); });
    (*c)->Close().IgnoreError();  // the command has ended
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

// Wall time, because the work is spread over other processes and a second task, which this
// thread's CPU time would leave out. One iteration is already a full 64 MiB pass.
BENCHMARK(BM_EngineExecCat)->Apply(MinMedianMax<5>)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KubectlExecCat)->Apply(MinMedianMax<5>)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurExecCat)->Apply(MinMedianMax<5>)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

// Written out in place of BENCHMARK_MAIN because the shared pod has to be taken down after the
// last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The pod's engine and cluster go with the process's end: their folders and the service.
  auto& p = norvak::bench::Pod::Get();
  // The cluster goes before the engine it was started on.
  p.cluster.reset();
  p.engine.reset();
  return 0;
}
