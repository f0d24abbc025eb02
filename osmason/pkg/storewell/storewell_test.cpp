#include "osmason/pkg/storewell/storewell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/strings.h"

namespace norvak::osmason::storewell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many mounts are stacked on a mount point of a table.
int Depth(const mountinfo::Table& table, const std::string& at) {
  auto it = table.find(at);
  if (it == table.end()) return 0;
  int n = 1;
  for (auto p = it->second.Previous; p; p = p->Previous) n++;
  return n;
}

// A mount namespace of the test's own, and a folder for the distribution's root and its
// shared folder.
class SharedMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs mounts";
    char tmpl[] = "/tmp/storewell-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    shared_ = dir_ + "/mnt/wsl/norvak-desktop-data";
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (const char* f : {"/isocache", "/data"}) {
      while (::umount2((shared_ + f).c_str(), MNT_DETACH) == 0) {
      }
    }
    fs::remove_all(dir_);
  }
  mountinfo::Table Table() {
    auto t = mountinfo::Read();
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : mountinfo::Table();
  }
  std::string dir_, shared_, root_;
};

TEST_F(SharedMountsTest, EachRunReplacesTheBindsAndKeepsTheData) {
  // The first run makes the sources and the targets.
  ASSERT_FALSE(setupSharedMounts(shared_, root_));
  EXPECT_TRUE(fs::is_directory(root_ + "/isocache"));
  EXPECT_EQ(Depth(Table(), shared_ + "/isocache"), 1);
  EXPECT_EQ(Depth(Table(), shared_ + "/data"), 1);
  std::ofstream(shared_ + "/data/engine") << "state";
  EXPECT_EQ(ReadAll(root_ + "/data/engine"), "state");

  // A second run while they stand: replaced, not stacked, and the data is where it was.
  ASSERT_FALSE(setupSharedMounts(shared_, root_));
  EXPECT_EQ(Depth(Table(), shared_ + "/isocache"), 1);
  EXPECT_EQ(Depth(Table(), shared_ + "/data"), 1);
  EXPECT_EQ(ReadAll(shared_ + "/data/engine"), "state");

  // Removed, and removing again finds nothing to do.
  ASSERT_FALSE(removeSharedMounts(shared_));
  EXPECT_EQ(Depth(Table(), shared_ + "/data"), 0);
  EXPECT_EQ(Depth(Table(), shared_ + "/isocache"), 0);
  EXPECT_FALSE(removeSharedMounts(shared_));
  EXPECT_EQ(ReadAll(root_ + "/data/engine"), "state");
}

TEST_F(SharedMountsTest, AFailedBindIsReportedWithItsFolder) {
  // A file where the target's folder must be.
  fs::create_directories(shared_);
  std::ofstream(shared_ + "/isocache") << "not a folder";
  auto err = setupSharedMounts(shared_, root_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(shared_ + "/isocache"));
  EXPECT_EQ(Depth(Table(), shared_ + "/data"), 0);
}

// The program itself, in a distribution of the test's own: an overlay over this machine's root
// in a mount namespace that ends with the program.
class StorewellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs mounts";
    char tmpl[] = "/tmp/storewell-program-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* d : {"/upper", "/work", "/root"}) fs::create_directories(dir_ + d);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts storewell with args in the distribution; its output (standard error included) is
  // read through out.
  std::unique_ptr<base::Command> Start(std::vector<std::string> args, const std::string& distro,
                                       std::shared_ptr<base::PipeFile>* out) {
    const std::string script =
        "set -e; T=$1; P=$2; D=$3; shift 3; "
        "mount -t overlay overlay -o lowerdir=/,upperdir=$T/upper,workdir=$T/work $T/root; "
        "mount -t proc proc $T/root/proc; mount --rbind /dev $T/root/dev; exec 2>&1; "
        "if [ -n \"$D\" ]; then exec chroot $T/root env WSL_DISTRO_NAME=\"$D\" \"$P\" \"$@\"; fi; "
        "exec chroot $T/root env -u WSL_DISTRO_NAME \"$P\" \"$@\"";
    std::vector<std::string> argv = {"--mount", "--propagation", "private", "sh", "-c", script, "sh", dir_,
                                     NORVAK_STOREWELL_PATH, distro};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cmd = std::make_unique<base::Command>("unshare", argv);
    auto pipe = cmd->StdoutPipe();
    EXPECT_TRUE(pipe.ok());
    *out = *pipe;
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }
  // Reads until a line holds text (true) or the output ends (false); all of it in *seen.
  static bool ReadUntil(base::PipeFile& out, const std::string& text, std::string* seen) {
    char buf[4096];
    while (seen->find(text) == std::string::npos) {
      auto n = out.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return false;
      seen->append(buf, *n);
    }
    return true;
  }
  std::string dir_;
};

TEST_F(StorewellProgramTest, MountsStandUntilASignal) {
  std::shared_ptr<base::PipeFile> out;
  auto cmd = Start({}, "norvak-desktop-data", &out);
  std::string seen;
  ASSERT_TRUE(ReadUntil(*out, "waiting for signal", &seen)) << seen;
  EXPECT_THAT(seen, HasSubstr("setting up /mnt/wsl/norvak-desktop-data"));
  const std::string table = ReadAll("/proc/" + std::to_string(cmd->Pid()) + "/mountinfo");
  EXPECT_THAT(table, HasSubstr(" /mnt/wsl/norvak-desktop-data/isocache "));
  EXPECT_THAT(table, HasSubstr(" /mnt/wsl/norvak-desktop-data/data "));
  // The distribution's own folders, made in its root (the overlay's upper layer here).
  EXPECT_TRUE(fs::is_directory(dir_ + "/upper/data"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/upper/isocache"));

  ASSERT_EQ(::kill(cmd->Pid(), SIGTERM), 0);
  seen += out->ReadAll().value_or("");
  EXPECT_FALSE(cmd->Wait()) << seen;
  EXPECT_THAT(seen, HasSubstr("received terminated"));
}

TEST_F(StorewellProgramTest, CommandLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string distro;  // "": WSL_DISTRO_NAME unset
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      // The unmount mode needs no distribution name and finds nothing to remove.
      {"unmount", {"unmount"}, "", 0, "unmounted old bind mounts"},
      {"keep-alive without a distribution name", {}, "", 1, "missing WSL_DISTRO_NAME"},
      {"unmount among other arguments is the keep-alive mode", {"unmount", "now"}, "", 1, "missing WSL_DISTRO_NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<base::PipeFile> out;
    auto cmd = Start(c.args, c.distro, &out);
    const std::string seen = out->ReadAll().value_or("");
    cmd->Wait().IgnoreError();
    EXPECT_EQ(cmd->ExitCode(), c.code) << seen;
    EXPECT_THAT(seen, HasSubstr(c.line));
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("waiting for signal")));
    // Nothing was bound: no folder of the distribution was made.
    EXPECT_FALSE(fs::exists(dir_ + "/upper/data"));
  }
}

}  // namespace
}  // namespace norvak::osmason::storewell
