// The local VM's launch: from VM::Launch to the first answer of the VM's init on its socket
// (the init of the tests, which listens as soon as it runs), beside a bare
// `unshare --fork true` of the same namespaces measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/bench_stats.h"
#include "platform/localvm/localvm.h"

extern char** environ;

namespace norvak::bench {
namespace {

constexpr const char* kSocket = "testinit.sock";

// One "ping" to the init: true once it answered.
bool ping(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::write(fd, "ping\n", 5) == 5) {
    char buf[64];
    answered = ::read(fd, buf, sizeof buf) > 4;
  }
  ::close(fd);
  return answered;
}

void Spread(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMillisecond);
  MinMedianMax(b);
}

void BM_LocalVMLaunchToReady(benchmark::State& state) {
  std::string dir = "/tmp/norvak-localvm-bench-" + std::to_string(getpid());
  platform::localvm::Config c;
  c.Name = "bench-" + std::to_string(getpid());
  c.StateDir = dir + "/state";
  c.SocketDir = dir + "/sockets";
  c.ProgramsDir = NORVAK_VM_PROGRAMS_DIR;
  c.InitPath = base::Sprintf("%s/bin/localvm_testinit", platform::localvm::kVMProgramsDir);
  c.InitArgs = {kSocket};
  c.KillWithLauncher = true;
  const std::string socket = c.SocketDir + "/" + kSocket;
  for (auto _ : state) {
    auto vm = platform::localvm::VM::Launch(c);
    if (!vm.ok()) return state.SkipWithError(vm.error().Message().c_str());
    // Polls every 50 µs, which bounds the error of the figure.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ping(socket)) {
      if (std::chrono::steady_clock::now() > give_up || (*vm)->Ended()) return state.SkipWithError("no answer");
      timespec pause{0, 50'000};
      ::nanosleep(&pause, nullptr);
    }
    state.PauseTiming();
    vm->reset();  // kill and clean up
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_LocalVMLaunchToReady)->Apply(Spread);

// The floor: new namespaces of the same kinds around a program that does nothing.
void BM_UnshareForkTrue(benchmark::State& state) {
  std::vector<const char*> args = {"unshare", "--mount", "--pid", "--net", "--uts", "--ipc", "--cgroup",
                                   "--fork", "--propagation", "private", "/bin/true", nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/unshare", nullptr, nullptr, const_cast<char**>(args.data()), environ) != 0) {
      return state.SkipWithError("cannot start unshare");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("unshare failed");
  }
}
BENCHMARK(BM_UnshareForkTrue)->Apply(Spread);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
