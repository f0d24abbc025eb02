// The host file server's round trips through gRPC on a Unix socket, beside the same
// operation done natively on the drives folder (the floor that the protocol adds to).
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "common/pkg/grpcengine/grpcengine.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/server/desktop.h"
#include "common/pkg/grpcfuse/server/host.h"
#include "common/pkg/grpcfuse/server/server.h"

namespace {

using namespace norvak;
namespace fs = std::filesystem;
constexpr size_t kMiB = 1 << 20;
// Sizes the "big" folder, and a tenth of it sizes "small". The directory benchmarks check their
// counts against it and CreateFolder picks a folder by it, so all of these change together.
constexpr int kEntries = 10000;

// gRPC on the process's engine, as the programs that serve and call the file server run it.
[[maybe_unused]] const bool kEngineInstalled = (grpcengine::Install(), true);

// The one fixture that the benchmarks share: the files on disk, the server in this same process, a
// client stub dialled to it, and one open file seen from both sides. A setup step that is checked
// and fails aborts the process, since no figure would mean anything after it.
struct Env {
  Env() {
    root = bench::BenchEnv::Get().Root() + "/drives";
    share = root + "/c/share";
    fs::create_directories(share + "/big");
    // Each temporary stream closes at the end of its statement, so 10,000 files never means 10,000
    // open descriptors.
    for (int i = 0; i < kEntries; ++i) std::ofstream(share + "/big/entry-" + std::to_string(i)) << "x";
    fs::create_directories(share + "/small");
    for (int i = 0; i < kEntries / 10; ++i) std::ofstream(share + "/small/entry-" + std::to_string(i)) << "x";
    // Four times the size of one transfer, so a 1 MiB read from the start can be answered in full.
    std::ofstream(share + "/data", std::ios::binary) << std::string(4 * kMiB, 'd');
    platform::winfs::SetDrivesRoot(root);
    auto pc = std::make_shared<pathcontroller::DesktopPathController>(
        std::vector<std::string>{},
        [] {
          pathcontroller::Settings s;
          // The Windows form of the folder made above: on disk it is root + "/c/share", and
          // requests name it "c/share/...".
          s.FilesharingDirectories = {R"(C:\share)"};
          return base::Result<pathcontroller::Settings>(s);
        },
        [](std::string_view p) { return grpcfuse::platform::CanonicalizePath(p); });
    server = grpcfuse::server::NewServer("", {grpcfuse::server::WithFakeOwner(), grpcfuse::server::WithMfSymlinks(),
                                              grpcfuse::server::WithPathController(grpcfuse::server::FromDesktop(pc))});
    host = std::move(*grpcfuse::server::Host::New({server.get()}, server, ""));
    const std::string sock = bench::BenchEnv::Get().Root() + "/filesystem.sock";
    // The benchmark dials itself, so the peer to admit is the process's own user.
    if (host->ListenUnix(sock, grpcfuse::server::AdmitPeer(::getuid()))) std::abort();
    // Dialled as the virtual machine dials it.
    auto conn = grpcfuse::DialGRPC("unix", sock);
    if (!conn.ok()) std::abort();
    stub = pb::PathFS::NewStub(*conn);
    pb::OpenRequest op;
    op.set_name("c/share/data");
    op.set_flags(2);
    grpc::ClientContext ctx;
    // Makes the first call on the new channel wait for the connection instead of failing at once
    // if it is not up yet.
    ctx.set_wait_for_ready(true);
    pb::OpenResponse resp;
    // There are two results to check: the gRPC status tells whether the call went through, and the
    // code inside the response tells how the file operation ended, with 0 for success.
    if (!stub->Open(&ctx, op, &resp).ok() || resp.status().code() != 0) std::abort();
    // This one descriptor serves both the read and the write benchmarks, as `native` does on the
    // other side.
    fd = resp.filedescriptor();
    native = ::open((share + "/data").c_str(), O_RDWR | O_CLOEXEC);
  }
  std::string root, share, fd;
  int native = -1;
  // Members are destroyed in reverse order: the stub first, then the host, then this reference to
  // the server, whose raw pointer the host was given.
  std::shared_ptr<grpcfuse::server::Server> server;
  std::unique_ptr<grpcfuse::server::Host> host;
  std::unique_ptr<pb::PathFS::Stub> stub;

