// Volume exports and imports against the real engine, beside the same work done by tar and
// the compressors directly on the host (the floor: the helper adds a container and a bind),
// and a cloud export's peak memory for two archive sizes (flat: the upload streams the file).
// The data is the tree bench/sync_tree.sh makes (its base: 20,000 small files and 320 MiB).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "common/cmd/corehost/internal/volumebackup/manager_internal.h"
#include "common/cmd/corehost/internal/volumebackup/volumebackuptest/helpers.h"
#include "engineclient/enginetest/engine.h"
#include "platform/conn.h"
#include "standins/registry/registry.h"

namespace norvak::bench {
namespace {

namespace fs = std::filesystem;
namespace vb = corehost::volumebackup;

// Runs the script in bash and aborts on failure, so no figure comes from broken work. With
// pipefail a tar that fails ahead of a compressor fails the whole pipeline; otherwise only the
// last command's status would count.
void sh(const std::string& script) {
  base::Command c("bash", {"-c", "set -o pipefail; " + script});
  if (auto err = c.Run()) {
    fprintf(stderr, "%s: %s\n", script.c_str(), err.Message().c_str());
    std::abort();
  }
}

// The constructor's order matters: the registry must be listening before its address goes into the
// registries file, and the engine must run before the helper images are pushed and the volume is
// filled.
struct World {
  std::string tree, scratch, registriesConf;
  std::unique_ptr<standins::registry::Server> registry;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::shared_ptr<vb::manager> m;
  World() {
    const char* env = std::getenv("NORVAK_SYNC_BENCH_TREE");
    tree = env ? env : "/tmp/norvak-sync-bench-tree";
    sh(std::string("bash ") + NORVAK_SYNC_TREE_SCRIPT + " " + tree);
    tree += "/base";
    registry = std::move(*standins::registry::Server::Start());
    registriesConf = fs::temp_directory_path() / ("volume-bench-registries-" + std::to_string(getpid()));
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the engine starts.
    std::ofstream(registriesConf) << "[[registry]]\nlocation = \"" << registry->Host() << "\"\ninsecure = true\n";
    ::setenv("CONTAINERS_REGISTRIES_CONF", registriesConf.c_str(), 1);
    auto e = engineclient::enginetest::Engine::Start();
    if (!e.ok()) std::abort();
    engine = std::move(*e);
    scratch = engine->Dir() + "/bench";
    fs::create_directories(scratch + "/out");
    auto images = vb::volumebackuptest::PushHelperImages(*engine, registry->Host());
    if (!images.ok()) std::abort();
    vb::Options o;
    // The factory below captures this copy of the address, so it holds no reference to the engine
    // object.
    const std::string host = engine->Host();
    o.NewEngineClient = [host] { return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)}); };
    o.CopyHelperImage = images->copy;
    o.ArchiveHelperImage = images->archive;
    o.TempDir = scratch;
    o.Do = [](const httpclient::RequestPtr& r) { return httpclient::Client{}.Do(r); };
    m = std::make_shared<vb::manager>(vb::NoCredentials(), std::make_shared<vb::ExportLogManager>(scratch + "/log.json"), o);
    // The volume holds the tree.
    sh("tar -C " + tree + " -cf " + scratch + "/tree.tar .");
    if (!engine->Run({"volume", "create", "bench"}).ok()) std::abort();
    if (m->ImportVolumeFromFile(base::Context::Background(), "bench", scratch + "/tree.tar")) std::abort();
    // The volume now has its own copy of the data, so the plain archive need not stay on disk
    // during the runs.
    fs::remove(scratch + "/tree.tar");
  }
  ~World() {
    // The engine goes first, while the registry and its configuration file still exist; the
    // manager and the registry are destroyed after this body.
    engine.reset();
    fs::remove(registriesConf);
  }
};

World& W() {
  // Built by the first benchmark that asks for it. The exit handler is registered after
  // construction, so its own call of W() merely fetches the existing pointer to delete.
  static World* w = new World();  // the engine goes with the process's exit handler below
  static bool once = [] {
    std::atexit([] { delete &W(); });
    return true;
  }();
  (void)once;
  return *w;
}

