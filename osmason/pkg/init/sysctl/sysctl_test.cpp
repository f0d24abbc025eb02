// The kernel set-up: what is written on a VM of its own and on the local VM, which failures
// count, and the module loader's order and readiness.
#include "osmason/pkg/init/sysctl/sysctl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "osmason/pkg/init/kerneltest/kernel_testing.h"

namespace norvak::osmason::init::sysctl {
namespace {

namespace fs = std::filesystem;
using kerneltest::RecordingSyscalls;

// Leaving the range out under WSL 2 means the key is absent from the map, not present with an
// empty value, so Apply has nothing to write for it.
TEST(Sysctl, PortRangeOnlyOutsideWSL2) {
  EXPECT_EQ("55000\t65535", VitalKernelConfig(false).at("/proc/sys/net/ipv4/ip_local_port_range"));
  EXPECT_EQ(0u, VitalKernelConfig(true).count("/proc/sys/net/ipv4/ip_local_port_range"));
  EXPECT_EQ("net.ipv6.conf.all.forwarding", SysctlKey("/proc/sys/net/ipv6/conf/all/forwarding"));
  EXPECT_EQ("vm.page-cluster", SysctlKey("/proc/sys/vm/page-cluster"));
}

// Comparing whole maps catches a missing write, a wrong value and an extra write alike. The
// failing parameter is taken out of the expected map, and Apply must still report success.
TEST(Sysctl, MachineWritesEveryParameterExactly) {
  auto sys = std::make_shared<RecordingSyscalls>();
  auto k = platform::kernel::NewMachine(sys);
  // An ordinary parameter that fails is only logged.
  sys->failing["/proc/sys/vm/page-cluster"] = base::Error::New("read-only");
  ASSERT_FALSE(Apply(*k, false));
  auto want = VitalKernelConfig(false);
  for (const auto& [f, v] : OtherKernelConfig()) want[f] = v;
  want.erase("/proc/sys/vm/page-cluster");
  EXPECT_EQ(want, sys->files);
}

// pid_max is in the vital table, so its failure comes back from Apply with the file and value put
// before the kernel's own error.
TEST(Sysctl, VitalFailureEndsTheTask) {
  auto sys = std::make_shared<RecordingSyscalls>();
  auto k = platform::kernel::NewMachine(sys);
  sys->failing["/proc/sys/kernel/pid_max"] = base::Error::New("permission denied");
  auto err = Apply(*k, true);
  EXPECT_EQ("setting /proc/sys/kernel/pid_max to 99999: permission denied", err.Message());
}

// The same tables on the local kernel: three net parameters get through and the others are refused
// before they reach the recorded files. Apply must still succeed, since a refusal does not count
// as a failure, even for a vital parameter.
TEST(Sysctl, LocalVMWritesOnlyItsOwnNetworkParameters) {
  auto sys = std::make_shared<RecordingSyscalls>();
  auto k = platform::kernel::NewLocal(sys);
  ASSERT_FALSE(Apply(*k, false));
  std::map<std::string, std::string> want = {{"/proc/sys/net/ipv4/ip_forward", "1"},
                                             {"/proc/sys/net/ipv4/ip_local_port_range", "55000\t65535"},
                                             {"/proc/sys/net/ipv6/conf/all/forwarding", "1"}};
  EXPECT_EQ(want, sys->files);
}

// Points the loader's lookups at a temporary directory and replaces its program runner, so a test
// sets the scene by creating files and then reads what would have been run. The counters show how
// often each readiness event was signalled.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("modules-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "sys");
    env_.sysModule = (dir_ / "sys").string();
    env_.procReset = (dir_ / "reset").string();
    env_.devTun = (dir_ / "tun").string();
    env_.modulesDir = "/lib/modules";
    // Each run is recorded before the failure is decided, so a failing module still appears in
    // runs_. failing_ is compared with the first argument, which for insmod is the full module
    // path.
    env_.run = [this](const base::Context&, const std::string& p, const std::vector<std::string>& a) -> base::Error {
      runs_.push_back(p + " " + a.at(0));
      if (a.at(0) == failing_) return base::Error::New("exit status 1");
      return {};
    };
    events_ = {[this] { fakeowner_++; }, [this] { selfowner_++; }};
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  ModuleEnv env_;
  ModuleEvents events_;
  std::vector<std::string> runs_;
  std::string failing_;
  int fakeowner_ = 0, selfowner_ = 0;
};

// No tun device exists in the fixture's directory, so modprobe comes first; the modules then
// follow in the order of kModules, with one signal each for fakeowner and selfowner.
TEST_F(Modules, LoadsInOrderAndSignalsAfterEach) {
  auto machine = platform::kernel::NewMachine(std::make_shared<RecordingSyscalls>());
  auto r = LoadKernelModules(*machine, false, events_, env_);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.run);
  // LoadKernelModules only prepares the work; the programs run when the returned function is
  // called.
  ASSERT_FALSE(r.run(base::Context::Background()));
  std::vector<std::string> want = {"/sbin/modprobe tun",
                                   "/sbin/insmod /lib/modules/fakeowner.ko",
                                   "/sbin/insmod /lib/modules/grpcfuse.ko",
                                   "/sbin/insmod /lib/modules/rosetta.ko",
                                   "/sbin/insmod /lib/modules/selfowner.ko",
                                   "/sbin/insmod /lib/modules/shiftfs.ko"};
  EXPECT_EQ(want, runs_);
  EXPECT_EQ(1, fakeowner_);
  EXPECT_EQ(1, selfowner_);
}