  // Built on the first call, which each benchmark makes before its timed loop, so the setup stays
  // out of the figures. Later benchmarks find the same files and descriptors.
  static Env& Get() {
    static Env env;
    return env;
  }
};

// The transport alone: a call that touches no file (the release of a descriptor never issued).
void BM_RoundTrip_Grpc(benchmark::State& state) {
  auto& env = Env::Get();
  pb::ReleaseRequest req;
  req.set_filedescriptor("none");
  for (auto _ : state) {
    // A ClientContext serves a single call, so a new one is made in each iteration and its cost is
    // part of the round trip.
    grpc::ClientContext ctx;
    pb::ReleaseResponse resp;
    // Code 9 is the expected answer here, not 0: the server has to turn the unknown descriptor
    // down for the round trip to count.
    if (!env.stub->Release(&ctx, req, &resp).ok() || resp.status().code() != 9) state.SkipWithError("Release");
  }
}
BENCHMARK(BM_RoundTrip_Grpc)->Apply(bench::MinMedianMax<7>);

void BM_GetAttr_Grpc(benchmark::State& state) {
  auto& env = Env::Get();
  pb::GetAttrPathRequest req;
  req.set_name("c/share/data");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::GetAttrResponse resp;
    if (!env.stub->GetAttrPath(&ctx, req, &resp).ok() || resp.status().code() != 0) state.SkipWithError("GetAttr");
  }
}
BENCHMARK(BM_GetAttr_Grpc)->Apply(bench::MinMedianMax<7>);

// The file server's own work for the same call, with no transport.
void BM_GetAttr_Server(benchmark::State& state) {
  auto& env = Env::Get();
  pb::GetAttrPathRequest req;
  req.set_name("c/share/data");
  for (auto _ : state) {
    // The handler is called as a plain method, with a context that belongs to no connection, so
    // nothing is serialized or sent.
    grpc::ServerContext ctx;
    pb::GetAttrResponse resp;
    if (!env.server->GetAttrPath(&ctx, &req, &resp).ok() || resp.status().code() != 0) state.SkipWithError("GetAttr");
  }
}
BENCHMARK(BM_GetAttr_Server)->Apply(bench::MinMedianMax<7>);

void BM_GetAttr_Native(benchmark::State& state) {
  auto& env = Env::Get();
  // Joined before the loop, so that only the system call is timed.
  const std::string path = env.share + "/data";
  for (auto _ : state) {
    struct statx st;
    benchmark::DoNotOptimize(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st));
  }
}
BENCHMARK(BM_GetAttr_Native)->Apply(bench::MinMedianMax<7>);

