#include "osmason/pkg/guestlink/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/guestlink/paths.h"

namespace norvak::osmason::guestlink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(PathsTest, DerivedFromTheRootAndTheDistribution) {
  Paths p{"/mnt/wsl/norvak-desktop", "Ubuntu"};
  EXPECT_EQ(p.CliTools(), "/mnt/wsl/norvak-desktop/cli-tools");
  EXPECT_EQ(p.VMProxySocket(), "/mnt/wsl/norvak-desktop/shared-sockets/guest-services/norvak.proxy.sock");
  EXPECT_EQ(p.BackendSocket(), "/mnt/wsl/norvak-desktop/shared-sockets/host-services/backend.sock");
  EXPECT_EQ(p.ShareRoot(), "/mnt/wsl/norvak-desktop-bind-mounts/Ubuntu");
  EXPECT_EQ(p.ShareRootFromVM(), "/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts/Ubuntu");
  EXPECT_EQ(p.AutomountRoot(), "/mnt");
  EXPECT_EQ(p.DistroRootFromVM(), "/run/desktop/mnt/host/wsl/Ubuntu");
  EXPECT_EQ((Paths{"/win/wsl/norvak-desktop", "D"}).AutomountRoot(), "/win");
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("guestlink-pid-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    pidFile = dir + "/proxy.pid";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir, pidFile;
};

TEST_F(PidFileTest, WrittenBareAndReadWhole) {
  std::ofstream(pidFile) << "a much longer earlier content";
  ASSERT_FALSE(writePidFile(pidFile));
  std::ifstream in(pidFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::to_string(getpid()));
  EXPECT_EQ(*readPidFile(pidFile), getpid());
  EXPECT_EQ(fs::status(pidFile).permissions() & fs::perms::all, fs::perms(0644));

  std::ofstream(pidFile) << "12\n";
  auto bad = readPidFile(pidFile);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parsing '12\n' from " + pidFile + ": strconv.Atoi: parsing \"12\\n\": invalid syntax");
  removePidFile(pidFile);
  removePidFile(pidFile);  // gone already: no warning, no failure
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(PidFileTest, KillSignalsOnlyWhatThePidFileNames) {
  // No file: nothing runs, which is success.
  EXPECT_FALSE(killProxy(pidFile));
  // A content that does not parse signals nothing.
  std::ofstream(pidFile) << "12\n";
  EXPECT_THAT(killProxy(pidFile).Message(), HasSubstr("parsing '12\n'"));
  // A process that runs another program is not the proxy: the pid was reused. It blocks
  // SIGTERM, so that a signal sent to it would stay pending where the test can see it.
  pid_t other = fork();
  if (other == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    execlp("sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  ASSERT_TRUE(testmain::WaitUntil([&] {
    return fs::read_symlink("/proc/" + std::to_string(other) + "/exe").filename() != fs::read_symlink("/proc/self/exe").filename();
  }));
  std::ofstream(pidFile, std::ios::trunc) << other;
  EXPECT_FALSE(killProxy(pidFile));
  std::ifstream procStatus("/proc/" + std::to_string(other) + "/status");
  std::string line, pending;
  while (std::getline(procStatus, line)) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) pending += line.substr(7);
  }
  EXPECT_EQ(pending.find_first_not_of("0\t "), std::string::npos) << "signals pending: " << pending;
  ::kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  // A process of this program gets SIGTERM.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  std::ofstream(pidFile, std::ios::trunc) << child;
  EXPECT_FALSE(killProxy(pidFile));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(CommandLineTest, ArgumentsAndFlagsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantErr, wantOut;
  };
  for (const auto& c : std::vector<Case>{
           {{"sync-file", "x"}, 1, "Error: accepts 2 arg(s), received 1\n", ""},
           {{"proxy"}, 1, "Error: accepts 1 arg(s), received 0\n", ""},
           {{"--use-sealcell", "cleanup-cli-tools"}, 1, "Error: unknown flag: --use-sealcell\n", ""},
           {{"nothing"}, 1, "Error: unknown command \"nothing\" for \"guestlink\"\n", ""},
           {{"--help"}, 0, "", "Run the Norvak Desktop services inside a user distro."},
           {{"proxy", "--help"}, 0, "", "The proxy accepts connection on the Norvak socket (/var/run/norvak.sock) and"},
       }) {
    base::Command cmd(GUESTLINK_PATH, c.args);
    std::string out, err;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&err);
    base::Error run = cmd.Run();
    EXPECT_EQ(cmd.ExitCode(), c.wantStatus) << c.args[0];
    EXPECT_EQ(static_cast<bool>(run), c.wantStatus != 0) << c.args[0];
    EXPECT_THAT(err, ::testing::StartsWith(c.wantErr)) << c.args[0];
    EXPECT_THAT(out, HasSubstr(c.wantOut)) << c.args[0];
  }
}

}  // namespace
}  // namespace norvak::osmason::guestlink
