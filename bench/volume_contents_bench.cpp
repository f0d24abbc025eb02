// The VM's volume browser on its own socket, over one volume of 2,000 files in 40 folders
// (about 100 MiB): the volume list with its size beside `du -sb` of the volume, and the download
// of the whole volume as a ZIP beside `zip -r -` of the same folder. curl is the client of the
// service, so both sides are a child process and the figures are wall time; the size is also
// asked over one kept connection, as the desktop asks it, where no process starts per call.
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "bench/bench_stats.h"
#include "common/pkg/httpclient/httpclient.h"
#include "osmason/pkg/common/volume-contents/volumecontents.h"
#include "platform/conn.h"

namespace {

namespace fs = std::filesystem;
namespace vc = norvak::osmason::common::volumecontents;
constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 50;
constexpr size_t kFileSize = 50 * 1024;

struct Service {
  std::string dir, data, socket;
  std::unique_ptr<norvak::netconn::SocketListener> listener;
  norvak::base::CancelFunc stop;
  norvak::base::Task task;
  Service() {
    char tmpl[] = "/var/tmp/norvak-volume-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    data = dir + "/volumes/vol/_data";
    // Text of some variety, so that deflate has work to do as on real logs and sources.
    std::string content;
    uint64_t x = 88172645463325252ull;
    while (content.size() < kFileSize) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      content += "line " + std::to_string(x % 100000) + " of a file in a volume\n";
    }
    content.resize(kFileSize);
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = data + "/dir" + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        content[static_cast<size_t>(i)] = static_cast<char>('a' + (f + i) % 26);
        std::ofstream(folder + "/file" + std::to_string(i) + ".txt", std::ios::binary) << content;
      }
    }
    socket = dir + "/volume-contents.sock";
    auto l = norvak::platform::ListenUnix(socket, 0600, nullptr);
    if (!l.ok()) std::abort();
    listener = std::move(*l);
    auto [ctx, cancel] = norvak::base::WithCancel(norvak::base::Context::Background());
    stop = cancel;
    vc::Options opts;
    opts.root = dir + "/volumes";
    task = norvak::base::Task("volume-contents", [this, ctx, opts] { vc::Run(ctx, *listener, opts).IgnoreError(); });
  }
  ~Service() {
    stop();
    task.Join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Service& service() {
  static Service s;
  return s;
}

void runOrSkip(benchmark::State& state, norvak::base::Command& cmd) {
  if (cmd.Run()) state.SkipWithError("the command failed");
}

void VolumeSizeThroughTheService(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    norvak::base::Command curl("curl", {"-sSf", "-o", "/dev/null", "--unix-socket", s.socket, "http://localhost/volumes"});
    runOrSkip(state, curl);
  }
}

void VolumeSizeOverAKeptConnection(benchmark::State& state) {
  Service& s = service();
  auto t = std::make_shared<norvak::httpclient::Transport>();
  t->DialContext = [socket = s.socket](const norvak::base::Context& ctx, const std::string&, const std::string&) {
    return norvak::httpclient::NetDialer()(ctx, "unix", socket);
  };
  norvak::httpclient::Client c;
  c.Transport = t;
  for (auto _ : state) {
    auto req = norvak::httpclient::NewRequestWithContext(norvak::base::Context::Background(), "GET",
                                                         "http://localhost/volumes", nullptr);
    if (!req.ok()) return state.SkipWithError("no request");
    auto resp = c.Do(*req);
    if (!resp.ok() || (*resp)->StatusCode != 200) return state.SkipWithError("the size call failed");
    if (!norvak::httpclient::ReadAll(*(*resp)->Body).ok() || (*resp)->Body->Close()) {
      return state.SkipWithError("the answer was cut");
    }
  }
}

// The same client and service answering the volume count, which walks nothing: what the
// size's figure holds beyond the walk.
void VolumeCountThroughTheService(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    norvak::base::Command curl("curl", {"-sSf", "-o", "/dev/null", "--unix-socket", s.socket, "http://localhost/metrics"});
    runOrSkip(state, curl);
  }
}

void DuSb(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    norvak::base::Command du("sh", {"-c", "du -sb \"$1\" > /dev/null", "sh", s.data});
    runOrSkip(state, du);
  }
}

void DownloadThroughTheService(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    norvak::base::Command curl("curl", {"-sSf", "-o", "/dev/null", "--unix-socket", s.socket,
                                        "http://localhost/save-content?volume=vol&name="});
    runOrSkip(state, curl);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFolders * kFilesPerFolder * kFileSize);
}

void ZipR(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    norvak::base::Command zip("sh", {"-c", "zip -q -r - . > /dev/null"});
    zip.Dir = s.data;
    runOrSkip(state, zip);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFolders * kFilesPerFolder * kFileSize);
}

}  // namespace

BENCHMARK(VolumeSizeThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(VolumeSizeOverAKeptConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(VolumeCountThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(DuSb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(DownloadThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(ZipR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK_MAIN();