void BM_PeerTarZstd(benchmark::State& state) {
  // -T0 lets zstd use all cores, and -f lets a later run overwrite the archive of the one before.
  for (auto _ : state) sh("tar -C " + W().tree + " -cf - . | zstd -T0 -q -f -o " + W().scratch + "/out/peer.tar.zst");
}
void BM_PeerTarPigz(benchmark::State& state) {
  for (auto _ : state) sh("tar -C " + W().tree + " -cf - . | pigz -6 > " + W().scratch + "/out/peer.tar.gz");
}
// Leaves b.tar.zst in the output folder, where BM_ImportFromFileZst picks it up.
void BM_ExportToFileZst(benchmark::State& state) {
  for (auto _ : state)
    if (W().m->ExportToFile(base::Context::Background(), "bench", W().scratch + "/out", "b.tar.zst", true)) std::abort();
}
void BM_ExportToFileGz(benchmark::State& state) {
  for (auto _ : state)
    if (W().m->ExportToFile(base::Context::Background(), "bench", W().scratch + "/out", "b.tar.gz", true)) std::abort();
}
void BM_PeerUntarZstd(benchmark::State& state) {
  // Makes its own archive outside the timed loop, so this benchmark also works when it is selected
  // alone.
  sh("tar -C " + W().tree + " -cf - . | zstd -T0 -q -f -o " + W().scratch + "/out/peer.tar.zst");
  for (auto _ : state) {
    // Emptying the target is not timed, and each extraction creates files instead of replacing
    // those of the previous run.
    state.PauseTiming();
    sh("rm -rf " + W().scratch + "/untar && mkdir " + W().scratch + "/untar");
    state.ResumeTiming();
    sh("zstd -d -T0 -q -c " + W().scratch + "/out/peer.tar.zst | tar -C " + W().scratch + "/untar -xf -");
  }
}
void BM_ImportFromFileZst(benchmark::State& state) {
  // Exports only if no earlier benchmark left the archive, which happens when a filter selects
  // this one alone.
  if (!fs::exists(W().scratch + "/out/b.tar.zst") &&
      W().m->ExportToFile(base::Context::Background(), "bench", W().scratch + "/out", "b.tar.zst", true))
    std::abort();
  W().engine->Run({"volume", "create", "into"}).IgnoreError();
  for (auto _ : state)
    if (W().m->ImportVolumeFromFile(base::Context::Background(), "into", W().scratch + "/out/b.tar.zst")) std::abort();
}

// A loopback HTTP server that reads each upload to its end, keeps none of it, and answers 201.
class sink {
 public:
  sink() {
    listener_ = std::move(*platform::ListenTCP("127.0.0.1:0"));
    task_ = std::thread([this] {
      for (;;) {
        // Connections are served one at a time; accept fails once the destructor closes the
        // listener, and that ends the thread.
        auto c = listener_->AcceptSocket();
        if (!c.ok()) return;
        std::string head;
        char buf[1 << 16];
        // A length of -1 means the headers are still incomplete; got counts body bytes only.
        int64_t length = -1, got = 0;
        while (true) {
          auto n = (*c)->Read(buf, sizeof buf);
          if (!n.ok()) break;
          if (length < 0) {
            head.append(buf, *n);
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // The match is case-sensitive, and without the header the length is 0, so the answer
            // goes out as soon as the headers end.
            auto at = head.find("Content-Length: ");
            length = at == std::string::npos ? 0 : std::stoll(head.substr(at + 16));
            // The read that completes the headers may already carry body bytes: with 1000 bytes in
            // head and the blank line found at 196, 1000 - 196 - 4 = 800 belong to the body.
            got = static_cast<int64_t>(head.size() - end - 4);
          } else {
            got += static_cast<int64_t>(*n);
          }
          if (got >= length) break;
        }
        std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (*c)->Write(answer.data(), answer.size()).IgnoreError();
        (*c)->Close().IgnoreError();
      }
    });
  }
  ~sink() {
    // Closing must come before the join, since the thread otherwise stays blocked in accept.
    listener_->Close().IgnoreError();
    task_.join();
  }
  std::string URL() const { return "http://" + listener_->Address() + "/bucket/backup.tar.zst?sig=x"; }

 private:
  std::unique_ptr<netconn::SocketListener> listener_;
  std::thread task_;
};

// Reads the peak resident size from the kernel's VmHWM line: "VmHWM:   20480 kB" gives 20480, as
// stoll skips the blanks and stops at the unit. Returns 0 if the line is absent.
int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return 0;
}

// The upload of an archive of the given MiB: the process's peak memory grows by what the
// transfer buffers, not by the archive.
void BM_CloudUploadPeakMemory(benchmark::State& state) {
  // The sink runs in the measured process, so its own 64 KiB read buffer is part of the footprint;
  // it must go on discarding bodies, or the archive would show up in the peak.
  static sink server;
  const std::string file = fs::temp_directory_path() / ("volume-bench-upload-" + std::to_string(getpid()));
  // A child process writes the file, so making it does not raise this process's memory.
  sh("head -c " + std::to_string(state.range(0)) + "M /dev/urandom > " + file);
  vb::Options o;
  o.Do = [](const httpclient::RequestPtr& r) { return httpclient::Client{}.Do(r); };
  int64_t growth = 0;
  for (auto _ : state) {
    // Writing 5 resets VmHWM to the current resident size. Without it, an earlier and higher peak
    // would hide the growth of this upload.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const int64_t before = peakKiB();
    if (auto err = vb::UploadToCloud(base::Context::Background(), o, server.URL(), "aws", file)) {
      fprintf(stderr, "%s\n", err.Message().c_str());
      std::abort();
    }
    // Keeps the largest growth of all iterations, in KiB; the counter below divides by 1024, so
    // 2048 becomes 2 MiB.
    growth = std::max(growth, peakKiB() - before);
  }
  fs::remove(file);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["archive_MiB"] = static_cast<double>(state.range(0));
}

// Real time is needed because the work happens in child processes and the engine, which this
// process's CPU time would miss.
BENCHMARK(BM_PeerTarZstd)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportToFileZst)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerTarPigz)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportToFileGz)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerUntarZstd)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFromFileZst)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The second archive is eight times the first, so a streamed upload should show about the same
// growth for both.
BENCHMARK(BM_CloudUploadPeakMemory)->Arg(64)->Arg(512)->Apply(MinMedianMax<3>)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
