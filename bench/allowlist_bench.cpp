// The registry allow-list's egress filter on the traffic it decides: connection rate and TCP
// throughput of processes in a cgroup with the filter attached, beside the same in a cgroup
// without it, over loopback of a network namespace of the benchmark's own; and the time of
// 10,000 writes to the allow map. Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/bench_stats.h"
#include "osmason/pkg/init/dns/bpf.h"
#include "platform/ebpf/kernel_testing.h"
#include "platform/kernel/cgroup_testing.h"

namespace {

namespace pe = norvak::platform::ebpf;
namespace kt = norvak::platform::kernel::testing;

// A listener that drains one connection after the other until it is shut down.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr = a;
    thread_ = std::thread([this] {
      static char buf[1 << 16];
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  sockaddr_in addr{};

 private:
  int fd_;
  std::thread thread_;
};

struct World {
  kt::TestCgroup cg{"allowlist-bench"};
  pe::testing::TestBPFFS fs;
  pe::testing::TestNetns ns;
  std::unique_ptr<norvak::platform::kernel::Kernel> kernel;
  std::string filtered, unfiltered, error;
  std::unique_ptr<pe::Map> allowed;
  std::unique_ptr<Sink> sink;

  World() {
    if (::geteuid() != 0 || cg.Path().empty() || fs.Path().empty() || !ns.ok()) {
      error = "needs root, a cgroup v2 mount and a BPF file system";
      return;
    }
    kernel = norvak::platform::kernel::NewLocal(norvak::platform::kernel::RealSyscalls(), {cg.Path()});
    if (auto err = norvak::osmason::init::dns::LoadBPF(pe::Libbpf(), *kernel, {fs.Path(), cg.Path(), "/proc/version"})) {
      error = err.Message();
      return;
    }
    filtered = cg.Path() + "/restricted";
    unfiltered = cg.Child("unfiltered");
    auto m = pe::Libbpf().LoadPinnedMap(fs.Path() + "/allowed_map");
    if (!m.ok()) {
      error = m.error().Message();
      return;
    }
    allowed = std::move(*m);
    uint8_t lo[4] = {127, 0, 0, 1};
    allowed->Update(lo, lo).IgnoreError();
    sink = std::make_unique<Sink>();
  }
  ~World() {
    sink.reset();
    std::ofstream(kt::Cgroup2Mount() + "/cgroup.procs") << ::getpid();
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// Sockets take the cgroup of the process that opens them.
bool enter(benchmark::State& state, bool filter) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return false;
  }
  std::ofstream(filter ? w.filtered + "/cgroup.procs" : w.unfiltered + "/cgroup.procs") << ::getpid();
  return true;
}

void BM_ConnectionRate(benchmark::State& state) {
  if (!enter(state, state.range(0))) return;
  sockaddr_in to = world().sink->addr;
  for (auto _ : state) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) state.SkipWithError("connect failed");
    ::close(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "filtered" : "unfiltered");
}

void BM_TCPThroughput(benchmark::State& state) {
  if (!enter(state, state.range(0))) return;
  sockaddr_in to = world().sink->addr;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  static char buf[1 << 16];
  const size_t per = 16 << 20;
  for (auto _ : state) {
    for (size_t sent = 0; sent < per;) {
      ssize_t n = ::write(s, buf, sizeof buf);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      sent += n;
    }
  }
  ::close(s);
  state.SetBytesProcessed(state.iterations() * per);
  state.SetLabel(state.range(0) ? "filtered" : "unfiltered");
}

// 10,000 distinct addresses written into the allow map, as answers of a busy registry.
void BM_AllowMapWrites10k(benchmark::State& state) {
  if (!enter(state, false)) return;
  auto& m = *world().allowed;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 10000; ++i) {
      uint8_t ip[4] = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      if (m.Update(ip, ip)) state.SkipWithError("update failed");
    }
  }
}

BENCHMARK(BM_ConnectionRate)->Arg(0)->Arg(1)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime();
BENCHMARK(BM_TCPThroughput)->Arg(0)->Arg(1)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime();
BENCHMARK(BM_AllowMapWrites10k)->Apply(norvak::bench::MinMedianMax<5>)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &world();
  return 0;
}
