// kindling's run in the wsl stand-in's system distribution (the local VM, with this machine's
// root as its image): the base image from drive C: through the ISO cache, the VM root, the jump
// and init as process 1 of the VM; when init ends, the run ends and leaves the distribution's
// mounts and this machine's loop devices as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/sync.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/bootstrap/bootstrap.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"
#include "platform/env_testing.h"
#include "tests/wsl_machine.h"

namespace {

using namespace norvak;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The mount points of a mount table, in or outside /mnt (where a run leaves the shared /mnt, the
// published socket folders and guestlink on purpose).
std::multiset<std::string> MountPoints(const std::string& mountinfo, bool inMnt) {
  std::multiset<std::string> out;
  for (auto& line : base::Split(mountinfo, "\n")) {
    auto f = base::Split(line, " ");
    if (f.size() < 5) continue;
    if ((f[4] == "/mnt" || base::HasPrefix(f[4], "/mnt/")) == inMnt) out.insert(f[4]);
  }
  return out;
}

class KindlingInWSL : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the local VM needs root";
    for (const char* tool : {"busybox", "mkfs.ext4", "sha256sum", "losetup"}) {
      if (!base::LookPath(tool).ok()) GTEST_SKIP() << "no " << tool;
    }
    distro_ = std::make_unique<corehost::engines::testing::HostRootDistro>("/var/tmp/norvak-kindling-wsl-");
    ASSERT_FALSE(distro_->Register());
    name_ = distro_->Options().Distro;
    drives_.Set("NORVAK_DRIVES_DIR", distro_->Dir() + "/drives");
    const std::string upper = distro_->Dir() + "/distro/vm/upper";
    // As the system distribution's image has them: kindling and the guestlink program.
    fs::create_directories(upper + "/usr/local/bin");
    fs::create_symlink(std::string(platform::localvm::kVMProgramsDir) + "/bin/kindling",
                       upper + "/usr/local/bin/kindling");
    std::ofstream(upper + "/guestlink") << "guestlink";
    ASSERT_NO_FATAL_FAILURE(MakeBaseImage());
    // The legacy data distribution's folders, as storewell publishes them.
    ASSERT_EQ(Wsl({"-d", name_, "-u", "root", "-e", "sh", "-c",
                   "d=/mnt/host/wsl/norvak-desktop-data && mkdir -p $d/isocache $d/data && "
                   "mount -t tmpfs iso $d/isocache && mount -t tmpfs data $d/data"})
                  .code,
              0);
  }

  // The VM's image: an ext4 file standing for the ISO, with its digest beside it, on drive C:.
  void MakeBaseImage() {
    const std::string tree = distro_->Dir() + "/base", iso = distro_->Dir() + "/drives/c/images";
    for (auto d : {"/bin", "/parent-distro", "/run", "/var", "/mnt", "/dev", "/tmp"}) fs::create_directories(tree + d);
    fs::copy_file(*base::LookPath("busybox"), tree + "/bin/busybox");
    std::ofstream(tree + "/init") << "#!/bin/busybox sh\necho \"init ran as pid $$\"\n";
    fs::permissions(tree + "/init", fs::perms::owner_all);
    fs::create_directories(iso);
    base::Command mkfs("mkfs.ext4", {"-q", "-d", tree, iso + "/base.img", "16M"});
    auto [out, err] = mkfs.CombinedOutput();
    ASSERT_FALSE(err) << out;
    base::Command sum("sha256sum", {iso + "/base.img"});
    auto [digest, serr] = sum.Output();
    ASSERT_FALSE(serr);
    std::ofstream(iso + "/base.img.sha256") << digest.substr(0, 64);
  }

  struct Outcome {
    std::string out;
    int code;
  };
  Outcome Wsl(std::vector<std::string> args) {
    base::Command cmd(NORVAK_WSL_PATH, std::move(args));
    auto [out, err] = cmd.CombinedOutput();
    return {out, cmd.ExitCode()};
  }
  std::string DistroMounts() { return Wsl({"-d", name_, "-e", "cat", "/proc/self/mountinfo"}).out; }

  platform::testing::ScopedEnv drives_;
  std::unique_ptr<corehost::engines::testing::HostRootDistro> distro_;
  std::string name_;
};

