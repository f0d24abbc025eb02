#include "osmason/pkg/init/vmstats/vmstats.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

#include "base/json_any.h"
#include "base/process.h"
#include "base/task.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::vmstats {
namespace {

namespace fs = std::filesystem;

// An aggregate line and n processor lines, every counter of the aggregate given.
std::string procStat(const std::string& aggregate, int n) {
  // Each processor line below carries ten counters, the fewest with which parseProcStat counts it
  // as a processor.
  std::string out = "cpu  " + aggregate + "\n";
  for (int i = 0; i < n; ++i) out += "cpu" + std::to_string(i) + " 1 2 3 4 5 6 7 8 9 10\n";
  return out + "intr 1 2 3\nctxt 5\nbtime 1700000000\nprocesses 7\n";
}

// A reader's result against a case: the error it names, or else its value as check finds it.
template <typename T, typename Check>
void expectCase(const base::Result<T>& got, const std::string& err, Check check) {
  // An empty err stands for a case that must succeed. The ASSERTs leave only this helper, so the
  // caller's loop still goes on to its next case.
  if (!err.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), err);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  check(*got);
}

// The first case works out as 2000000 * 1024 = 2048000000 in total and 1500000 * 1024 = 1536000000
// used. The order of the lines doesn't matter, and a unit other than kB counts as a missing line.
// Of the two range errors, the first arises in reading the number and the second in multiplying it
// by 1024.
TEST(VMStatsReaders, MemInfo) {
  struct Case {
    std::string text;
    int64_t total, used;
    std::string err;
  } cases[] = {
      // kB are KiB; buffers and page cache count as used.
      {"MemTotal:        2000000 kB\nMemFree:          500000 kB\nCached: 400000 kB\n", 2048000000, 1536000000, ""},
      {"MemFree: 1 kB\nMemTotal: 3 kB\n", 3072, 2048, ""},
      {"MemFree: 1 kB\n", 0, 0, "invalid regex match"},
      {"MemTotal: 3 kB\nMemAvailable: 2 kB\n", 0, 0, "invalid regex matches"},
      {"MemTotal: 3 MB\nMemFree: 1 kB\n", 0, 0, "invalid regex match"},
      {"MemTotal: 99999999999999999999 kB\nMemFree: 1 kB\n", 0, 0,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"MemTotal: 9999999999999999 kB\nMemFree: 1 kB\n", 0, 0,
       "strconv.Atoi: parsing \"9999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectCase(parseProcMemInfo(c.text), c.err, [&](const memInfo& m) {
      EXPECT_EQ(m.totalBytes, c.total);
      EXPECT_EQ(m.usedBytes, c.used);
    });
  }
}

