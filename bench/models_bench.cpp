// The local model store: pulling a 1 GiB weights blob from the registry stand-in beside curl
// of the same blob through tee into a file and sha256sum (goal: at least 0.8 of the peer's
// rate), and reading the header of a 4 GiB sparse GGUF file (goal: at most 1 ms).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "common/pkg/inference/backends/llamacpp/llamacpp.h"
#include "common/pkg/inference/scheduling/scheduling.h"
#include "lodestow/gguf/model.h"
#include "lodestow/store/store.h"
#include "platform/conn.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "lodestow/distribution/distribution.h"
#include "lodestow/gguf/gguf_testing.h"
#include "lodestow/gguf/reader.h"
#include "platform/env_testing.h"
#include "standins/registry/registry.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;
// size_t{1} makes the shift run in size_t. The result, 1,073,741,824 bytes, is the length of the
// blob, the layer size in the manifest and the bytes counted per iteration, so all three stay
// equal.
constexpr size_t kBlob = size_t{1} << 30;

// A registry holding one model, ns/big:latest, built from the inside out: the config needs the
// layer's digest, and the manifest needs both digests and both sizes.
struct pullFixture {
  pullFixture() {
    reg = standins::registry::Server::Start({}).value();
    std::string blob(kBlob, '\0');
    // Marks one byte in every 4096 with its block number cut to 8 bits: offset 4096 gets 1, offset
    // 1,048,576 gets 256, which wraps to 0. The pattern therefore repeats every 1 MiB, and all
    // other bytes stay zero.
    for (size_t i = 0; i < blob.size(); i += 4096) blob[i] = static_cast<char>(i >> 12);
    // The blob is moved away here, so the manifest below takes its size from kBlob and not from
    // the string.
    layer = reg->PutBlob("ns/big", std::move(blob));
    const std::string config = R"({"config":{"format":"gguf"},"descriptor":{},"rootfs":{"type":"rootfs","diff_ids":[")" + layer + R"("]}})";
    const std::string cd = reg->PutBlob("ns/big", config);
    reg->PutManifest("ns/big", "latest", lodestow::types::MediaTypeOCIManifest,
                     R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":")" +
                         std::string(lodestow::types::MediaTypeModelConfig) + R"(","size":)" + std::to_string(config.size()) +
                         R"(,"digest":")" + cd + R"("},"layers":[{"mediaType":"application/vnd.norvak.ai.gguf.v3","size":)" +
                         std::to_string(kBlob) + R"(,"digest":")" + layer + R"("}]})");
  }
  std::unique_ptr<standins::registry::Server> reg;
  std::string layer;
};

// Built on the first call, so a run whose filter picks neither the pull nor curl never allocates
// the 1 GiB. Both callers fetch it before their timed loop.
pullFixture& fixture() {
  static pullFixture f;
  return f;
}

