#include "osmason/pkg/init/vmstats/vmstats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/env_testing.h"

namespace norvak::osmason::init::vmstats {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

class VMStatsTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  Sources sources() {
    Sources s;
    s.cgroupRoot = dir_.path() + "/cgroup";
    s.meminfo = dir_.path() + "/meminfo";
    s.dataDir = dir_.path();
    s.now = [this] { return clock_; };
    s.firstSampleSpan = std::chrono::milliseconds(1);
    return s;
  }
  platform::testing::TempDir dir_;
  steady::time_point clock_ = steady::time_point(std::chrono::seconds(1000));
};

// The layouts of cgroups a VM's kernel may show: v1 with cpu and cpuacct apart or together,
// and v2 alone; with and without a memory limit.
TEST_F(VMStatsTest, MemoryAndCPUsComeFromTheVMsCgroupsInEachLayout) {
  struct tc {
    std::string name;
    std::map<std::string, std::string> files;
    int64_t memBytes, memAvailable, numCpu;
  };
  const std::string meminfo = "MemTotal:        8000000 kB\nMemFree: 1 kB\n";
  for (const tc& c : std::vector<tc>{
           {"v1 apart, limited",
            {{"cgroup/cpuacct/cpuacct.usage", "5\n"},
             {"cgroup/cpuset/cpuset.cpus", "0-3,6\n"},
             {"cgroup/memory/memory.usage_in_bytes", "3000000000\n"},
             {"cgroup/memory/memory.limit_in_bytes", "4000000000\n"},
             {"cgroup/memory/memory.stat", "cache 9\ntotal_inactive_file 1000000000\n"}},
            4000000000, 2000000000, 5},
           {"v1 together, no limit",
            {{"cgroup/cpu,cpuacct/cpuacct.usage", "5\n"},
             {"cgroup/cpuset/cpuset.cpus", "2\n"},
             {"cgroup/memory/memory.usage_in_bytes", "1024000000\n"},
             {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
            8192000000, 7168000000, 1},
           {"v2",
            {{"cgroup/cpu.stat", "usage_usec 7\nuser_usec 3\n"},
             {"cgroup/cpuset.cpus.effective", "0-1\n"},
             {"cgroup/memory.current", "500\n"},
             {"cgroup/memory.max", "max\n"},
             {"cgroup/memory.stat", "inactive_file 100\n"}},
            8192000000, 8192000000 - 400, 2},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() + "/cgroup");
    write("meminfo", meminfo);
    for (const auto& [rel, text] : c.files) write(rel, text);
    Reader r(sources());
    auto a = r.RamCpu(base::Context::Background());
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->memBytes, c.memBytes);
    EXPECT_EQ(a->memAvailableBytes, c.memAvailable);
    EXPECT_EQ(a->numCpu, c.numCpu);
  }
}

TEST_F(VMStatsTest, CPUUseIsTheShareOfTheVMsCPUsBusySinceTheLastAnswer) {
  write("meminfo", "MemTotal: 1000 kB\n");
  write("cgroup/memory/memory.usage_in_bytes", "10\n");
  write("cgroup/cpuset/cpuset.cpus", "0-1\n");
  write("cgroup/cpuacct/cpuacct.usage", "0\n");
  Reader r(sources());
  ASSERT_TRUE(r.RamCpu(base::Context::Background()).ok());
  // Two CPUs over 5 s hold 10 s of CPU time: 2.5 s of it busy is a quarter.
  clock_ += std::chrono::seconds(5);
  write("cgroup/cpuacct/cpuacct.usage", "2500000000\n");
  auto a = r.RamCpu(base::Context::Background());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_DOUBLE_EQ(a->cpuPercentage, 25.0);
  // A counter that went back (a reset cgroup) is no negative use.
  clock_ += std::chrono::seconds(5);
  write("cgroup/cpuacct/cpuacct.usage", "100\n");
  a = r.RamCpu(base::Context::Background());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->cpuPercentage, 0.0);
}

TEST_F(VMStatsTest, WithoutCgroupsTheAnswerIsAnErrorNotZeros) {
  write("meminfo", "MemTotal: 1000 kB\n");
  Reader r(sources());
  auto a = r.RamCpu(base::Context::Background());
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().Message().find("no memory cgroup"), std::string::npos);
}

TEST_F(VMStatsTest, DiskUseIsTheDataDisksFileSystem) {
  Reader r(sources());
  auto d = r.Disk();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE(d->totalBytes && d->availableBytes && d->usedBytes);
  EXPECT_GT(*d->totalBytes, 0);
  EXPECT_LE(*d->availableBytes + *d->usedBytes, *d->totalBytes);
  Sources gone = sources();
  gone.dataDir = dir_.path() + "/missing";
  EXPECT_FALSE(Reader(gone).Disk().ok());
}

}  // namespace
}  // namespace norvak::osmason::init::vmstats
