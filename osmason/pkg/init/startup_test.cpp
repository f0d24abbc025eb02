/*
 * Checks the decisions init makes from plain text and names (role, command line, cgroup layout,
 * device permissions), and then two pieces that need a running system. One starts the services
 * process for real, with a shell script standing in for init and /proc absent. The other drives
 * the readiness wait through Services, signalling its events by hand and watching when, and how
 * often, the callback comes. The waits use periods and deadlines of a few milliseconds, so timing
 * matters there: a fixed sleep shows that nothing happened, while WaitUntil polls for what must
 * happen.
 */
#include "osmason/pkg/init/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/loop.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/init/table.h"
#include "platform/kernel/noproc_testing.h"

namespace norvak::osmason::init {
namespace {

using namespace std::chrono_literals;

TEST(Roles, ChosenByProgramNameAndArguments) {
  struct {
    std::string argv0;
    bool lifecycle;
  } names[] = {{"/usr/bin/lifecycle-server", true}, {"lifecycle-server", true}, {"/x/Lifecycle-server", false},
               {"/x/lifecycle-server2", false},     {"/sbin/init", false}};
  // The match is on the last path element, whole and case-sensitive: a bare name counts, while a
  // capital L or a trailing 2 does not.
  for (const auto& n : names) EXPECT_EQ(n.lifecycle, IsLifecycleServer(n.argv0)) << n.argv0;
  EXPECT_TRUE(IsServicesProcess({"services"}));
  EXPECT_FALSE(IsServicesProcess({"services", "again"}));
  EXPECT_FALSE(IsServicesProcess({}));
}

// PID 1 in a WSL distribution starts the services process before anything mounts /proc.
TEST(Roles, TheServicesProcessStartsWithoutProc) {
  // The pid and the time in the name keep simultaneous or repeated runs from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("init-services-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)));
  std::filesystem::create_directories(dir);
  auto program = dir / "init";
  auto seen = dir / "arguments";
  {
    std::ofstream f(program);
    // The script stands in for init and writes its argument count and first argument, so a correct
    // start leaves "1:services" in the file.
    f << "#!/bin/sh\necho \"$#:$1\" > '" << seen.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The numbers tell where it went wrong: 1 for no child, 2 for a failed wait, 3 for a child that
  // did not exit normally; otherwise it is the script's own status. 100 is taken below as having
  // no rights for the namespace.
  int status = platform::kernel::RunWithoutProc([&] {
    pid_t child = StartServices(program.c_str());
    if (child < 0) return 1;
    int st = 0;
    if (::waitpid(child, &st, 0) != child) return 2;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
  });
  // The result is read before the directory is removed, and the removal comes before the skip, so
  // a skipped run leaves nothing behind either.
  std::stringstream got;
  got << std::ifstream(seen).rdbuf();
  std::filesystem::remove_all(dir);
  if (status == 100) GTEST_SKIP() << "no rights to make a mount namespace";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got.str(), "1:services\n");
}

TEST(CommandLine, FindValue) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literals; a plain literal would end at the first one.
  // The first case also shows the line end dropped from the value, and the last one shows blanks
  // around a piece being ignored.
  struct {
    std::string cmdline, key;
    std::pair<std::string, bool> want;
  } cases[] = {
      {"a=1\0traceparent=00-ab-01\n"s, "traceparent", {"00-ab-01", true}},
      {"a=traceparent=1\0"s, "traceparent", {"", false}},  // only inside another piece's value
      {"", "traceparent", {"", false}},
      {"\0 key=v \0"s, "key", {"v", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, FindValueInProcCmdline(c.cmdline, c.key)) << c.cmdline;
}

TEST(Cgroups, LayoutFromTheKernelAndTheCommandLine) {
  const std::string header = "#subsys_name\thierarchy\tnum_cgroups\tenabled\n";
  // A non-zero hierarchy number means the controller is already attached to v1, so cpu (1) and
  // freezer (6) are listed and hugetlb (0) is not. With nothing attached the request decides, and
  // then only enabled controllers are listed: memory, with 0 in its last column, is left out.
  struct {
    std::string name, proc_cgroups, cmdline;
    std::vector<std::string> v1;
  } cases[] = {
      {"controllers already on v1 hierarchies", header + "cpu\t1\t3\t1\nhugetlb\t0\t1\t1\nfreezer\t6\t3\t1\n", "",
       {"cpu", "freezer"}},
      {"nothing attached and no request: v2", header + "cpu\t0\t1\t1\nmemory\t0\t1\t1\n", "quiet", {}},
      {"v1 asked for before the last word", header + "cpu\t0\t1\t1\nmemory\t0\t1\t0\nio\t0\t1\t1\n",
       "osmason.unified_cgroup_hierarchy=0 quiet\n", {"cpu", "io"}},
      {"the last word carries the line end", header + "cpu\t0\t1\t1\n", "quiet osmason.unified_cgroup_hierarchy=0\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = ParseProcCgroups(c.proc_cgroups);
    ASSERT_TRUE(records.ok()) << records.error().Message();
    EXPECT_EQ(c.v1, CgroupV1Controllers(*records, UserRequestedCgroup(c.cmdline)));
  }
  EXPECT_EQ(2, UserRequestedCgroup("osmason.unified_cgroup_hierarchy=1 x"));
  // Three fields instead of four make the whole parse fail, rather than skip the record.
  EXPECT_FALSE(ParseProcCgroups(header + "cpu\t1\t3\n").ok());
  EXPECT_EQ("parsing x as string: invalid argument", ParseProcCgroups(header + "cpu\tx\t3\t1\n").error().Message());
}

TEST(Devices, OnlyTheNodesForEveryoneAreWorldUsable) {
  for (const char* p : {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "fuse", "net/tun"}) {
    EXPECT_EQ(0666u, DeviceMode(p)) << p;
  }
  for (const char* p : {"sda", "vda1", "mem", "kmsg", "loop0", "nvme0n1", "net/other"}) {
    // 0002 is the write bit for others; the remaining bits of the mode are left open here.
    EXPECT_EQ(0u, DeviceMode(p) & 0002) << p << " is world-writable";
  }
}

// The wait from the event loop: it ends once every event but fakeowner's has come, or with its
// context.
TEST(Readiness, WaitsForEveryEventButFakeowner) {
  auto& k = platform::kernel::Get();
  // Starts a wait; the function returned tells its end, "not yet" until it has one.
  auto begin = [](Services& s, const base::Context& ctx) -> std::function<base::Error()> {
    auto got = std::make_shared<std::promise<base::Error>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The count guards the promise, since a second set_value would throw, and it lets the poll
    // below report a repeated call. The 1ms period makes the warning run many times during the
    // test.
    auto wait = std::make_shared<ReadinessWait>(s.WhenReady(ctx, [got, calls](base::Error err) {
      if (calls->fetch_add(1) == 0) got->set_value(err);
    }, 1ms));
    // A shared future can be read again and again, which the polling needs; get on a plain future
    // works once.
    auto result = std::make_shared<std::shared_future<base::Error>>(got->get_future().share());
    return [wait, result, calls]() -> base::Error {
      if (result->wait_for(0s) != std::future_status::ready) return base::Error::New("not yet");
      EXPECT_EQ(1, calls->load()) << "ready called more than once";
      return result->get();
    };
  };
  Services s([] {}, k);
  auto result = begin(s, base::Context::Background());
  for (Event* e : {&s.diskReady, &s.metadataReady, &s.fsReady, &s.eth0Ready, &s.timeReady, &s.vsockReady}) e->Signal();
  s.fakeownerLoaded.Signal();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ("not yet", result().Message());  // selfowner is still missing; the wait goes on
  s.selfownerLoaded.Signal();
  s.selfownerLoaded.Signal();  // once only; a second signal does nothing
  base::Error err = base::Error::New("not yet");
  EXPECT_TRUE(testmain::WaitUntil([&] { return (err = result()).Message() != "not yet"; }, 10s));
  EXPECT_TRUE(err.ok()) << err.Message();

  // None of these events is signalled, so only the 20ms deadline can end the wait, and its error
  // must reach the callback.
  Services never([] {}, k);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto ended = begin(never, ctx);
  EXPECT_TRUE(testmain::WaitUntil([&] { return (err = ended()).Message() != "not yet"; }, 10s));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  cancel();
}

// A wait from the event loop holds no thread, and once given up it never calls back.
TEST(Readiness, AWaitFromTheLoopHoldsNoThreadAndEndsWhenGivenUp) {
  auto& k = platform::kernel::Get();
  // One timer is run to its end first, so that threads the loop starts on first use are already in
  // the count taken before the wait.
  std::promise<void> warm;
  auto timer = base::EventLoop::Process().After("warm", 1ms, [&] { warm.set_value(); });
  warm.get_future().wait();
  const size_t before = testmain::ThreadsNamed({""}).size();
  Services s([] {}, k);
  std::atomic<int> calls{0};
  auto wait = s.WhenReady(base::Context::Background(), [&](base::Error) { ++calls; }, 5ms);
  EXPECT_TRUE(testmain::WaitUntil([&] { return testmain::ThreadsNamed({""}).size() <= before; }, 15s))
      << base::Join(testmain::ThreadsNamed({""}), ", ") << "; " << before << " threads before";
  // The wait is given up before the events are signalled. All seven it watches then come, which
  // would have completed it, and the count must still be zero after the sleep.
  wait.Reset();
  for (Event* e : {&s.diskReady, &s.metadataReady, &s.fsReady, &s.eth0Ready, &s.timeReady, &s.vsockReady,
                   &s.selfownerLoaded}) {
    e->Signal();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0, calls.load());
}

}  // namespace
}  // namespace norvak::osmason::init
