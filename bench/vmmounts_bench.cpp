// A shared host folder through the VM's gRPC-FUSE mount (kernel FUSE, the gRPC client file
// system, the host file server on a Unix socket) beside the same work on the folder
// directly, in the same run: sequential 1 MiB reads and writes measured by fio (dd when fio
// is missing), git status on a 10k-file repository (warm, and cold on a fresh mount), a stat storm, and file-server calls on
// their own (the transport every operation pays): a small one, and a 1 MiB read and write,
// each beside its floor: the same calls to a file service that does no file work, served
// and dialled as the host's is, and a 1 MiB copy over a bare Unix socket.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_env.h"
#include "bench/bench_stats.h"
#include "base/process.h"
#include "common/pkg/grpcengine/grpcengine.h"
#include "common/pkg/grpcfuse/client/client.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/server/desktop.h"
#include "common/pkg/grpcfuse/server/host.h"
#include "common/pkg/grpcfuse/server/server.h"
#include "osmason/pkg/init/fs/fusemount.h"

namespace {

using namespace norvak;
namespace stdfs = std::filesystem;
constexpr size_t kMiB = 1 << 20;
constexpr size_t kFileMiB = 256;
constexpr int kRepoFiles = 10000;

// gRPC on the process's engine, as init and corehost run it: both install it before their
// first channel or server.
[[maybe_unused]] const bool kEngineInstalled = (grpcengine::Install(), true);

struct Env {
  Env() {
    root = bench::BenchEnv::Get().Root() + "/vmmounts";
    std::string drives = root + "/drives";
    share = drives + "/c/share";
    stdfs::create_directories(share);
    platform::winfs::SetDrivesRoot(drives);
    auto pc = std::make_shared<pathcontroller::DesktopPathController>(
        std::vector<std::string>{},
        [] {
          pathcontroller::Settings s;
          s.FilesharingDirectories = {R"(C:\share)"};
          return base::Result<pathcontroller::Settings>(s);
        },
        [](std::string_view p) { return grpcfuse::platform::CanonicalizePath(p); });
    server = grpcfuse::server::NewServer("", {grpcfuse::server::WithFakeOwner(), grpcfuse::server::WithMfSymlinks(),
                                              grpcfuse::server::WithPathController(grpcfuse::server::FromDesktop(pc))});
    host = std::move(*grpcfuse::server::Host::New({server.get()}, server, ""));
    sock = root + "/filesystem.sock";
    if (host->ListenUnix(sock, grpcfuse::server::AdmitPeer(::getuid()))) std::abort();
    mnt = root + "/host_mnt";
    stdfs::create_directories(mnt);
    Mount();
    via = mnt + "/c/share";

    std::ofstream(share + "/data", std::ios::binary) << std::string(kFileMiB * kMiB, 'd');
    // The repository: 10k files in 100 folders, committed.
    std::string repo = share + "/repo";
    for (int d = 0; d < 100; ++d) {
      stdfs::create_directories(repo + "/d" + std::to_string(d));
      for (int f = 0; f < kRepoFiles / 100; ++f)
        std::ofstream(repo + "/d" + std::to_string(d) + "/f" + std::to_string(f)) << d << f;
    }
    // As Git for Windows makes a repository: the share reports every file executable, as a
    // Windows folder has no Unix modes, and git must not count that as a change on every file.
    if (Sh("cd " + repo + " && git init -q && git config core.filemode false && git add -A && "
           "git -c user.name=b -c user.email=b@b commit -qm all") != 0)
      std::abort();
  }
  ~Env() { Unmount(); }
  // The mount's connection, as init dials it, and its client file system: a mount taken down
  // shuts its connection, so every mount has a new one.
  void Mount() {
    auto conn = grpcfuse::DialGRPC("unix", sock);
    if (!conn.ok()) std::abort();
    // Calls beside others on connections of their own, as init makes them.
    auto more = [s = sock]() -> std::shared_ptr<grpc::Channel> {
      auto c = grpcfuse::DialGRPC("unix", s, true);
      return c.ok() ? *c : nullptr;
    };
    remote = std::make_shared<grpcfuse::client::Connection>(*conn, sock, grpcfuse::client::kConnectWait, more);
    gfs = std::make_shared<grpcfuse::client::GrpcFs>(remote, osmason::init::fs::kExportID);
    pb::MountRequestFull req;
    req.set_serverpath("/");
    req.set_clientpath(mnt);
    auto m = osmason::init::fs::FuseMounter(remote).Mount(req, osmason::init::fs::kExportID);
    if (!m.ok()) {
      std::fprintf(stderr, "mounting: %s\n", m.error().Message().c_str());
      std::abort();
    }
    mount = *m;
  }
  void Unmount() {
    mount->Unmount();
    ::umount2(mnt.c_str(), MNT_DETACH);
  }
  static int Sh(const std::string& cmd) {
    return std::system(("{ set -e; " + cmd + "; } >/dev/null 2>&1").c_str());
  }
  std::string root, share, mnt, via, sock;
  std::shared_ptr<grpcfuse::server::Server> server;
  std::unique_ptr<grpcfuse::server::Host> host;
  std::shared_ptr<grpcfuse::client::Connection> remote;
  std::shared_ptr<osmason::init::fs::UserspaceFUSEMount> mount;
  std::shared_ptr<grpcfuse::client::GrpcFs> gfs;