void BM_Read1MiB_Grpc(benchmark::State& state) {
  auto& env = Env::Get();
  pb::ReadRequest req;
  req.set_filedescriptor(env.fd);
  // The request is filled once and sent unchanged each time, so every iteration asks for the same
  // bytes.
  req.set_len(kMiB);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::ReadResponse resp;
    // A short read counts as a failure, because the throughput below assumes a full 1 MiB per
    // iteration.
    if (!env.stub->Read(&ctx, req, &resp).ok() || resp.data().size() != kMiB) state.SkipWithError("Read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Read1MiB_Grpc)->Apply(bench::MinMedianMax<7>);

void BM_Read1MiB_Native(benchmark::State& state) {
  auto& env = Env::Get();
  // Allocated once and reused, while the gRPC side receives into a new response each time.
  std::string buf(kMiB, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(::pread(env.native, buf.data(), kMiB, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Read1MiB_Native)->Apply(bench::MinMedianMax<7>);

void BM_Write1MiB_Grpc(benchmark::State& state) {
  auto& env = Env::Get();
  pb::WriteRequest req;
  req.set_filedescriptor(env.fd);
  req.set_data(std::string(kMiB, 'w'));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::WriteResponse resp;
    if (!env.stub->Write(&ctx, req, &resp).ok() || resp.nbytes() != kMiB) state.SkipWithError("Write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Write1MiB_Grpc)->Apply(bench::MinMedianMax<7>);

void BM_Write1MiB_Native(benchmark::State& state) {
  auto& env = Env::Get();
  const std::string buf(kMiB, 'w');
  // Always at offset 0, so the first 1 MiB is overwritten and the file stays at 4 MiB.
  for (auto _ : state) benchmark::DoNotOptimize(::pwrite(env.native, buf.data(), kMiB, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Write1MiB_Native)->Apply(bench::MinMedianMax<7>);

void BM_OpenDir10k_Grpc(benchmark::State& state) {
  auto& env = Env::Get();
  pb::OpenDirRequest req;
  req.set_name("c/share/big");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::OpenDirResponse resp;
    // The whole listing comes back in one response, and it must hold exactly the 10,000 files made
    // by the fixture.
    if (!env.stub->OpenDir(&ctx, req, &resp).ok() || resp.dirs_size() != kEntries) state.SkipWithError("OpenDir");
  }
}
BENCHMARK(BM_OpenDir10k_Grpc)->Apply(bench::MinMedianMax<5>)->Unit(benchmark::kMillisecond);

// The native listing with what a listing needs of each entry: its mode and inode.
void BM_OpenDir10k_Native(benchmark::State& state) {
  auto& env = Env::Get();
  const std::string dir = env.share + "/big";
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    int n = 0;
    while (auto* e = ::readdir(d)) {
      // Drops "." and ".."; the fixture's own names start with "entry-", so none of them is lost.
      if (e->d_name[0] == '.') continue;
      struct statx st;
      // Adds 1 only when statx succeeds, so the check after the loop catches a failed lookup as
      // well as a missing entry. The name is resolved against the open directory, which saves
      // building a path.
      n += ::statx(::dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO, &st) == 0;
    }
    ::closedir(d);
    if (n != kEntries) state.SkipWithError("readdir");
  }
}
BENCHMARK(BM_OpenDir10k_Native)->Apply(bench::MinMedianMax<5>)->Unit(benchmark::kMillisecond);

// The folder of the create benchmarks: 1,000 or 10,000 entries.
std::string CreateFolder(int64_t entries) { return entries == kEntries ? "big" : "small"; }

// A create of a new file in a folder of the argument's entries; the file is released and
// removed untimed, so that the folder keeps its size.
void BM_Create_Grpc(benchmark::State& state) {
  auto& env = Env::Get();
  const std::string dir = "c/share/" + CreateFolder(state.range(0));
  pb::CreateRequest req;
  // With O_EXCL a name that already exists is an error, so each success is a real creation.
  req.set_flags(O_WRONLY | O_CREAT | O_EXCL);
  req.set_mode(0644);
  // Starts at 0 again whenever the library reruns this function, so "new-0" comes back. That works
  // only because each iteration unlinks its file.
  int i = 0;
  for (auto _ : state) {
    const std::string name = "new-" + std::to_string(i++);
    req.set_name(dir + "/" + name);
    grpc::ClientContext ctx;
    pb::CreateResponse resp;
    if (!env.stub->Create(&ctx, req, &resp).ok() || resp.status().code() != 0) state.SkipWithError("Create");
    state.PauseTiming();
    grpc::ClientContext rctx;
    pb::ReleaseRequest rel;
    rel.set_filedescriptor(resp.filedescriptor());
    pb::ReleaseResponse rresp;
    // Gives back the descriptor that this create was issued, so that they do not pile up over the
    // iterations.
    env.stub->Release(&rctx, rel, &rresp);
    ::unlink((env.root + "/" + dir + "/" + name).c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Create_Grpc)->Arg(kEntries / 10)->Arg(kEntries)->Apply(bench::MinMedianMax<7>);

void BM_Create_Native(benchmark::State& state) {
  auto& env = Env::Get();
  // Here the path is absolute, for example share + "/small/new-0", where the gRPC request names
  // the same file "c/share/small/new-0".
  const std::string dir = env.share + "/" + CreateFolder(state.range(0)) + "/";
  int i = 0;
  for (auto _ : state) {
    const std::string path = dir + "new-" + std::to_string(i++);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) state.SkipWithError("open");
    state.PauseTiming();
    ::close(fd);
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Create_Native)->Arg(kEntries / 10)->Arg(kEntries)->Apply(bench::MinMedianMax<7>);

}  // namespace

BENCHMARK_MAIN();
