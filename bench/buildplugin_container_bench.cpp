// The container driver of builder nodes against the engine beneath it, in one run:
// - bytes through the driver's Dial (an exec of the engine tool's dial-stdio, its output
//   demultiplexed into a pipe) to an echo on the node's socket, against an exec of cat in the
//   same container read straight from the engine's multiplexed stream; both echo, so each figure
//   counts the bytes that went there and back;
// - a node's boot to ready (pull, create, configuration copy, start, readiness through the
//   engine tool) and its removal, against a run of the same image to its first output: once with
//   the node's image on a registry the engine reaches (a loopback registry holding the same
//   image), as a user on line meets it, and once with the image's registry name resolving to
//   nothing, as off line, where the pull fails and the local image is used.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_echo.h"
#include "bench/bench_stats.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer_testing.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/client/client.h"
#include "engineclient/client/hijack.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "standins/registry/registry.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
namespace driver = buildplugin::driver;
constexpr size_t kChunk = 64 << 10;
constexpr size_t kPerIteration = 16 << 20;
const base::Context bg = base::Context::Background();

// The name of the image on a registry whose name never resolves (the reserved ".invalid" domain).
const std::string kOffLineImage = "registry.invalid/" + std::string(buildplugin::driver::norvakcontainer::kDefaultImage);

struct Setup {
  std::unique_ptr<standins::registry::Server> registry;
  std::string onLineImage;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  engineclient::client::ClientPtr api;
  platform::testing::TempDir dir;
  std::unique_ptr<EchoSocket> echo;
  std::string error = "setting up failed";

  Setup() {
    auto r = standins::registry::Server::Start();
    if (!r.ok()) {
      error = r.error().Message();
      return;
    }
    registry = std::move(*r);
    onLineImage = registry->Host() + "/" + std::string(buildplugin::driver::norvakcontainer::kDefaultImage);
    // The engine reads its registries' configuration once, so the plain-HTTP registry is named
    // before it starts.
    const std::string conf = dir.Join("registries.conf");
    std::ofstream(conf) << "[[registry]]\nlocation = \"" + registry->Host() + "\"\ninsecure = true\n";
    ::setenv("CONTAINERS_REGISTRIES_CONF", conf.c_str(), 1);
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) {
      error = e.error().Message();
      return;
    }
    engine = std::move(*e);
    auto img = buildplugin::driver::norvakcontainer::testing::ImportBuildEngineImage(*engine, CRAFTMILLD_PATH,
                                                                                    MORTISE_PATH);
    if (!img.ok()) {
      error = img.error().Message();
      return;
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"tag", std::string(buildplugin::driver::norvakcontainer::kDefaultImage), onLineImage, kOffLineImage},
             {"push", onLineImage}}) {
      if (auto out = engine->Run(args); !out.ok()) {
        error = args[0] + " of the image: " + out.error().Message();
        return;
      }
    }
    auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine->Host()),
                                                      engineclient::client::WithAPIVersionNegotiation()});
    if (!c.ok()) return;
    api = *c;
    // The node whose socket is an echo of this process: the driver reaches it by its name alone.
    fs::create_directories(dir.Join("run"));
    echo = std::make_unique<EchoSocket>(dir.Join("run/craftmilld.sock"), 0666);
    if (!echo->ok()) return;
    if (!engine->Run({"run", "-d", "--name", "millctl_craftmill_echo", "-v", dir.Join("run") + ":/run/craftmilld",
                      "--entrypoint", "/bin/sh", std::string(buildplugin::driver::norvakcontainer::kDefaultImage),
                      "-c", "exec sleep 3600"})
             .ok()) {
      return;
    }
    error.clear();
  }
  ~Setup() {
    engine.reset();
    echo.reset();
  }
};

// Made on first use; it stops the engine and removes what it made once the benchmarks ran.
std::unique_ptr<Setup>& setupHeld() {
  static auto* s = new std::unique_ptr<Setup>();
  return *s;
}
Setup& setup() {
  if (!setupHeld()) setupHeld() = std::make_unique<Setup>();
  return *setupHeld();
}

base::Result<std::unique_ptr<driver::Driver>> node(const std::string& name, const std::string& image = "") {
  // A static link keeps no unreferenced registration of its own.
  driver::norvakcontainer::Init();
  auto f = driver::GetFactory(std::string(driver::norvakcontainer::kDriverName), true);
  if (!f.ok()) return f.error();
  std::map<std::string, std::string> opts;
  if (!image.empty()) opts["image"] = image;
  return (*f)->New(bg, {.Name = name, .NorvakAPI = setup().api, .Files = {{"craftmilld.toml", {'\n'}}}, .DriverOpts = opts});
}

// Sends n bytes through write while reading the echo back through read.
bool roundTrip(const std::function<bool(const char*, size_t)>& write, const std::function<base::Result<size_t>(char*, size_t)>& read,
               size_t n) {
  std::atomic<bool> ok{true};
  std::thread writer([&] {
    std::string chunk(kChunk, 'x');
    for (size_t sent = 0; sent < n; sent += kChunk) {
      if (!write(chunk.data(), kChunk)) {
        ok = false;
        return;
      }
    }
  });
  char buf[kChunk];
  size_t got = 0;
  while (got < n) {
    auto r = read(buf, sizeof buf);
    if (!r.ok() || *r == 0) {
      ok = false;
      break;
    }
    got += *r;
  }
  writer.join();
  return ok;
}