  static Env& Get() {
    if (!made()) made() = std::make_unique<Env>();
    return *made();
  }
  // Unmounts and stops the host before the process ends: the host's hang-up of the mount's
  // connections logs, and at exit the loggers' tables may already be gone.
  static void Close() { made().reset(); }

 private:
  static std::unique_ptr<Env>& made() {
    static std::unique_ptr<Env> env;
    return env;
  }
};

const std::string& Base(bool viaMount) {
  auto& env = Env::Get();
  return viaMount ? env.via : env.share;
}

// One sequential pass of kFileMiB in 1 MiB blocks over path, in seconds of I/O; negative
// when the tool failed. fio times its own I/O (the mean latency of a block times the
// blocks: no process start-up in the figure); dd is timed from outside.
double Sequential(const std::string& path, bool write) {
  static const bool haveFio = base::LookPath("fio").ok();
  const std::string count = std::to_string(kFileMiB);
  if (!haveFio) {
    std::vector<std::string> args = {"bs=1M", "count=" + count};
    if (write) {
      args.insert(args.end(), {"if=/dev/zero", "of=" + path, "conv=notrunc"});
    } else {
      args.insert(args.end(), {"if=" + path, "of=/dev/null"});
    }
    auto start = std::chrono::steady_clock::now();
    if (base::Command("dd", args).Run()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const std::string out = Env::Get().root + "/fio.json";
  // No invalidation by fio: each side reads from a warm host page cache (the mount's own
  // cache in the VM is dropped by the caller), and no fsync, which the mount does not pass on.
  base::Command fio("fio", {"--name=seq", "--filename=" + path, std::string("--rw=") + (write ? "write" : "read"),
                            "--bs=1M", "--size=" + count + "M", "--ioengine=psync", "--invalidate=0",
                            "--output-format=json", "--output=" + out});
  if (fio.Run()) return -1;
  std::ifstream in(out);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return -1;
  const auto& side = doc["jobs"][0][write ? "write" : "read"];
  double ios = side.value("total_ios", 0.0), meanNs = side["lat_ns"].value("mean", 0.0);
  if (ios != kFileMiB) return -1;
  return ios * meanNs / 1e9;
}

void SeqWrite(benchmark::State& state, bool viaMount) {
  std::string path = Base(viaMount) + "/written";
  for (auto _ : state) {
    double s = Sequential(path, true);
    if (s < 0) return state.SkipWithError("sequential write");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileMiB * kMiB));
}

// Through the mount the VM's page cache of the file is dropped first, so every read is a
// call to the host (whose own cache is warm, as the folder's is for the native run).
void SeqRead(benchmark::State& state, bool viaMount) {
  std::string path = Base(viaMount) + "/data";
  for (auto _ : state) {
    if (viaMount) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return state.SkipWithError("open");
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    double s = Sequential(path, false);
    if (s < 0) return state.SkipWithError("sequential read");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileMiB * kMiB));
}

void GitStatus(benchmark::State& state, bool viaMount) {
  std::string cmd = "git -C " + Base(viaMount) + "/repo status --porcelain";
  for (auto _ : state)
    if (Env::Sh(cmd) != 0) state.SkipWithError("git status");
}

// The first git status after the folder is mounted, as after the VM's start: the kernel holds
// no entry or attribute of the mount yet, so every look-up is a call to the host, whose own
// caches stay warm. Its floor is the warm native row: the host has no such cold state short of
// dropping the whole machine's caches.
void GitStatusCold(benchmark::State& state) {
  auto& env = Env::Get();
  const std::string cmd = "git -C " + env.via + "/repo status --porcelain";
  for (auto _ : state) {
    state.PauseTiming();
    env.Unmount();
    env.Mount();
    state.ResumeTiming();
    if (Env::Sh(cmd) != 0) state.SkipWithError("git status");
  }
}

// lstat of every file of the repository's folders.
void StatStorm(benchmark::State& state, bool viaMount) {
  std::vector<std::string> paths;
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < kRepoFiles / 100; ++f)
      paths.push_back(Base(viaMount) + "/repo/d" + std::to_string(d) + "/f" + std::to_string(f));
  for (auto _ : state) {
    for (const auto& p : paths) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) return state.SkipWithError("lstat");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}

