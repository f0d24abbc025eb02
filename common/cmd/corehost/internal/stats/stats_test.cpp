// The statistics publisher against the VM's own statistics service (its reader over a cgroup
// folder of the test's), served on the host pipe norvakStats, with "/stats" streamed by a
// backend client as a user's interface streams it.
#include "common/cmd/corehost/internal/stats/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "osmason/pkg/init/vmstats/vmstats.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::stats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace vm = osmason::init::vmstats;

constexpr const char* kStatsPipe = "\\\\.\\pipe\\norvakStats";
constexpr const char* kAPIPipe = "\\\\.\\pipe\\statsTestBackend";

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("NORVAK_PIPE_DIR", dir_.path());
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    write("stat", "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 1 2 3 4 5 6 7 8 9 10\n");
    write("meminfo", "MemTotal: 4000 kB\nMemFree: 1000 kB\n");
    vm::Sources s;
    s.procStat = dir_.path() + "/stat";
    s.meminfo = dir_.path() + "/meminfo";
    s.cpuset = dir_.path() + "/none";
    s.statsDir = dir_.path();
    s.sampleSpan = 1ms;
    reader_ = std::make_shared<vm::Reader>(s);
    serveVM();
    dispatcher_ = events::NewDispatcher();
  }
  void TearDown() override {
    tasks_.Stop();
    if (stats_) stats_.reset();
    paths::testing::Reset();
  }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // The VM's service, counting what it is asked; `failing` makes it answer 500.
  void serveVM() {
    vmServer_ = ipc::NewServer("stats", "test");
    vmServer_->GET("/vm/ram-cpu-usage", [this](ipc::Session& s) -> base::Error {
      ramCpuCalls_++;
      if (hold_.load()) {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return !hold_.load(); });
      }
      if (failing_.load()) return base::Error::New("VM paused");
      auto a = reader_->RamCpu(s.RequestContext());
      if (!a.ok()) return a.error();
      return s.JsonResponse(*a);
    });
    vmServer_->GET("/vm/disk-usage", [this](ipc::Session& s) -> base::Error {
      diskCalls_++;
      if (failing_.load()) return base::Error::New("VM paused");
      auto a = reader_->Disk();
      if (!a.ok()) return a.error();
      return s.JsonResponse(*a);
    });
    auto ln = platform::ListenPipe(kStatsPipe);
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    vmListener_ = std::move(*ln);
    tasks_.Go("vm stats", [this](const base::Context& ctx) { vmServer_->Run(ctx, *vmListener_).IgnoreError(); });
  }

  void start(Periods p) {
    stats_ = New(*dispatcher_, NewClient(), p);
    apiServer_ = ipc::NewServer("backend", "test");
    Handler h(stats_);
    apiServer_->RegisterRoutes(h.Routes());
    auto ln = platform::ListenPipe(kAPIPipe);
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    apiListener_ = std::move(*ln);
    tasks_.Go("backend", [this](const base::Context& ctx) { apiServer_->Run(ctx, *apiListener_).IgnoreError(); });
    tasks_.Go("fetcher", [this](const base::Context& ctx) {
      base::Channel<base::Error> finished(1);
      stats_->StartStatsFetcher(ctx, [&finished](base::Error err) { (void)finished.TrySend(err); });
      auto err = finished.Recv();
      ASSERT_TRUE(err.has_value());
      EXPECT_FALSE(*err);
    });
  }
  void running() {
    events::Event e;
    e.Norvak = "running";
    ASSERT_FALSE(dispatcher_->PushEvent(e));
  }

  // Streams "/stats" until `want` holds for a snapshot; fails after 20 s.
  StatsSnapshot streamUntil(const std::function<bool(const StatsSnapshot&)>& want, std::string* first = nullptr) {
    auto client = ipc::NewClient("stats test", kAPIPipe, "backend");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::ScopedCancel done(cancel);
    auto sub = client->SubscribeRawSSE(ctx, "/stats", 30s);
    for (;;) {
      auto data = sub.data->Recv(ctx);
      if (!data) {
        ADD_FAILURE() << "no snapshot as wanted within 20 s";
        return {};
      }
      if (first && first->empty()) *first = *data;
      StatsSnapshot s;
      if (auto err = base::json::Unmarshal(*data, s)) {
        ADD_FAILURE() << err.Message() << " in " << *data;
        return {};
      }
      if (want(s)) return s;
    }
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<vm::Reader> reader_;
  std::unique_ptr<ipc::Server> vmServer_, apiServer_;
  std::unique_ptr<netconn::SocketListener> vmListener_, apiListener_;
  std::shared_ptr<events::dispatcher> dispatcher_;
  std::shared_ptr<Stats> stats_;
  base::TaskGroup tasks_;
  std::atomic<int> ramCpuCalls_{0}, diskCalls_{0};
  std::atomic<bool> failing_{false}, hold_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

Periods fast() {
  Periods p;
  p.ramCpu = 10ms;
  p.disk = 10ms;
  return p;
}

TEST_F(StatsTest, TheVMIsAskedOnlyWhileSomebodyStreamsAndTheFirstSnapshotIsAllZero) {
  start(fast());
  // Two "running" events before the fetcher waits: neither blocks the dispatcher.
  running();
  running();
  // Forty periods without a subscriber.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ramCpuCalls_.load(), 0);
  EXPECT_EQ(diskCalls_.load(), 0);
  std::string first;
  StatsSnapshot s = streamUntil([](const StatsSnapshot& s) { return s.RamCpu.NumCpu == 2 && s.Disk.TotalBytes; }, &first);
  EXPECT_EQ(first,
            R"( {"disk":{"availableBytes":null,"totalBytes":null,"usedBytes":null},"ramCpu":{"cpuPercentage":0,"memAvailableBytes":0,"memBytes":0,"numCpu":0}})"
            "\n");
  EXPECT_EQ(s.RamCpu.MemBytes, 3000 * 1024);
  EXPECT_EQ(s.RamCpu.MemAvailableBytes, 4000 * 1024);
  EXPECT_GT(ramCpuCalls_.load(), 0);
}

// Between its requests the fetcher holds no thread, with or without a subscriber; it asks again
// on its next tick.
TEST_F(StatsTest, BetweenItsRequestsTheFetcherHoldsNoThread) {
  Periods p;
  p.ramCpu = 200ms;
  p.disk = std::chrono::hours(1);
  start(p);
  running();
  auto holders = [] { return testmain::ThreadsNamed({"VM stats"}); };
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const int before = ramCpuCalls_.load();
    streamUntil([&](const StatsSnapshot& s) { return s.RamCpu.NumCpu == 2 && ramCpuCalls_.load() > before; });
    EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  }
}

