// A build context pulled through the session's FileSync against GNU tar piped into tar, in one
// run, over the same tree: 20,000 small files and 10 files of 32 MiB. FileSync goes the whole
// way a pull goes: the session's gRPC server on one end of a socket pair, the puller's gRPC
// client on the other, the packets sent and received into a fresh folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "bench/bench_stats.h"
#include "buildengine/session/dirsync/dirsync.h"
#include "buildengine/session/dirsync/dirsync_testing.h"
#include "buildengine/session/filesync.h"
#include "buildengine/session/filesync_testing.h"
#include "buildengine/session/session.h"
#include "platform/netconn/conn.h"

namespace norvak::bench {
namespace {

namespace stdfs = std::filesystem;
namespace session = buildengine::session;
namespace dirsync = buildengine::session::dirsync;

// The source tree that the three benchmarks share, built in the constructor and removed with its
// parent folder in the destructor. The destination lies beside src under the same dir, so one
// removal clears both. bytes adds up file contents only: 20,000 x 200 plus 10 x 33,554,432 gives
// 339,544,320, the figure each throughput is worked out from.
struct tree {
  std::string dir, src;
  int64_t bytes = 0;
  tree() {
    char tmpl[] = "/var/tmp/norvak-bench-filesync-XXXXXX";
    dir = ::mkdtemp(tmpl);
    src = dir + "/src";
    std::string small(200, 's');
    for (int i = 0; i < 20000; ++i) {
      std::string d = src + "/d" + std::to_string(i % 200);
      // The first 200 indices name each folder once, so later files find theirs in place: file 200
      // goes back to d0, and each folder ends with 100 files.
      if (i < 200) stdfs::create_directories(d);
      std::ofstream(d + "/f" + std::to_string(i), std::ios::binary) << small;
      bytes += static_cast<int64_t>(small.size());
    }
    std::string big(32 << 20, 'b');
    for (int i = 0; i < 10; ++i) {
      // A different first byte keeps the ten big files from having equal contents.
      big[0] = static_cast<char>('0' + i);
      std::ofstream(src + "/big" + std::to_string(i), std::ios::binary) << big;
      bytes += static_cast<int64_t>(big.size());
    }
  }
  ~tree() { stdfs::remove_all(dir); }
  // Clears what the last run left, so that every transfer writes the whole tree anew. Callers do
  // this with the timer paused.
  std::string freshDest() const {
    stdfs::remove_all(dir + "/dst");
    stdfs::create_directories(dir + "/dst");
    return dir + "/dst";
  }
};

// Built on the first call, which each benchmark makes before its timed loop, and kept until the
// program exits.
tree& theTree() {
  static tree t;
  return t;
}

void BM_FileSyncPull(benchmark::State& state) {
  auto& t = theTree();
  auto fs = dirsync::NewFS(t.src);
  if (!fs.ok()) return state.SkipWithError("no tree");
  auto s = session::NewSession(base::Context::Background(), "k");
  s->Allow(session::NewFSSyncProvider(
      std::make_shared<session::StaticDirSource>(std::map<std::string, dirsync::FS>{{"context", *fs}})));
  int peer = -1;
  // Stands in for dialing an engine: sv[0] becomes the session's connection, while sv[1] goes out
  // through peer for the puller's channel.
  session::Dialer d = [&](const base::Context&, const std::string&, const std::map<std::string, std::vector<std::string>>&)
      -> base::Result<std::unique_ptr<netconn::Conn>> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Error::New("socketpair");
    ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    peer = sv[1];
    return std::unique_ptr<netconn::Conn>(
        std::make_unique<netconn::FdConn>(sv[0], netconn::Addr{"unix", "s"}, netconn::Addr{"unix", "e"}));
  };
  // Run has a thread of its own because it serves the session while this thread pulls.
  std::thread run([&] { s->Run(base::Context::Background(), d).IgnoreError(); });  // ends at Close
  while (peer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default limit of 4 MiB on a received message.
  args.SetMaxReceiveMessageSize(-1);
  auto ch = grpc::CreateCustomInsecureChannelFromFd("session", peer, args);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dest = t.freshDest();
    state.ResumeTiming();
    session::testing::PullStream cs(ch.get(), "context");
    auto err = dirsync::Receive(base::Context::Background(), cs, dest, {});
    // Finish is asked for the call's status only when Receive succeeded.
    if (err || !cs.Finish()) state.SkipWithError(err ? err.Message().c_str() : "call failed");
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
  // Close has to come before the join, as it is what ends Run.
  s->Close().IgnoreError();  // always succeeds
  run.join();
}
// One pull per repetition, five repetitions; session and channel are set up outside the timed
// loop. Wall time counts because much of the work runs on other threads.
BENCHMARK(BM_FileSyncPull)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The packets alone, sent and received in process: what the folder protocol costs before gRPC
// and the session carry it.
void BM_DirSyncInProcess(benchmark::State& state) {
  auto& t = theTree();
  auto fs = dirsync::NewFS(t.src);
  if (!fs.ok()) return state.SkipWithError("no tree");
  for (auto _ : state) {
    state.PauseTiming();
    std::string dest = t.freshDest();
    state.ResumeTiming();
    auto [a, b] = dirsync::Pipe();
    base::Error sendErr;
    // The thread borrows a as a plain pointer; the owner outlives it, since the join comes within
    // the same iteration.
    std::thread send([&, a = a.get()] { sendErr = dirsync::Send(base::Context::Background(), *a, *fs, nullptr); });
    auto err = dirsync::Receive(base::Context::Background(), *b, dest, {});
    b.reset();
    // The sending thread writes sendErr, so it is read only after this join.
    send.join();
    if (err || sendErr) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_DirSyncInProcess)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TarPipedIntoTar(benchmark::State& state) {
  auto& t = theTree();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dest = t.freshDest();
    // Archiving "." from inside src keeps the names relative, so the files land directly under
    // dest.
    std::string cmd = "tar -C '" + t.src + "' -cf - . | tar -C '" + dest + "' -xf -";
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
// Both tars are child processes, whose work this process's own CPU time would miss, hence wall
// time.
BENCHMARK(BM_TarPipedIntoTar)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
