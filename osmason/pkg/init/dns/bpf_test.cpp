/*
 * Exercises the filter's loading at two levels: version parsing and cgroup choice work on strings
 * and temporary files, while the LoadBPFKernel tests put real programs into the running kernel.
 * Their fixture points BPFPaths at a BPF file system and a cgroup made for the test, so pins and
 * attachments land there. The tests call LoadBPF and judge it from outside, by the pinned files,
 * the number of egress programs on a cgroup, the log and the error's text. Without root or the
 * needed mounts these tests are skipped.
 */
#include "osmason/pkg/init/dns/bpf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/ebpf/kernel_testing.h"
#include "platform/env_testing.h"
#include "platform/kernel/cgroup_testing.h"

namespace norvak::osmason::init::dns {
namespace {

namespace pe = platform::ebpf;
using logger::testing::CapturedLog;

TEST(KernelVersion, ParsesTheReleaseOfProcVersion) {
  struct {
    std::string text;
    int major, minor, micro;
    std::string err;
  } cases[] = {
      {"Linux version 5.15.167.4-abc (build@host) #1 SMP", 5, 15, 167, ""},
      {"6.1.0", 6, 1, 0, ""},
      {"6.6", 0, 0, 0, "parsing 6.6"},
      {"5.x.1", 0, 0, 0, "parsing 5.x.1: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"", 0, 0, 0, "parsing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parseKernelVersion(c.text);
    // A row with an error text stops here: its three numbers are fillers and are not compared.
    if (!c.err.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(c.err, v.error().Message());
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(c.text, v->raw);
    EXPECT_EQ((std::vector<int>{c.major, c.minor, c.micro}), (std::vector<int>{v->major, v->minor, v->micro}));
  }
}

// The rows fix both choices: a root that is itself cgroup2 gives the named cgroup whatever the
// kernel, even 4.19, while a mixed layout gives it from 5.15 on and the whole unified root below
// that, as for 5.14.21. A version that can't be read is an error in the mixed layout, not a reason
// to pick either path.
TEST(GetCgroup, FollowsTheLayoutAndTheKernel) {
  struct {
    std::string name;
    bool v2, unified;
    std::string version;
    std::string want;  // relative to the root; "!" + message for an error
  } cases[] = {
      {"pure v2, any kernel", true, false, "Linux version 4.19.0", "/restricted"},
      {"mixed on 5.15", false, true, "Linux version 5.15.0-1", "/unified/restricted"},
      {"mixed on 5.14: the root", false, true, "Linux version 5.14.21", "/unified"},
      {"mixed, unreadable version", false, true, "Linux version x", "!reading kernel version: parsing Linux version x"},
      {"neither", false, false, "6.1.0", "!unable to detect cgroup2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    BPFPaths paths{dir.Join("bpf"), dir.Join("cgroup"), dir.Join("version")};
    // The unified directory exists in every row, so the "neither" row shows that the directory
    // alone is not taken for a cgroup2 mount. This call also makes the cgroup root, without which
    // the files below could not be written.
    std::filesystem::create_directories(paths.cgroupRoot + "/unified");
    if (c.v2) std::ofstream(paths.cgroupRoot + "/cgroup.controllers") << "cpu";
    // The file is empty on purpose: its presence marks the layout, not the controllers it lists.
    if (c.unified) std::ofstream(paths.cgroupRoot + "/unified/cgroup.controllers") << "";
    std::ofstream(paths.procVersion) << c.version;
    auto got = getCgroup("restricted", paths);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.want.substr(1), got.error().Message());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(paths.cgroupRoot + c.want, *got);
    }
  }
}

// The kernel's own: a BPF file system and a cgroup of the test's, the local VM's kernel
// interface with that cgroup named.
class LoadBPFKernel : public ::testing::Test {
 protected:
  // A skip inside SetUp also keeps the test body from running, so the bodies can rely on paths_
  // being filled. The test's cgroup serves as the cgroup root: a cgroup v2 directory has its own
  // cgroup.controllers file, which makes it look like a pure v2 mount. The version stays the real
  // one, since the programs go into the real kernel.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (cg_.Path().empty() || fs_.Path().empty()) GTEST_SKIP() << "needs a cgroup v2 mount and a BPF file system";
    paths_ = {fs_.Path(), cg_.Path(), "/proc/version"};
  }
  std::string dir(const std::string& name) { return cg_.Path() + "/" + name; }
  int egress(const std::string& name) { return pe::testing::ProgramsAttached(dir(name), BPF_CGROUP_INET_EGRESS); }

  platform::kernel::testing::TestCgroup cg_{"loadbpf"};
  pe::testing::TestBPFFS fs_;
  BPFPaths paths_;
  // Must stay below cg_, whose path its initializer reads: members are initialized in the order
  // they are declared.
  std::unique_ptr<platform::kernel::Kernel> kernel_ =
      platform::kernel::NewLocal(platform::kernel::RealSyscalls(), {cg_.Path()});
};

TEST_F(LoadBPFKernel, PinsTheMapsAndAttachesToBothCgroups) {
  // Takes out what was logged before, so that the lines matched below come from this load.
  CapturedLog::Get().Take();
  // An Error converts to true when it holds one, so a false value here means the load succeeded.
  ASSERT_FALSE(LoadBPF(pe::Libbpf(), *kernel_, paths_));
  auto files = fs_.Files();
  // The list is compared whole, so an extra pin fails the test as a missing one does; sorting
  // makes the directory's order irrelevant. The link pins carry the last part of the cgroup's
  // name: norvak/millctl becomes link/millctl.
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"allowed_map", "allowed_map6", "allowed_trie", "allowed_trie6", "blocked_packets",
                                      "blocked_packets6", "link/millctl", "link/restricted"}),
            files);
  EXPECT_EQ(1, egress("restricted"));
  EXPECT_EQ(1, egress("norvak/millctl"));
  EXPECT_THAT(CapturedLog::Get().Take(),
              ::testing::IsSupersetOf(std::vector<std::string>{"eBPF loaded", "pinned IPv4 allowlist map to " + fs_.Path() + "/allowed_map",
                                       "attached eBPF to egress of cgroup " + dir("norvak/millctl"),
                                       "pinned link to " + fs_.Path() + "/link/restricted"}));
  // A second load replaces the first: its stale link pin held the old filter attached. The
  // kernel lets go of a link whose last reference went from a work queue, a moment later.
  ASSERT_FALSE(LoadBPF(pe::Libbpf(), *kernel_, paths_));
  for (const char* cgroup : {"restricted", "norvak/millctl"}) {
    // Polled, because old and new filter may both be counted for a moment: 2 has to fall to 1.
    // Checking once would make the result depend on timing.
    EXPECT_TRUE(testmain::WaitUntil([&] { return egress(cgroup) == 1; }))
        << cgroup << ": the earlier load's filter stayed attached, " << egress(cgroup) << " filters";
  }
}