// The loop devices backed by one of `files` ("major:minor inode" of the base image's cached
// copies). Other tests' distributions cache the same image at the same path on tmpfs mounts of
// their own, run beside this one and number their inodes alike, so the device is what tells
// ours apart.
std::string baseImageLoops(const std::set<std::string>& files) {
  base::Command loops("losetup", {"--list", "--noheadings", "--output", "NAME,BACK-MAJ:MIN,BACK-INO"});
  std::string ours;
  for (const auto& line : base::Split(loops.Output().first, "\n")) {
    const auto f = base::Fields(line);
    if (f.size() == 3 && files.count(f[1] + " " + f[2])) ours += line + "\n";
  }
  return ours;
}

TEST_F(KindlingInWSL, RunBootsInitFromTheBaseImageAndUndoesItsMountsWhenInitEnds) {
  const auto mountsBefore = MountPoints(DistroMounts(), false);
  auto start = [&] {
    return Wsl({"-d", name_, "-u", "root", "-e", "/usr/local/bin/kindling", "run", "--base-image",
                "/c/images/base.img"});
  };
  Outcome first = start();
  ASSERT_EQ(first.code, 0) << first.out;
  const auto mntAfterFirst = MountPoints(DistroMounts(), true);
  // storewell's data folder is reachable only as the VM's /var/lib from the run on: published again.
  ASSERT_EQ(Wsl({"-d", name_, "-u", "root", "-e", "mount", "-t", "tmpfs", "data",
                 "/mnt/host/wsl/norvak-desktop-data/data"}).code, 0);

  Outcome run2 = start();
  EXPECT_EQ(run2.code, 0) << run2.out;
  // A second run stacks nothing more in /mnt.
  EXPECT_EQ(MountPoints(DistroMounts(), true), mntAfterFirst);
  const Outcome& run = run2;
  EXPECT_THAT(run.out, HasSubstr("pre-bootstrap complete"));
  EXPECT_THAT(run.out, HasSubstr("provisioning data via data distribution"));
  EXPECT_THAT(run.out, HasSubstr("execing /init"));
  EXPECT_THAT(run.out, HasSubstr("init ran as pid 1\n"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("][F] ")));

  // The published socket folders stay for users' distributions; the VM root and the ISO's
  // loop device are gone.
  EXPECT_THAT(Wsl({"-d", name_, "-e", "ls", "/mnt/host/wsl/norvak-desktop/shared-sockets"}).out,
              HasSubstr("guest-services"));
  EXPECT_EQ(MountPoints(DistroMounts(), false), mountsBefore);
  std::set<std::string> cached;
  for (const auto& line : base::Split(Wsl({"-d", name_, "-e", "sh", "-c",
                                           "stat -c '%Hd:%Ld %i' /mnt/host/wsl/norvak-desktop-data/isocache/entries/base.img/*"})
                                          .out,
                                      "\n")) {
    if (base::Fields(line).size() == 2) cached.insert(line);
  }
  EXPECT_FALSE(cached.empty());
  EXPECT_EQ(baseImageLoops(cached), "");
  // The verified copy is in the cache for the next start.
  EXPECT_THAT(Wsl({"-d", name_, "-e", "sh", "-c", "ls /mnt/host/wsl/norvak-desktop-data/isocache/entries/base.img"}).out,
              HasSubstr(".hash"));
}

// corehost's side: its bootstrap runs kindling through the WSL command as the product does and
// is ready at kindling's readiness line; the run ends without error once init has ended.
TEST_F(KindlingInWSL, CorehostsBootstrapStartsKindlingAndSeesItReady) {
  namespace bootstrap = corehost::engines::wslengine::wslprovisioner::bootstrap;
  logger::testing::CapturedLog::Get().Take();
  base::ErrGroup group;
  auto err = bootstrap::bootstrap(
      group.context(), windows::wsl::wslexec::NewWSLExec(), name_,
      [] { return base::Result<std::pair<std::string, std::string>>(std::pair{"/c/images/base.img", ""}); }, {},
      group);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(group.Wait());
  // What init printed reached corehost through kindling's output.
  EXPECT_THAT(logger::testing::CapturedLog::Get().Matching("init ran as pid 1"), ::testing::SizeIs(1));
}

}  // namespace
