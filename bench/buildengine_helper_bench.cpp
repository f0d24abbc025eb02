// Bytes through the container helper's connection (the command line's "exec -i" into a
// container whose engine tool relays to an echo on the node's socket) against "podman exec -i
// cat" in the same container through the same command connection, in one run: both echo what
// they are sent, so each figure counts the bytes that went there and back. A third row, the same
// cat through the engine's API service, tells the helper's own cost from the remote attach's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "bench/bench_echo.h"
#include "bench/bench_stats.h"
#include "buildengine/client/connhelper/connhelper.h"
#include "cli/connhelper/commandconn/commandconn.h"
#include "engineclient/enginetest/engine.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
constexpr size_t kChunk = 64 << 10;
constexpr size_t kPerIteration = 16 << 20;

// The engine service, a container of the node's image and an echo on the node's socket.
struct Setup {
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::unique_ptr<EchoSocket> echo;
  std::string error;

  Setup() {
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) {
      error = e.error().Message();
      return;
    }
    engine = std::move(*e);
    const std::string rootfs = dir.Join("rootfs");
    fs::create_directories(rootfs + "/bin");
    fs::copy_file("/bin/busybox", rootfs + "/bin/busybox");
    for (const char* tool : {"sh", "sleep", "cat"}) fs::create_symlink("busybox", rootfs + "/bin/" + tool);
    fs::copy_file(MORTISE_PATH, rootfs + "/bin/mortise");
    base::Command tar("tar", {"-C", rootfs, "-cf", dir.Join("node.tar"), "."});
    if (tar.Run()) return;
    fs::create_directories(dir.Join("run"));
    echo = std::make_unique<EchoSocket>(dir.Join("run/craftmilld.sock"));
    if (!echo->ok()) return;
    if (!engine->Run({"import", dir.Join("node.tar"), "localhost/craftmilld-node:1"}).ok()) return;
    if (!engine->Run({"run", "-d", "--name", "bench0", "-v", dir.Join("run") + ":/run/craftmilld",
                      "localhost/craftmilld-node:1", "/bin/sleep", "3600"})
             .ok()) {
      return;
    }
    const std::string bin = dir.Join("bin");
    fs::create_directories(bin);
    fs::create_symlink(NORVAK_CLI_PATH, bin + "/norvak");
    env.Set("PATH", bin + ":" + std::string(::getenv("PATH")));
    env.Set("NORVAK_HOST", engine->Host());
    env.Set("NORVAK_CONFIG", dir.Join("config"));
  }
  ~Setup() {
    engine.reset();
    echo.reset();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Sends n bytes while reading the echo back; false on a failure.
bool roundTrip(netconn::Conn& conn, size_t n) {
  std::atomic<bool> ok{true};
  std::thread writer([&] {
    std::string chunk(kChunk, 'x');
    for (size_t sent = 0; sent < n; sent += kChunk) {
      if (!conn.Write(chunk.data(), kChunk).ok()) {
        ok = false;
        return;
      }
    }
  });
  char buf[kChunk];
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(buf, sizeof buf);
    if (!r.ok()) {
      ok = false;
      // The writer may wait for a peer that reads no more: closing ends its write.
      conn.Close().IgnoreError();
      break;
    }
    got += *r;
  }
  writer.join();
  return ok;
}

void run(benchmark::State& state, netconn::Conn& conn) {
  for (auto _ : state) {
    if (!roundTrip(conn, kPerIteration)) state.SkipWithError("the copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_ContainerHelper(benchmark::State& state) {
  if (!setup().engine) return state.SkipWithError(setup().error.c_str());
  auto h = buildengine::client::connhelper::GetConnectionHelper("norvak-container://bench0");
  if (!h.ok() || !*h) return state.SkipWithError("no helper");
  auto conn = (*h)->ContextDialer(base::Context::Background(), "norvak-container://bench0");
  if (!conn.ok()) return state.SkipWithError("dial");
  run(state, **conn);
  (*conn)->Close().IgnoreError();  // the measurement is over
}
BENCHMARK(BM_ContainerHelper)->Apply(MinMedianMax<5>)->UseRealTime();


void BM_PodmanExecCat(benchmark::State& state) {
  if (!setup().engine) return state.SkipWithError(setup().error.c_str());
  auto args = setup().engine->GlobalArgs();
  for (const char* a : {"exec", "-i", "bench0", "cat"}) args.emplace_back(a);
  auto conn = cli::connhelper::commandconn::New(base::Context::Background(), "podman", args);
  if (!conn.ok()) return state.SkipWithError("podman exec");
  run(state, **conn);
  (*conn)->Close().IgnoreError();  // the measurement is over
}
BENCHMARK(BM_PodmanExecCat)->Apply(MinMedianMax<5>)->UseRealTime();

// The layer between the two above: the helper's command line reaches the container through the
// engine's API service (an attach over its socket), where the local "podman exec" attaches to the
// container's monitor directly. The same cat, the remote way.
void BM_PodmanRemoteExecCat(benchmark::State& state) {
  if (!setup().engine) return state.SkipWithError(setup().error.c_str());
  std::vector<std::string> args = {"--remote", "--url", setup().engine->Host(), "exec", "-i", "bench0", "cat"};
  auto conn = cli::connhelper::commandconn::New(base::Context::Background(), "podman", args);
  if (!conn.ok()) return state.SkipWithError("podman --remote exec");
  run(state, **conn);
  (*conn)->Close().IgnoreError();  // the measurement is over
}
BENCHMARK(BM_PodmanRemoteExecCat)->Apply(MinMedianMax<5>)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