// A new 4 KiB file made, written and closed, in a folder of 1,000: what an editor's save or a
// build's output costs. The files are removed untimed, so that the folder keeps its size.
void CreateSmall(benchmark::State& state, bool viaMount) {
  const std::string dir = Base(viaMount) + "/small";
  stdfs::create_directories(dir);
  for (int i = 0; i < 1000; ++i) std::ofstream(dir + "/entry-" + std::to_string(i)) << "x";
  const std::string data(4096, 'c');
  int i = 0;
  for (auto _ : state) {
    const std::string path = dir + "/new-" + std::to_string(i++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("open");
    const bool whole = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (::close(fd) != 0 || !whole) return state.SkipWithError("write");
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
}

// Where a call's time goes on a busy machine: each time one of the process's threads sleeps
// and is woken (a hand-off between the transport's threads, a wait for the peer), counted
// over the benchmark's calls as "switches" per call beside the time.
class Switches {
 public:
  explicit Switches(benchmark::State& state) : state_(state), start_(count()) {}
  ~Switches() {
    if (state_.iterations() > 0)
      state_.counters["switches"] = static_cast<double>(count() - start_) / static_cast<double>(state_.iterations());
  }

 private:
  static long count() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
  }
  benchmark::State& state_;
  long start_;
};

// One GetAttr call to the host file server, as the client file system makes it.
void BM_FileServerCall(benchmark::State& state) {
  auto& env = Env::Get();
  Switches switches(state);
  for (auto _ : state) {
    auto [attr, status] = env.gfs->GetAttr("c/share/data", nullptr);
    if (!status.Ok()) state.SkipWithError("GetAttr");
  }
}

// One 1 MiB write or read call to the host file server on an open file, as the client file
// system makes it for the largest FUSE request: the transport a sequential MiB pays.
void FileServerMiB(benchmark::State& state, bool write) {
  auto& env = Env::Get();
  auto [file, status] = env.gfs->Open("c/share/data", write ? O_WRONLY : O_RDONLY, nullptr);
  if (!status.Ok()) return state.SkipWithError("Open");
  std::vector<uint8_t> buf(kMiB, 'w');
  int64_t off = 0;
  Switches switches(state);
  for (auto _ : state) {
    bool ok = write ? file->Write(buf, off).second.Ok() : file->Read(buf, off).second.Ok();
    if (!ok) return state.SkipWithError("call");
    off = (off + static_cast<int64_t>(kMiB)) % static_cast<int64_t>(kFileMiB * kMiB);
  }
  file->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// The floor of a call: the file service's messages on the same kind of gRPC server and
// channel, answered without touching a file.
class EchoFs final : public pb::PathFS::Service {
 public:
  grpc::Status GetAttrPath(grpc::ServerContext*, const pb::GetAttrPathRequest*, pb::GetAttrResponse* resp) override {
    resp->mutable_status();
    resp->mutable_attr()->mutable_owner();
    return grpc::Status::OK;
  }
  grpc::Status Read(grpc::ServerContext*, const pb::ReadRequest* req, pb::ReadResponse* resp) override {
    resp->mutable_data()->assign(req->len(), 'r');
    resp->mutable_status();
    return grpc::Status::OK;
  }
  grpc::Status Write(grpc::ServerContext*, const pb::WriteRequest* req, pb::WriteResponse* resp) override {
    resp->set_nbytes(static_cast<uint32_t>(req->data().size()));
    resp->mutable_status();
    return grpc::Status::OK;
  }
};

struct Floor {
  Floor() {
    const std::string sock = Env::Get().root + "/floor.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    if (!server) std::abort();
    auto conn = grpcfuse::DialGRPC("unix", sock);
    if (!conn.ok()) std::abort();
    stub = pb::PathFS::NewStub(*conn);
  }
  ~Floor() { server->Shutdown(); }
  EchoFs service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::PathFS::Stub> stub;

  static Floor& Get() {
    static Floor floor;
    return floor;
  }
};

void BM_FileServerCall_Floor(benchmark::State& state) {
  auto& stub = *Floor::Get().stub;
  pb::GetAttrPathRequest req;
  req.set_name("c/share/data");
  Switches switches(state);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpcfuse::WithCallOptions(ctx);
    pb::GetAttrResponse resp;
    if (!stub.GetAttrPath(&ctx, req, &resp).ok()) state.SkipWithError("GetAttrPath");
  }
}

void FileServerMiBFloor(benchmark::State& state, bool write) {
  auto& stub = *Floor::Get().stub;
  pb::WriteRequest wr;
  wr.set_filedescriptor("0");
  wr.set_data(std::string(kMiB, 'w'));
  pb::ReadRequest rr;
  rr.set_filedescriptor("0");
  rr.set_len(kMiB);
  Switches switches(state);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpcfuse::WithCallOptions(ctx);
    bool ok;
    if (write) {
      pb::WriteResponse resp;
      ok = stub.Write(&ctx, wr, &resp).ok();
    } else {
      pb::ReadResponse resp;
      ok = stub.Read(&ctx, rr, &resp).ok() && resp.data().size() == kMiB;
    }
    if (!ok) return state.SkipWithError("call");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// A 1 MiB message and a one-byte answer over a Unix socket between two threads: what any
// transport of a MiB on this machine pays.
void BM_UnixSocketMiB_Floor(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
  std::thread peer([fd = sv[1]] {
    std::vector<char> buf(kMiB);
    while (true) {
      size_t got = 0;
      while (got < kMiB) {
        ssize_t n = ::read(fd, buf.data() + got, kMiB - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (::write(fd, "k", 1) != 1) return;
    }
  });
  std::vector<char> buf(kMiB, 'u');
  Switches switches(state);
  for (auto _ : state) {
    size_t done = 0;
    while (done < kMiB) {
      ssize_t n = ::write(sv[0], buf.data() + done, kMiB - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    char ack;
    if (done != kMiB || ::read(sv[0], &ack, 1) != 1) state.SkipWithError("copy");
  }
  ::shutdown(sv[0], SHUT_RDWR);
  peer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void BM_FuseRoundTrip_Mount(benchmark::State& state) {
  // A name the kernel cannot cache (no negative entries): each lookup is one FUSE request
  // and one file-server call.
  std::string path = Env::Get().via + "/absent";
  Switches switches(state);
  for (auto _ : state) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) state.SkipWithError("exists");
  }
}

}  // namespace

BENCHMARK_CAPTURE(SeqWrite, Mount, true)->Apply(norvak::bench::MinMedianMax<5>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SeqWrite, Native, false)->Apply(norvak::bench::MinMedianMax<5>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SeqRead, Mount, true)->Apply(norvak::bench::MinMedianMax<5>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SeqRead, Native, false)->Apply(norvak::bench::MinMedianMax<5>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GitStatus, Mount, true)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GitStatus, Native, false)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GitStatusCold)->Apply(norvak::bench::MinMedianMax<5>)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CreateSmall, Mount, true)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CreateSmall, Native, false)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatStorm, Mount, true)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StatStorm, Native, false)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileServerCall)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileServerCall_Floor)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FileServerMiB, Write, true)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FileServerMiB, Read, false)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FileServerMiBFloor, Write, true)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FileServerMiBFloor, Read, false)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnixSocketMiB_Floor)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FuseRoundTrip_Mount)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime()->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Env::Close();
  return 0;
}

