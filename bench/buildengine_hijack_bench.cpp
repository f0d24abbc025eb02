// Bulk bytes through a client session's connection carried on the control API's Session stream
// (the hijacked stream, as a session runs over it), against the same bytes through a raw
// Unix socket pair pumped by socat, in one run: 256 MiB written in 64 KiB pieces, timed until
// the far end has read the last byte.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "buildengine/client/grpchijack.h"

namespace norvak::bench {
namespace {

namespace v1 = tavro::craftmill::v1;
namespace stdfs = std::filesystem;

constexpr int64_t kBytes = 256 << 20;
constexpr size_t kPiece = 64 << 10;

// Counts what arrives and wakes the writer once all of it has.
struct counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t got = 0;
  void add(int64_t n) {
    std::lock_guard lock(mu);
    got += n;
    if (got >= kBytes) cv.notify_all();
  }
  void waitAll() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got >= kBytes; });
    got = 0;
  }
};

// The engine's end of the Session stream: it reads and counts.
class sinkNode final : public v1::Control::Service {
 public:
  explicit sinkNode(counter& c) : c_(c) {}
  grpc::Status Session(grpc::ServerContext*, grpc::ServerReaderWriter<v1::BytesMessage, v1::BytesMessage>* s) override {
    v1::BytesMessage m;
    while (s->Read(&m)) c_.add(static_cast<int64_t>(m.data().size()));
    return grpc::Status::OK;
  }

 private:
  counter& c_;
};

std::string tempDir() {
  char tmpl[] = "/tmp/norvak-bench-hijack-XXXXXX";
  return ::mkdtemp(tmpl);
}

void BM_HijackedSessionStream(benchmark::State& state) {
  const std::string dir = tempDir();
  counter c;
  sinkNode node(c);
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + dir + "/node.sock", grpc::InsecureServerCredentials());
  b.RegisterService(&node);
  auto server = b.BuildAndStart();
  auto ch = grpc::CreateChannel("unix:" + dir + "/node.sock", grpc::InsecureChannelCredentials());
  auto dial = buildengine::client::hijackDialer(
      std::shared_ptr<buildengine::api::services::control::ControlClient>(v1::Control::NewStub(ch)));
  const std::string piece(kPiece, 'h');
  for (auto _ : state) {
    auto conn = dial(base::Context::Background(), "h2c", {});
    if (!conn.ok()) return state.SkipWithError(conn.error().Message().c_str());
    for (int64_t sent = 0; sent < kBytes; sent += kPiece) {
      auto n = (*conn)->Write(piece.data(), piece.size());
      if (!n.ok()) return state.SkipWithError(n.error().Message().c_str());
    }
    c.waitAll();
    (*conn)->Close().IgnoreError();  // read whole already
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  server->Shutdown();
  stdfs::remove_all(dir);
}
BENCHMARK(BM_HijackedSessionStream)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  for (int i = 0; i < 500; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return -1;
}

void BM_SocatPumpedSocketPair(benchmark::State& state) {
  const std::string dir = tempDir();
  counter c;
  // The far end: a listener that reads and counts each connection socat makes.
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir + "/sink.sock").c_str());
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4);
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    std::vector<char> buf(1 << 20);
    while (!stop) {
      int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        c.add(n);
      }
      ::close(fd);
    }
  });
  base::Command socat("socat", {"UNIX-LISTEN:" + dir + "/front.sock,fork", "UNIX-CONNECT:" + dir + "/sink.sock"});
  if (socat.Start()) return state.SkipWithError("no socat");
  const std::string piece(kPiece, 's');
  for (auto _ : state) {
    int fd = dialUnix(dir + "/front.sock");
    if (fd < 0) return state.SkipWithError("socat does not listen");
    for (int64_t sent = 0; sent < kBytes;) {
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) return state.SkipWithError("send failed");
      sent += n;
    }
    c.waitAll();
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  socat.Signal(SIGTERM).IgnoreError();  // its work is done
  socat.Wait().IgnoreError();           // stopped by the signal
  stop = true;
  ::shutdown(l, SHUT_RDWR);
  ::close(l);
  sink.join();
  stdfs::remove_all(dir);
}
BENCHMARK(BM_SocatPumpedSocketPair)->Apply(MinMedianMax<5>)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