void BM_DriverDial(benchmark::State& state) {
  if (!setup().error.empty()) return state.SkipWithError(setup().error.c_str());
  auto d = node("millctl_craftmill_echo");
  if (!d.ok()) return state.SkipWithError(d.error().Message().c_str());
  auto conn = (*d)->Dial(bg);
  if (!conn.ok()) return state.SkipWithError(conn.error().Message().c_str());
  auto& c = **conn;
  for (auto _ : state) {
    if (!roundTrip([&](const char* p, size_t n) { return c.Write(p, n).ok(); },
                   [&](char* b, size_t n) { return c.Read(b, n); }, kPerIteration)) {
      return state.SkipWithError("the copy failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  c.Close().IgnoreError();  // the measurement is over
}

// The floor: cat run by the engine in the same container, its stream read as the engine sends it.
void BM_ExecCat(benchmark::State& state) {
  if (!setup().error.empty()) return state.SkipWithError(setup().error.c_str());
  auto& api = *setup().api;
  auto created = api.ContainerExecCreate(bg, "millctl_craftmill_echo",
                                         {.AttachStdin = true, .AttachStderr = true, .AttachStdout = true,
                                          .Cmd = std::vector<std::string>{"/bin/cat"}});
  if (!created.ok()) return state.SkipWithError(created.error().Message().c_str());
  auto hr = api.ContainerExecAttach(bg, created->ID, {});
  if (!hr.ok()) return state.SkipWithError(hr.error().Message().c_str());
  // The frames' payloads, as a reader of the stream sees them.
  std::string pending;
  auto read = [&](char* b, size_t n) -> base::Result<size_t> {
    while (pending.empty()) {
      char head[8];
      size_t got = 0;
      while (got < 8) {
        auto r = hr->Reader.Read(head + got, 8 - got);
        if (!r.ok()) return r.error();
        got += *r;
      }
      const size_t len = (static_cast<uint8_t>(head[4]) << 24) | (static_cast<uint8_t>(head[5]) << 16) |
                         (static_cast<uint8_t>(head[6]) << 8) | static_cast<uint8_t>(head[7]);
      pending.resize(len);
      for (size_t off = 0; off < len;) {
        auto r = hr->Reader.Read(pending.data() + off, len - off);
        if (!r.ok()) return r.error();
        off += *r;
      }
      if (head[0] == 2) pending.clear();  // standard error
    }
    const size_t k = std::min(n, pending.size());
    std::memcpy(b, pending.data(), k);
    pending.erase(0, k);
    return k;
  };
  for (auto _ : state) {
    if (!roundTrip([&](const char* p, size_t n) { return hr->Conn->Write(p, n).ok(); }, read, kPerIteration)) {
      return state.SkipWithError("the copy failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  hr->Close();
}

void bootToReady(benchmark::State& state, bool onLine) {
  if (!setup().error.empty()) return state.SkipWithError(setup().error.c_str());
  auto d = node("millctl_craftmill_boot", onLine ? setup().onLineImage : kOffLineImage);
  if (!d.ok()) return state.SkipWithError(d.error().Message().c_str());
  // Where the time goes: the sub-steps' own durations, in milliseconds a boot.
  double pullMs = 0, createMs = 0;
  auto logger = [&](buildplugin::util::progress::StatusPtr st) {
    for (const auto& s : st->Statuses) {
      if (!s->Completed || !s->Started) continue;
      const double ms = std::chrono::duration<double, std::milli>(*s->Completed - *s->Started).count();
      if (s->ID.starts_with("pulling image")) pullMs += ms;
      if (s->ID.starts_with("creating container")) createMs += ms;
    }
  };
  for (auto _ : state) {
    if (auto err = (*d)->Bootstrap(bg, logger)) return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    if (auto err = (*d)->Rm(bg, true, true, true)) return state.SkipWithError(err.Message().c_str());
    state.ResumeTiming();
  }
  state.counters["pull_ms"] = pullMs / static_cast<double>(state.iterations());
  state.counters["create_start_ready_ms"] = createMs / static_cast<double>(state.iterations());
}
void BM_BootToReady(benchmark::State& state) { bootToReady(state, true); }
void BM_BootToReadyOffLine(benchmark::State& state) { bootToReady(state, false); }

// The floor: the engine runs the same image to its first output.
void BM_RunToFirstOutput(benchmark::State& state) {
  if (!setup().error.empty()) return state.SkipWithError(setup().error.c_str());
  for (auto _ : state) {
    auto out = setup().engine->Run({"run", "--rm", setup().onLineImage, "--version"});
    if (!out.ok() || out->empty()) return state.SkipWithError("the run failed");
  }
}

BENCHMARK(BM_ExecCat)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK(BM_DriverDial)->Apply(MinMedianMax<5>)->UseRealTime();
BENCHMARK(BM_RunToFirstOutput)->Iterations(2)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootToReady)->Iterations(2)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootToReadyOffLine)->Iterations(2)->Apply(MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine and the containers it runs would otherwise outlive the process.
  norvak::bench::setupHeld().reset();
  return 0;
}