TEST_F(Modules, AFailedModuleLeavesTheLaterOnesAndTheirReadiness) {
  std::ofstream(dir_ / "tun").put('x');  // the tun device is there: no modprobe
  failing_ = "/lib/modules/grpcfuse.ko";
  auto machine = platform::kernel::NewMachine(std::make_shared<RecordingSyscalls>());
  auto r = LoadKernelModules(*machine, false, events_, env_);
  ASSERT_TRUE(r.run);
  EXPECT_EQ("loading /lib/modules/grpcfuse.ko: exit status 1", r.run(base::Context::Background()).Message());
  // Two runs are fakeowner and the failing grpcfuse. rosetta, selfowner and shiftfs are not tried,
  // which is why selfowner's count stays at zero.
  EXPECT_EQ(2u, runs_.size());
  EXPECT_EQ("/sbin/insmod /lib/modules/fakeowner.ko", runs_.front());
  EXPECT_EQ(1, fakeowner_);
  EXPECT_EQ(0, selfowner_);
}

// Covers the ways the loader returns without a run function. Each must end without an error, and
// they differ only in which events have been signalled by then.
TEST_F(Modules, NothingToLoad) {
  auto machine = platform::kernel::NewMachine(std::make_shared<RecordingSyscalls>());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool wsl2;
    platform::kernel::Kernel* k;
    int fakeowner, selfowner;
  };
  auto local_sys = std::make_shared<RecordingSyscalls>();
  auto local = platform::kernel::NewLocal(local_sys);
  // The last two numbers are the expected signals for fakeowner and selfowner. In the built-in
  // case only fakeowner's directory is made, so selfowner stays at 0; after a reset both do.
  std::vector<Case> cases = {
      {"WSL 2", [] {}, true, machine.get(), 1, 1},
      {"local VM", [] {}, false, local.get(), 1, 1},
      {"built in", [&] { fs::create_directories(dir_ / "sys" / "fakeowner"); }, false, machine.get(), 1, 0},
      {"after a reset", [&] { std::ofstream(dir_ / "reset").put('x'); }, false, machine.get(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters, module directory and reset file are put back before each case; otherwise the
    // built-in directory would still be there in the reset case and decide it first.
    fakeowner_ = selfowner_ = 0;
    fs::remove_all(dir_ / "sys");
    fs::create_directories(dir_ / "sys");
    fs::remove(dir_ / "reset");
    c.arrange();
    auto r = LoadKernelModules(*c.k, c.wsl2, events_, env_);
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(c.fakeowner, fakeowner_);
    EXPECT_EQ(c.selfowner, selfowner_);
  }
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(local_sys->modprobes.empty());  // refused before reaching this host's kernel
}

}  // namespace
}  // namespace norvak::osmason::init::sysctl
