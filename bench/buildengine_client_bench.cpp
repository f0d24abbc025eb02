// The engine client against what it stands on, in one run: Info through the client (its
// interceptor, error conversion and call context) against the bare control stub on one channel
// to the same stand-in node, and status responses turned into solve status records against the
// decoding of the same bytes alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "buildengine/client/client.h"
#include "buildengine/client/solvestatus.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::bench {
namespace {

namespace v1 = tavro::craftmill::v1;
namespace api = buildengine::api;
namespace client = buildengine::client;

// The stand-in node on a Unix socket of a fresh folder, for the whole run.
class Node {
 public:
  Node() {
    char tmpl[] = "/tmp/norvak-bench-node-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/state.json") << R"({"info": {"package": "craftmill", "version": "v1", "revision": "r"}})";
    cmd_ = std::make_unique<base::Command>(
        CRAFTMILLD_PATH,
        std::vector<std::string>{"--state", dir_ + "/state.json", "--addr", "unix://" + dir_ + "/node.sock", "--ready",
                                 dir_ + "/ready"});
    if (cmd_->Start()) return;
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/ready"); ++i) ::usleep(10'000);
  }
  ~Node() {
    cmd_->Signal(SIGTERM).IgnoreError();  // the run is over
    cmd_->Wait().IgnoreError();           // stopped by the signal
    std::filesystem::remove_all(dir_);
  }
  std::string Address() const { return "unix://" + dir_ + "/node.sock"; }

 private:
  std::string dir_;
  std::unique_ptr<base::Command> cmd_;
};

Node& node() {
  static Node n;
  return n;
}

void BM_InfoBareStub(benchmark::State& state) {
  auto stub = api::services::control::NewControlClient(
      grpc::CreateChannel(node().Address().replace(0, 7, "unix:"), grpc::InsecureChannelCredentials()));
  for (auto _ : state) {
    grpc::ClientContext cc;
    v1::InfoResponse res;
    if (!stub->Info(&cc, v1::InfoRequest(), &res).ok()) state.SkipWithError("info failed");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_InfoBareStub)->Apply(MinMedianMax<5>)->UseRealTime();

void BM_InfoClient(benchmark::State& state) {
  auto c = client::New(base::Context::Background(), node().Address());
  if (!c.ok()) return state.SkipWithError("no client");
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto info = (*c)->Info(ctx);
    if (!info.ok()) state.SkipWithError("info failed");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_InfoClient)->Apply(MinMedianMax<5>)->UseRealTime();

// A response as a build step sends it: a few vertices, counters and log lines.
std::string statusBytes() {
  v1::StatusResponse r;
  for (int i = 0; i < 4; ++i) {
    auto* v = r.add_vertexes();
    v->set_digest("sha256:" + std::string(64, 'a' + i));
    v->add_inputs("sha256:" + std::string(64, 'z'));
    v->set_name("[stage 2/4] RUN make -j8 target");
    v->mutable_started()->set_seconds(1700000000);
  }
  for (int i = 0; i < 6; ++i) {
    auto* s = r.add_statuses();
    s->set_id("layer-" + std::to_string(i));
    s->set_vertex("sha256:" + std::string(64, 'a'));
    s->set_current(i * 1000);
    s->set_total(100000);
    s->mutable_timestamp()->set_seconds(1700000001);
  }
  for (int i = 0; i < 8; ++i) {
    auto* l = r.add_logs();
    l->set_vertex("sha256:" + std::string(64, 'b'));
    l->set_stream(1);
    l->set_msg("compiling src/module_" + std::to_string(i) + ".c ... ok\n");
    l->mutable_timestamp()->set_seconds(1700000002);
  }
  return r.SerializeAsString();
}

void BM_StatusDecodeOnly(benchmark::State& state) {
  const std::string bytes = statusBytes();
  for (auto _ : state) {
    auto r = std::make_shared<v1::StatusResponse>();
    if (protosupport::Unmarshal(bytes, *r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusDecodeOnly)->Apply(MinMedianMax<5>);

void BM_StatusToSolveStatus(benchmark::State& state) {
  const std::string bytes = statusBytes();
  for (auto _ : state) {
    auto r = std::make_shared<v1::StatusResponse>();
    if (protosupport::Unmarshal(bytes, *r)) state.SkipWithError("decode failed");
    auto s = client::NewSolveStatus(std::move(r));
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusToSolveStatus)->Apply(MinMedianMax<5>);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
