// A secret read through the secrets file system (open, read, close, each checked against the
// reading process's container, among 1, 10 or 100 running containers) beside the same read of a
// plain file of the same size on the folder the mount lives in. The engine answers from memory:
// the figure is the file system's and the check's own, without the engine's round trips.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/bench_stats.h"
#include "osmason/pkg/common/jfs/db/db.h"
#include "osmason/pkg/common/jfs/fuse/jfs.h"
#include "osmason/pkg/common/jfs/manager/manager.h"

namespace {

namespace jfs = norvak::osmason::common::jfs;

const std::string kValue(64, 's');

// Running containers that ask for the secret, the last one's main process this benchmark; the
// others' main process is a sleeping child, which the reader does not descend from.
class engine : public jfs::fuse::norvakApi {
 public:
  norvak::base::Result<std::vector<jfs::fuse::ContainerListInfo>> list(const norvak::base::Context&) override {
    std::vector<jfs::fuse::ContainerListInfo> out;
    for (int i = 0; i < containers.load(); i++) out.push_back({"c" + std::to_string(i), {{"token", "/run/secrets/token"}}});
    return out;
  }
  norvak::base::Result<jfs::fuse::ContainerInfo> inspect(const norvak::base::Context&, const std::string& id) override {
    const bool mine = id == "c" + std::to_string(containers.load() - 1);
    return jfs::fuse::ContainerInfo{mine ? ::getpid() : other.load(), id, {{"token", "/run/secrets/token"}},
                                    jfs::fuse::ImageNames{"busybox", "norvak.io/library/busybox@sha256:" + std::string(64, 'a')}};
  }
  std::atomic<int> containers{1};
  std::atomic<pid_t> other{0};
};

struct Setup {
  std::string dir, mnt, plain;
  std::shared_ptr<jfs::fuse::JFS> fs;
  std::shared_ptr<engine> api = std::make_shared<engine>();
  std::unique_ptr<norvak::base::Command> sleeper;

  Setup() {
    char tmpl[] = "/var/tmp/norvak-jfs-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    mnt = dir + "/jfs";
    plain = dir + "/plain";
    ::mkdir(mnt.c_str(), 0700);
    sleeper = std::make_unique<norvak::base::Command>("sleep", std::vector<std::string>{"3600"});
    if (auto err = sleeper->Start()) die("sleeper", err.Message());
    api->other = sleeper->Pid();
    FILE* f = std::fopen(plain.c_str(), "w");
    std::fwrite(kValue.data(), 1, kValue.size(), f);
    std::fclose(f);
    auto store = jfs::db::NewDB(dir + "/store.db");
    if (!store.ok()) die("store", store.error().Message());
    auto manager = std::make_shared<jfs::manager::Manager>(*store);
    if (auto err = manager->SetPolicy({{"busybox"}, "bb"})) die("policy", err.Message());
    auto mounted = jfs::fuse::NewJFS(
        std::make_shared<jfs::fuse::PidContainerAccessChecker>(api, manager), mnt);
    if (!mounted.ok()) die("mount", mounted.error().Message());
    fs = *mounted;
    if (auto err = fs->CreateJFile(norvak::base::Context::Background(), "token", kValue)) die("file", err.Message());
    if (auto err = manager->SetSecret({"token", {"bb"}, kValue})) die("secret", err.Message());
  }
  ~Setup() {
    if (sleeper) {
      ::kill(sleeper->Pid(), SIGKILL);
      (void)sleeper->Wait();
    }
    if (fs) (void)fs->Unmount();
    ::umount2(mnt.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  [[noreturn]] static void die(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::abort();
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void readWhole(benchmark::State& state, const std::string& path) {
  char buf[256];
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n != static_cast<ssize_t>(kValue.size())) {
      state.SkipWithError("short read");
      return;
    }
    benchmark::DoNotOptimize(buf);
  }
}

void BM_SecretThroughJfs(benchmark::State& state) {
  setup().api->containers = static_cast<int>(state.range(0));
  readWhole(state, setup().mnt + "/token");
}
void BM_PlainFile(benchmark::State& state) { readWhole(state, setup().plain); }

BENCHMARK(BM_SecretThroughJfs)->Arg(1)->Arg(10)->Arg(100)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime();
BENCHMARK(BM_PlainFile)->Apply(norvak::bench::MinMedianMax<5>)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "jfs_bench needs root and /dev/fuse\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  delete &setup();
  benchmark::Shutdown();
  return 0;
}
