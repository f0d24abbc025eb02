// A secret read through the secrets file system (open, read, close, each checked against the
// reading process's container, among 1, 10 or 100 running containers) beside the same read of a
// plain file of the same size on the folder the mount lives in. The engine answers from memory:
// the figure is the file system's and the check's own, without the engine's round trips.
//
// Then the same among real containers of a real engine service: `cat` of the secret in a
// container whose label asks for it, beside `cat` of a copy on the container's tmpfs, and beside
// the engine's own list and inspect of those containers, the round trips one check cannot do
// without (the floor: the goal is at most twice the floor for each check a read costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "bench/bench_stats.h"
#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"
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
      sleeper->Wait().IgnoreError();
    }
    if (fs) fs->Unmount().IgnoreError();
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

// Counts the checks the file system asks for, to say how many one read costs.
class countingChecker : public jfs::fuse::PidAccessChecker {
 public:
  explicit countingChecker(std::shared_ptr<jfs::fuse::PidAccessChecker> inner) : inner_(std::move(inner)) {}
  norvak::base::Result<bool> HasAccess(const norvak::base::Context& ctx, int64_t pid, const std::string& name) override {
    checks++;
    return inner_->HasAccess(ctx, pid, name);
  }
  std::atomic<int64_t> checks{0};

 private:
  std::shared_ptr<jfs::fuse::PidAccessChecker> inner_;
};

// The reader: a container's shell that, for each "<count> <path>" line on /ctl/go, cats the
// path that many times and answers the number of failed cats on /ctl/done.
constexpr const char* kReader =
    "cat /run/secrets/token > /tmp/plain || exit 1; "
    "while read n p < /ctl/go; do f=0; i=0; "
    "while [ $i -lt $n ]; do cat \"$p\" > /dev/null || f=$((f+1)); i=$((i+1)); done; "
    "echo $f > /ctl/done; done";

struct EngineSetup {
  std::string dir, mnt, ctl, image;
  std::unique_ptr<norvak::engineclient::enginetest::Engine> engine;
  std::shared_ptr<jfs::fuse::JFS> fs;
  std::shared_ptr<countingChecker> checker;
  std::shared_ptr<jfs::fuse::norvakApi> api;
  int containers = 0;