// The pull as corehost makes it, through its in-process HTTP proxy, or straight to the registry.
void BM_PullBlob(benchmark::State& state) {
  auto& f = fixture();
  platform::testing::TempDir dir;
  std::shared_ptr<httpclient::RoundTripper> transport;
  // With argument 0 the transport stays null and is passed to the client like that.
  if (state.range(0) == 1) {
    corehost::systemproxy::Settings direct;
    direct.TunnelryCIDR = "192.168.65.0/24";
    direct.ProxyHTTPMode = "disabled";
    if (auto err = corehost::systemproxy::DefaultManager()->Initialize(direct)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    transport = corehost::systemproxy::transport(corehost::systemproxy::DefaultServer());
  }
  for (auto _ : state) {
    // Each iteration makes a new client on a store folder that the previous iteration deleted, so
    // no pull can find the blob already there.
    auto client = lodestow::distribution::Client::NewClient({lodestow::distribution::WithStoreRootPath(dir.Join("m")),
                                                             lodestow::distribution::WithTransport(transport)})
                      .value();
    if (auto err = client->PullModel(base::Context::Background(), f.reg->Host() + "/ns/big", nullptr)) {
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(dir.Join("m"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlob));
}
BENCHMARK(BM_PullBlob)->ArgName("throughTheProxy")->Arg(0)->Arg(1)->Apply(bench::MinMedianMax<3>)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: curl of the same blob through tee into a file and sha256sum.
void BM_CurlTeeSha256sum(benchmark::State& state) {
  auto& f = fixture();
  platform::testing::TempDir dir;
  const std::string url = f.reg->URL() + "/v2/ns/big/blobs/" + f.layer;
  for (auto _ : state) {
    // The word after the script becomes $0, so the URL is $1 and the file $2. Passed as arguments
    // and quoted, they are not parsed as shell text.
    base::Command sh("/bin/sh", {"-c", "curl -sS \"$1\" | tee \"$2\" | sha256sum > /dev/null", "sh", url, dir.Join("blob")});
    if (auto err = sh.Run()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(dir.Join("blob"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlob));
}
// Real time is needed because the work happens in child processes, whose CPU time the benchmark
// thread's own clock does not include.
BENCHMARK(BM_CurlTeeSha256sum)->Apply(bench::MinMedianMax<3>)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GGUFHeaderOf4GiBSparseFile(benchmark::State& state) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("big.gguf");
  lodestow::gguf::testing::Spec spec;
  spec.dataBytes = 0;
  // 300 tensors, blk.0.ffn.weight to blk.299.ffn.weight, give the reader a list of entries to
  // parse.
  for (int i = 0; i < 300; ++i) spec.tensors.push_back({"blk." + std::to_string(i) + ".ffn.weight", {4096, 1024}, 12});
  // The header is written first and the file then extended to 4,294,967,296 bytes. The added range
  // is a hole that reads as zeros, so the size costs no written data.
  lodestow::gguf::testing::Write(path, spec);
  ::truncate(path.c_str(), off_t{4} << 30);
  for (auto _ : state) {
    auto f = lodestow::gguf::ReadFile(path);
    if (!f.ok()) {
      state.SkipWithError(f.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(f->Tensors.size());
  }
}
BENCHMARK(BM_GGUFHeaderOf4GiBSparseFile)->Apply(bench::MinMedianMax<5>)->Unit(benchmark::kMicrosecond);

// The first streamed token of a chat answer through the scheduler (its route, the model
// lookup, the shared runner and the proxy) beside the runner's own socket (goal: at most 2 ms
// more at the median).
struct tokenFixture {
  tokenFixture() {
    lodestow::gguf::testing::Write(dir.Join("m.gguf"));
    auto s = lodestow::store::LocalStore::New(dir.Join("models")).value();
    // The tag has to match the "model" field that firstToken sends.
    s->Write(*lodestow::gguf::NewModel(dir.Join("m.gguf")).value(), {"ns/m"}).IgnoreError();
    // The fixture's folder is also the backend's binDir, so the runner program is linked into it.
    fs::create_symlink(NORVAK_LLAMASERVER_PATH, dir.Join("com.norvak.llama-server"));
    mm = std::make_shared<inference::models::Manager>(logger::Component("bench"), nullptr, "bench", dir.Join("models"));
    auto llama = inference::backends::llamacpp::New(mm, {.binDir = dir.path()});
    // The socket callback captures this, so the fixture must not move while the scheduler lives.
    // Runner number 0 gets the socket r0, which BM_FirstTokenFromRunnerSocket dials directly.
    sched = std::make_unique<inference::scheduling::Scheduler>(
        logger::Component("bench"), std::map<std::string, std::shared_ptr<inference::Backend>>{{"llama.cpp", llama}},
        llama, mm, inference::scheduling::LoaderOptions{.socket = [this](int n) { return dir.Join("r" + std::to_string(n)); }});
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    // The channel has room for one value, so this callback does not block even if stopTokens is
    // not receiving yet.
    sched->Start(c, [this] { (void)drained.TrySend(1); });
    listener = platform::ListenUnix(dir.Join("api"), 0600, nullptr).value();
    // Routes are added before Accept, so no connection meets a server without them.
    for (auto& r : sched->Routes()) server.Add(r.method, r.pattern, r.handler);
    server.Accept(*listener, [](const base::Error&) {});
  }
  // Sends a streamed chat to the socket and waits for the answer's first chunk.
  static base::Error firstToken(httpclient::Client& c, const std::string& path) {
    auto req = httpclient::NewRequestWithContext(
        base::Context::Background(), "POST", "http://localhost" + path,
        httpclient::StringBody(R"({"model":"ns/m","stream":true,"messages":[{"role":"user","content":"hi there"}]})"));
    if (!req.ok()) return req.error();
    auto resp = c.Do(*req);
    if (!resp.ok()) return resp.error();
    char buf[512];
    // One read returns as soon as some bytes are there; it does not wait to fill the buffer.
    auto n = (*resp)->Body->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    // Reads the answer to its end, so one request is over before the next begins.
    httpclient::ReadAll(*(*resp)->Body).IgnoreError();
    return (*resp)->Body->Close();
  }
  static httpclient::Client clientOn(const std::string& socket) {
    auto t = std::make_shared<httpclient::Transport>();
    // Ignores the network and address it is given, so "localhost" in the URL is only a
    // placeholder. The socket path is captured by value because the client outlives this call.
    t->DialContext = [socket](const base::Context& ctx, const std::string&, const std::string&) {
      return httpclient::NetDialer()(ctx, "unix", socket);
    };
    httpclient::Client c;
    c.Transport = t;
    return c;
  }
  // Declared first and so destroyed last, after the scheduler, listener and server that use files
  // in it.
  platform::testing::TempDir dir;
  std::shared_ptr<inference::models::Manager> mm;
  std::unique_ptr<inference::scheduling::Scheduler> sched;
  std::unique_ptr<netconn::SocketListener> listener;
  ipc::HTTPServer server{base::Context::Background(), "bench"};
  base::CancelFunc stop;
  base::Channel<int> drained{1};
};

// Stays null until a token benchmark runs. A plain pointer lets main choose the moment of teardown
// instead of leaving it to static destruction.
tokenFixture* tokenRun = nullptr;

tokenFixture& tokens() {
  if (!tokenRun) tokenRun = new tokenFixture();
  return *tokenRun;
}

// Ends the runner and removes the fixture's folder once the benchmarks have run.
void stopTokens() {
  if (!tokenRun) return;
  // The order matters: cancel the scheduler, wait for its callback, shut the server down, and only
  // then delete, since the callback and the route handlers use members of the fixture.
  tokenRun->stop();
  (void)tokenRun->drained.Recv();
  tokenRun->server.Shutdown(base::Context::Background()).IgnoreError();
  delete tokenRun;
  tokenRun = nullptr;
}

void BM_FirstTokenThroughScheduler(benchmark::State& state) {
  auto& f = tokens();
  auto c = tokenFixture::clientOn(f.dir.Join("api"));
  if (auto err = tokenFixture::firstToken(c, "/engines/v1/chat/completions")) {  // starts the runner
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = tokenFixture::firstToken(c, "/engines/v1/chat/completions")) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_FirstTokenThroughScheduler)->Apply(bench::MinMedianMax<5>)->Unit(benchmark::kMicrosecond);

void BM_FirstTokenFromRunnerSocket(benchmark::State& state) {
  auto& f = tokens();
  auto warm = tokenFixture::clientOn(f.dir.Join("api"));
  // One request through the scheduler brings the runner up, so r0 exists even when a filter
  // selects this benchmark alone.
  tokenFixture::firstToken(warm, "/engines/v1/chat/completions").IgnoreError();
  auto c = tokenFixture::clientOn(f.dir.Join("r0"));
  for (auto _ : state) {
    if (auto err = tokenFixture::firstToken(c, "/v1/chat/completions")) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_FirstTokenFromRunnerSocket)->Apply(bench::MinMedianMax<5>)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvak

// Written out instead of BENCHMARK_MAIN because stopTokens has to run after the last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  norvak::stopTokens();
  benchmark::Shutdown();
  return 0;
}