TEST_F(StatsTest, NothingIsAskedBeforeTheEngineRunsOnce) {
  start(fast());
  std::string first;
  auto client = ipc::NewClient("stats test", kAPIPipe, "backend");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  base::ScopedCancel done(cancel);
  auto sub = client->SubscribeRawSSE(ctx, "/stats", 30s);
  ASSERT_TRUE(sub.data->Recv(ctx)) << "no first snapshot";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ramCpuCalls_.load(), 0);
  running();
  streamUntil([](const StatsSnapshot& s) { return s.RamCpu.NumCpu == 2; });
}

TEST_F(StatsTest, AFailedFetchPublishesZeroRAMAndCPUButKeepsTheLastDiskValues) {
  start(fast());
  running();
  StatsSnapshot good = streamUntil([](const StatsSnapshot& s) { return s.RamCpu.NumCpu == 2 && s.Disk.TotalBytes; });
  failing_ = true;
  StatsSnapshot failed = streamUntil([](const StatsSnapshot& s) { return s.RamCpu.NumCpu == 0; });
  EXPECT_EQ(failed.RamCpu, RamCpu{});
  EXPECT_EQ(failed.Disk.TotalBytes, good.Disk.TotalBytes);
}

// A request that outlives its time-out publishes zeros; the next one waits for as long as the
// VM takes (a paused VM answers once it is back), and after an answer the time-out holds again.
TEST_F(StatsTest, AfterATimedOutRequestTheNextWaitsWithoutATimeOut) {
  Periods p = fast();
  p.ramCpuTimeout = 100ms;
  // Only RAM and CPU results publish here, so each zero snapshot is the first or a failure.
  p.disk = std::chrono::hours(1);
  start(p);
  running();
  hold_ = true;
  // The subscriber stays until the held request's answer arrives, counting the zeros it sees:
  // the first snapshot, then one per failed request.
  std::atomic<int> zeros{0};
  std::thread stream([this, &zeros] {
    streamUntil([&](const StatsSnapshot& s) {
      if (s.RamCpu == RamCpu{}) zeros++;
      return s.RamCpu.NumCpu == 2;
    });
  });
  EXPECT_TRUE(testmain::WaitUntil([&] { return zeros.load() >= 2; })) << "the held request did not time out";
  // Five time-outs long: a request that still had one would have failed again by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(zeros.load(), 2) << "the request after the time-out was given up too";
  {
    std::lock_guard l(m_);
    hold_ = false;
  }
  cv_.notify_all();
  stream.join();
}

}  // namespace
}  // namespace norvak::corehost::stats