  EngineSetup() {
    char tmpl[] = "/var/tmp/norvak-jfs-engine-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    mnt = dir + "/jfs";
    ctl = dir + "/ctl";
    ::mkdir(mnt.c_str(), 0700);
    ::mkdir(ctl.c_str(), 0700);
    if (::mkfifo((ctl + "/go").c_str(), 0600) != 0 || ::mkfifo((ctl + "/done").c_str(), 0600) != 0) std::abort();
    auto started = norvak::engineclient::enginetest::Engine::Start();
    if (!started.ok()) Setup::die("engine", started.error().Message());
    engine = std::move(*started);
    auto imported = engine->ImportBusybox();
    if (!imported.ok()) Setup::die("image", imported.error().Message());
    image = "localhost/busybox:latest";
    auto client = norvak::engineclient::client::NewClientWithOpts({norvak::engineclient::client::WithHost(engine->Host())});
    if (!client.ok()) Setup::die("client", client.error().Message());
    api = jfs::fuse::NewNorvakApi(*client);
    auto store = jfs::db::NewDB(dir + "/store.db");
    if (!store.ok()) Setup::die("store", store.error().Message());
    auto manager = std::make_shared<jfs::manager::Manager>(*store);
    // An image made locally has no repository digest, hence no names: only "*" admits it.
    if (auto err = manager->SetPolicy({{"*"}, "all"})) Setup::die("policy", err.Message());
    checker = std::make_shared<countingChecker>(std::make_shared<jfs::fuse::PidContainerAccessChecker>(api, manager));
    auto mounted = jfs::fuse::NewJFS(checker, mnt);
    if (!mounted.ok()) Setup::die("mount", mounted.error().Message());
    fs = *mounted;
    if (auto err = fs->CreateJFile(norvak::base::Context::Background(), "token", kValue)) Setup::die("file", err.Message());
    if (auto err = manager->SetSecret({"token", {"all"}, kValue})) Setup::die("secret", err.Message());
    run({"run", "-d", "--name", "reader", "--label", "x-secret:token=/run/secrets/token", "-v",
         mnt + "/token:/run/secrets/token:ro", "-v", ctl + ":/ctl", "--tmpfs", "/tmp", image, "sh", "-c", kReader});
    containers = 1;
  }
  ~EngineSetup() {
    engine.reset();  // its containers first: nothing holds the mount then
    if (fs) fs->Unmount().IgnoreError();
    ::umount2(mnt.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void run(std::vector<std::string> args) {
    auto out = engine->Run(args);
    if (!out.ok()) Setup::die("engine command", out.error().Message());
  }
  // Running containers that ask for the secret, the reader among them.
  void grow(int to) {
    for (; containers < to; containers++) {
      run({"run", "-d", "--label", "x-secret:token=/run/secrets/token", image, "sleep", "100000"});
    }
  }
  // One batch of cats in the reader; false when any failed or the reader is gone.
  bool cats(int count, const std::string& path) {
    int done = ::open((ctl + "/done").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int go = -1;
    // The reader opens its end between batches; until then the open finds no reader.
    while ((go = ::open((ctl + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < give_up) {
      ::usleep(20);
    }
    bool ok = false;
    if (go >= 0) {
      const std::string line = std::to_string(count) + " " + path + "\n";
      ok = ::write(go, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(go);
    }
    std::string answer;
    while (ok && std::chrono::steady_clock::now() < give_up + std::chrono::minutes(5)) {
      pollfd p{done, POLLIN, 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
      char buf[32];
      ssize_t n = ::read(done, buf, sizeof buf);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        if (answer.find('\n') != std::string::npos) break;
      } else if (n == 0 && (p.revents & POLLHUP)) {
        // A writer came and went before ours: open again, which the reader's answer waits for.
        ::close(done);
        done = ::open((ctl + "/done").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
    }
    ::close(done);
    if (ok && answer == "0\n") return true;
    std::fprintf(stderr, "cats of %s: go %s, answer \"%s\"\n", path.c_str(), go >= 0 ? "sent" : "not sent", answer.c_str());
    return false;
  }
};

EngineSetup* theEngineSetup = nullptr;

EngineSetup& engineSetup() {
  if (theEngineSetup == nullptr) theEngineSetup = new EngineSetup();
  return *theEngineSetup;
}

bool engineMissing(benchmark::State& state) {
  if (norvak::engineclient::enginetest::Available()) return false;
  state.SkipWithError("the engine is not installed");
  return true;
}

int batchFor(int containers) { return containers >= 100 ? 2 : 10; }

void catBench(benchmark::State& state, const std::string& path) {
  if (engineMissing(state)) return;
  EngineSetup& s = engineSetup();
  const int containers = static_cast<int>(state.range(0));
  s.grow(containers);
  const int batch = batchFor(containers);
  const int64_t checks = s.checker->checks.load();
  for (auto _ : state) {
    if (!s.cats(batch, path)) return state.SkipWithError("a cat failed in the reader");
  }
  state.counters["per_cat"] =
      benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["checks_per_cat"] =
      static_cast<double>(s.checker->checks.load() - checks) / static_cast<double>(state.iterations() * batch);
}
void BM_CatSecretAmongEngineContainers(benchmark::State& state) { catBench(state, "/run/secrets/token"); }
void BM_CatTmpfsAmongEngineContainers(benchmark::State& state) { catBench(state, "/tmp/plain"); }

// The engine's round trips of a check among these containers: the listing, then each
// container's and its image's inspection. The figure inspects them all; to_reader_ms is the part
// a check of the reader's cat needs, which stops at the reader.
void BM_EngineListAndInspect(benchmark::State& state) {
  if (engineMissing(state)) return;
  EngineSetup& s = engineSetup();
  s.grow(static_cast<int>(state.range(0)));
  const auto ctx = norvak::base::Context::Background();
  auto reader = s.engine->Run({"inspect", "--format", "{{.Id}}", "reader"});
  const std::string id(norvak::base::TrimSpace(reader.ok() ? *reader : ""));
  size_t readerAt = 0;
  std::chrono::steady_clock::duration toReader{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto all = s.api->list(ctx);
    if (!all.ok()) return state.SkipWithError("list failed");
    for (size_t i = 0; i < all->size(); i++) {
      auto info = s.api->inspect(ctx, (*all)[i].ContainerID);
      if (!info.ok()) return state.SkipWithError("inspect failed");
      if (info->Pid == 0) return state.SkipWithError("a container is not running");
      if ((*all)[i].ContainerID == id) {
        readerAt = i + 1;
        toReader += std::chrono::steady_clock::now() - start;
      }
    }
  }
  // Where the check meets the reader in the engine's order: 1 is first.
  state.counters["reader_at"] = static_cast<double>(readerAt);
  state.counters["to_reader_ms"] =
      std::chrono::duration<double, std::milli>(toReader).count() / static_cast<double>(state.iterations());
}

// The containers only grow: each count's three figures run before the next count's.
void EngineFigures(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  norvak::bench::MinMedianMax<5>(b);
}
BENCHMARK(BM_CatSecretAmongEngineContainers)->Arg(1)->Apply(EngineFigures);
BENCHMARK(BM_CatTmpfsAmongEngineContainers)->Arg(1)->Apply(EngineFigures);
BENCHMARK(BM_EngineListAndInspect)->Arg(1)->Apply(EngineFigures);
BENCHMARK(BM_CatSecretAmongEngineContainers)->Arg(10)->Apply(EngineFigures);
BENCHMARK(BM_CatTmpfsAmongEngineContainers)->Arg(10)->Apply(EngineFigures);
BENCHMARK(BM_EngineListAndInspect)->Arg(10)->Apply(EngineFigures);
BENCHMARK(BM_CatSecretAmongEngineContainers)->Arg(100)->Apply(EngineFigures);
BENCHMARK(BM_CatTmpfsAmongEngineContainers)->Arg(100)->Apply(EngineFigures);
BENCHMARK(BM_EngineListAndInspect)->Arg(100)->Apply(EngineFigures);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "jfs_bench needs root and /dev/fuse\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  delete theEngineSetup;
  delete &setup();
  benchmark::Shutdown();
  return 0;
}