TEST_F(LoadBPFKernel, FallsBackToTheLegacyObject) {
  CapturedLog::Get().Take();
  auto objects = BPFObjects::Embedded();
  // BPFObjects holds spans, not copies, so the bytes have to live as long as the objects that
  // point at them.
  static const uint8_t garbage[] = {'n', 'o', 't', ' ', 'E', 'L', 'F'};
  objects.files["bpf.o"] = garbage;
  ASSERT_FALSE(LoadBPF(pe::Libbpf(), *kernel_, paths_, objects));
  EXPECT_THAT(CapturedLog::Get().Matching("falling back to bpf-legacy.o"), ::testing::SizeIs(1));
  // Opened through its pin, as another process would do it. The map's type tells which object was
  // loaded: the legacy one has a queue under this name.
  auto events = pe::Libbpf().LoadPinnedMap(fs_.Path() + "/blocked_packets");
  ASSERT_TRUE(events.ok()) << events.error().Message();
  EXPECT_EQ(uint32_t(BPF_MAP_TYPE_QUEUE), (*events)->Type());
}

// Whatever fails, nothing of the load stays: no pin, no attachment.
TEST_F(LoadBPFKernel, AFailedLoadLeavesNothing) {
  // Static, so that the lambda without captures can name it and the spans stay valid through every
  // row.
  static const uint8_t garbage[] = {0};
  struct {
    std::string name;
    // Spoils the row's own copies of the paths and objects, so that one row's fault does not reach
    // the next.
    std::function<void(BPFPaths&, BPFObjects&)> fault;
    // The cgroups the VM may attach to.
    std::vector<std::string> vm;
    std::string err;
  } cases[] = {
      {"neither object loads", [](BPFPaths&, BPFObjects& o) { o.files["bpf.o"] = o.files["bpf-legacy.o"] = garbage; },
       {cg_.Path()}, "loading bpf bpf-legacy.o"},
      {"no cgroup2 after the pins", [this](BPFPaths& p, BPFObjects&) { p.cgroupRoot = fs_.Path() + "/nowhere"; },
       {cg_.Path()}, "unable to detect cgroup2"},
      {"the second cgroup refused after the first attachment", [](BPFPaths&, BPFObjects&) {}, {dir("restricted")},
       "linking bpf to cgroup egress " + dir("norvak/millctl")},
  };
  // The rows share one BPF file system and one cgroup, so something left behind by one would also
  // show in those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BPFPaths paths = paths_;
    auto objects = BPFObjects::Embedded();
    c.fault(paths, objects);
    auto kernel = platform::kernel::NewLocal(platform::kernel::RealSyscalls(), c.vm);
    auto err = LoadBPF(pe::Libbpf(), *kernel, paths, objects);
    // Only the start is fixed; the cause that follows comes from the loader or the kernel.
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.err));
    EXPECT_THAT(fs_.Files(), ::testing::IsEmpty());
    // Both 0 and -1 pass as nothing attached. The last row matters most here: its first attachment
    // had already been made when the second was refused.
    EXPECT_THAT(egress("restricted"), ::testing::AnyOf(0, -1));
  }
}

TEST_F(LoadBPFKernel, AnotherHostCgroupIsRefused) {
  // Inside a cgroup namespace of its own, this process's cgroups count as the VM's.
  if (platform::kernel::RealSyscalls()->NamespaceInode("cgroup") != 0xEFFFFFFBu) GTEST_SKIP() << "in a cgroup namespace";
  // Unlike the fixture's kernel, this one is not given the test's cgroup, so the check on where a
  // cgroup lies applies to it in full.
  auto strict = platform::kernel::NewLocal(platform::kernel::RealSyscalls());
  auto err = LoadBPF(pe::Libbpf(), *strict, paths_);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("the cgroup is not inside the VM's own cgroup"));
  EXPECT_THAT(fs_.Files(), ::testing::IsEmpty());
  EXPECT_EQ(0, egress("restricted"));
}

}  // namespace
}  // namespace norvak::osmason::init::dns