// An eleventh counter is ignored, while a missing or repeated aggregate line is an error. In the
// last case each counter fits an int64_t by itself, and it is adding 2 to the largest value that
// fails.
TEST(VMStatsReaders, ProcStat) {
  struct Case {
    std::string text;
    int64_t numCPU, idle, total;
    std::string err;
  } cases[] = {
      // The guest counters (the last two) are left out of the total.
      {procStat("1 2 3 4 5 6 7 8 9 10", 3), 3, 9, 36, ""},
      {procStat("1 2 3 4 5 6 7 8 9 10 11", 1), 1, 9, 36, ""},
      // Processor lines with fewer than ten counters are no processors.
      {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7\n", 0, 0, 0, "invalid regex matches"},
      {"cpu0 1 2 3 4 5 6 7 8 9 10\n", 0, 0, 0, "invalid regex matches"},
      {procStat("1 2 3 4 5 6 7 8 9 10", 1) + "cpu 1 2 3 4 5 6 7 8 9 10\n", 0, 0, 0, "invalid regex matches"},
      {procStat("1 2 3 99999999999999999999 5 6 7 8 9 10", 1), 0, 0, 0,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {procStat("9223372036854775807 2 3 4 5 6 7 8 9 10", 1), 0, 0, 0, "counter out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectCase(parseProcStat(c.text), c.err, [&](const procStats& s) {
      EXPECT_EQ(s.numCPU, c.numCPU);
      EXPECT_EQ(s.idle, c.idle);
      EXPECT_EQ(s.total, c.total);
    });
  }
}

// In the last cpuset the leading minus is itself a separator, so the text falls into three parts
// and is refused before any arithmetic.
TEST(VMStatsReaders, CPUSetAndBusyShare) {
  struct Case {
    std::string text;
    int64_t n;
    std::string err;
  } cases[] = {
      {"0-3\n", 4, ""},
      {" 2-2 ", 1, ""},
      {"2", 0, "parsing cpuset: 2"},
      {"0-3,6", 0, "parsing cpuset: 0-3,6: strconv.Atoi: parsing \"3,6\": invalid syntax"},
      {"a-3", 0, "parsing cpuset: a-3: strconv.Atoi: parsing \"a\": invalid syntax"},
      {"1-2-3", 0, "parsing cpuset: 1-2-3"},
      {"-9223372036854775807-9223372036854775807", 0, "parsing cpuset: -9223372036854775807-9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectCase(parseCPUSet(c.text), c.err, [&](int64_t n) { EXPECT_EQ(n, c.n); });
  }
  // 100 ticks pass up to the second sample, 75 of them idle, which leaves a quarter busy.
  const procStats before{4, 100, 1000};
  EXPECT_DOUBLE_EQ(cpuUsedPercentage(before, {4, 175, 1100}, 4), 25.0);
  // Half the processors usable: the four busy ones count against two.
  EXPECT_DOUBLE_EQ(cpuUsedPercentage(before, {4, 175, 1100}, 2), 50.0);
  EXPECT_EQ(cpuUsedPercentage(before, before, 4), 0.0) << "counters that did not move";
  // The counters move here, yet a first sample without processors still gives 0.
  EXPECT_EQ(cpuUsedPercentage({0, 100, 1000}, {0, 175, 1100}, 4), 0.0);
}

// Serves from files in a temporary folder. A test writes what it needs, calls serve once and then
// get as often as it likes.
class VMStatsService : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    // Opening the stream truncates the file, so a second write replaces the first text.
    std::ofstream(p) << text;
  }
  Sources sources() {
    Sources s;
    s.procStat = dir_.path() + "/stat";
    s.meminfo = dir_.path() + "/meminfo";
    s.cpuset = dir_.path() + "/cpuset.cpus";
    s.statsDir = dir_.path() + "/stats";
    // Replaces the default of one second, which each processor request would otherwise wait.
    // usableCPUs stays 0, so the Reader counts the processors itself.
    s.sampleSpan = std::chrono::milliseconds(1);
    return s;
  }
  void serve(Sources s) {
    socket_ = dir_.path() + "/stats.sock";
    // The socket is set up before the task starts, so a get right after serve finds its path.
    auto l = platform::ListenUnix(socket_, 0600, nullptr);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    // The sources are captured by value because the task goes on after serve has returned. The
    // listener is reached through the fixture, which must therefore outlive the task.
    tasks_.Go("stats", [this, s](const base::Context& ctx) { vmstats::Run(ctx, *listener_, s).IgnoreError(); });
  }
  // status and body of curl's GET.
  std::pair<int, std::string> get(const std::string& route) {
    // The format given to -w puts a newline and the status after the body. Cutting at the last
    // newline thus works even for a body that ends in one. Without -f, curl treats a 500 as a
    // completed transfer, so error answers can be read too.
    base::Command c("curl", {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--unix-socket", socket_, "http://stats" + route});
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << out;
    const auto nl = out.rfind('\n');
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  // Stops the server while the listener and the folder it uses still exist.
  void TearDown() override { tasks_.Stop(); }

  platform::testing::TempDir dir_;
  std::string socket_;
  std::unique_ptr<netconn::SocketListener> listener_;
  // Declared last and so destroyed first, ahead of the listener that its task uses.
  base::TaskGroup tasks_;
};

// The answer through the socket from fixed kernel files: total and used memory in bytes, the
// count from the engine's cpuset where it holds one range, and a request that fails only
// while a file is unreadable.
TEST_F(VMStatsService, RamCpuThroughTheSocket) {
  write("meminfo", "MemTotal: 2000000 kB\nMemFree: 500000 kB\n");
  // The file doesn't change between the two samples, so the totals are equal and the percentage
  // expected below is exactly 0.
  write("stat", procStat("1 2 3 4 5 6 7 8 9 10", 3));
  fs::create_directories(dir_.path() + "/stats");
  serve(sources());
  auto [status, body] = get("/vm/ram-cpu-usage");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(base::json::Any::parse(body),
            base::json::Any::parse(
                R"({"cpuPercentage":0,"memAvailableBytes":2048000000,"memBytes":1536000000,"numCpu":3})"));
  // Only "0-1" is a single range and gives 2. The other two are refused by parseCPUSet, which
  // leaves the 3 processors of the stat file.
  for (const char* set : {"0-1", "0-3,6", "2"}) {
    write("cpuset.cpus", set);
    auto [s, b] = get("/vm/ram-cpu-usage");
    EXPECT_EQ(base::json::Any::parse(b)["numCpu"], std::string(set) == "0-1" ? 2 : 3) << set;
  }
  fs::remove(dir_.path() + "/meminfo");
  auto [gone, message] = get("/vm/ram-cpu-usage");
  EXPECT_EQ(gone, 500);
  EXPECT_NE(message.find("reading /proc/meminfo: "), std::string::npos) << message;
  // The memory file is valid again, so the failure must come from the stat file, which now has an
  // aggregate line but no processor lines. The body keeps its own final newline, as get cuts off
  // only the one curl added.
  write("meminfo", "MemTotal: 1 kB\nMemFree: 1 kB\n");
  write("stat", "cpu  1 2 3 4 5 6 7 8 9 10\n");
  EXPECT_EQ(get("/vm/ram-cpu-usage"), (std::pair<int, std::string>{500, "{\"message\":\"invalid regex matches\"}\n"}));
}

// This machine's own kernel files and data disk, read as the VM reads its own.
TEST_F(VMStatsService, TheKernelsFilesAndStatfs) {
  Sources s;
  s.statsDir = dir_.path();
  // This file doesn't exist, so numCpu comes from /proc/stat and can be compared with the online
  // processors. The default sample span applies, so the request takes at least a second.
  s.cpuset = dir_.path() + "/none";
  serve(s);
  auto [status, body] = get("/vm/ram-cpu-usage");
  ASSERT_EQ(status, 200) << body;
  auto a = base::json::Any::parse(body);
  EXPECT_GE(a["cpuPercentage"].get<double>(), 0.0);
  EXPECT_LE(a["cpuPercentage"].get<double>(), 100.0);
  EXPECT_EQ(a["numCpu"].get<int64_t>(), ::sysconf(_SC_NPROCESSORS_ONLN)) << body;
  const int64_t total = a["memAvailableBytes"].get<int64_t>();
  EXPECT_EQ(total, static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE)) << body;
  EXPECT_GT(a["memBytes"].get<int64_t>(), 0);
  EXPECT_LT(a["memBytes"].get<int64_t>(), total);

  auto [ds, disk] = get("/vm/disk-usage");
  ASSERT_EQ(ds, 200) << disk;
  auto d = base::json::Any::parse(disk);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(d["totalBytes"].get<int64_t>(), static_cast<int64_t>(st.f_blocks * st.f_frsize));
  // Only the total is compared exactly: free space may change between the two calls, and reserved
  // blocks count as neither available nor used.
  EXPECT_LE(d["availableBytes"].get<int64_t>() + d["usedBytes"].get<int64_t>(), d["totalBytes"].get<int64_t>());
}

TEST_F(VMStatsService, DiskUseFailsWithoutTheFolder) {
  // The stats folder is deliberately not created, so statvfs fails and its path shows up in the
  // message.
  serve(sources());
  auto [status, body] = get("/vm/disk-usage");
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find("statfs " + dir_.path() + "/stats"), std::string::npos) << body;
}

// Every request is counted and timed under its route, failed ones too: the desktop's polls
// leave no log line, so the telemetry is what shows them.
TEST_F(VMStatsService, EveryRequestIsCountedUnderItsRoute) {
  telemetry::testing::LoopbackTelemetry t;
  fs::create_directories(dir_.path() + "/stats");
  serve(sources());
  EXPECT_EQ(get("/vm/disk-usage").first, 200);
  EXPECT_EQ(get("/vm/disk-usage").first, 200);
  EXPECT_EQ(get("/vm/ram-cpu-usage").first, 500);  // no kernel files in the fixture
  t.Flush();
  // Waits for a report with two points, one for each route, since a report with a single point
  // would miss one of them.
  auto counter = t.receiver().WaitMetric("norvak_desktop_request", [](const telemetry::otlptest::ReceivedMetric& m) {
    return m.points.size() == 2;
  });
  ASSERT_TRUE(counter) << "no request counter for both routes";
  std::map<std::string, double> counts;
  for (const auto& p : counter->points) {
    auto a = p.attributes;
    EXPECT_EQ(a["method"], "GET");
    // Keyed by path, so the failed processor request must show up with a count of 1 beside the two
    // disk requests.
    counts[a["path"]] = p.value;
  }
  EXPECT_EQ(counts, (std::map<std::string, double>{{"/vm/disk-usage", 2}, {"/vm/ram-cpu-usage", 1}}));
}

}  // namespace
}  // namespace norvak::osmason::init::vmstats
