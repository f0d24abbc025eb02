#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/kindling/kindling.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace norvak::osmason::kindling {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int sigintPipe = -1;
void OnSigint(int) { [[maybe_unused]] auto n = write(sigintPipe, "i", 1); }

// A copy of this program (the same executable, as a previous kindling is) that reports each
// SIGINT on a pipe and ends at the first one unless told to stay.
class PreviousInstance {
 public:
  explicit PreviousInstance(bool stays) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      sigintPipe = p[1];
      struct sigaction sa {};
      sa.sa_handler = OnSigint;
      sigaction(SIGINT, &sa, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      [[maybe_unused]] auto n = write(ready[1], "r", 1);
      for (;;) {
        pause();
        if (!stays) _exit(0);
      }
    }
    close(p[1]);
    close(ready[1]);
    char c;
    [[maybe_unused]] auto n = read(ready[0], &c, 1);
    close(ready[0]);
    signals_ = p[0];
  }
  ~PreviousInstance() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(signals_);
  }
  pid_t pid() const { return pid_; }
  // The SIGINTs received so far.
  int Signals() {
    int n = 0;
    fcntl(signals_, F_SETFL, O_NONBLOCK);
    char buf[64];
    for (ssize_t r; (r = read(signals_, buf, sizeof buf)) > 0;) n += static_cast<int>(r);
    return n;
  }
  // Waits for it to end (it ends at its first SIGINT).
  void Reap() {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int signals_ = -1;
};

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::testing::CapturedLog::Get().Take(); }
  void Write(const std::string& text) { std::ofstream(file_) << text; }
  std::vector<std::string> Lines() { return logger::testing::CapturedLog::Get().Take(); }

  platform::testing::TempDir dir_;
  std::string file_ = dir_.Join("kindling.pid");
};

TEST_F(PidFileTest, NoFileMeansNoPreviousInstance) {
  EXPECT_FALSE(waitForShutdown(base::Context::Background(), file_));
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
}

TEST_F(PidFileTest, TheOwnPidIsTakenForAnInstanceThatExitedAndItsFileRemoved) {
  Write(" " + std::to_string(getpid()) + "\n");
  EXPECT_FALSE(waitForShutdown(base::Context::Background(), file_));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_THAT(Lines(), ElementsAre("the previous kindling has the same pid as the current (" +
                                   std::to_string(getpid()) + "). Assuming it exited."));
}

TEST_F(PidFileTest, AGarbledFileFailsTheRunAndSignalsNobody) {
  for (const char* text : {"", "12ab", "-", "1 2"}) {
    Write(text);
    auto err = waitForShutdown(base::Context::Background(), file_);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), "parsing " + file_ + ": " + std::string(base::TrimSpace(text)));
  }
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
}

TEST_F(PidFileTest, APreviousInstanceIsSignalledUntilItHasGone) {
  PreviousInstance previous(false);
  const pid_t pid = previous.pid();
  Write(std::to_string(pid));
  base::Task reaper("reaper", [&] { previous.Reap(); });
  EXPECT_FALSE(waitForShutdown(base::Context::Background(), file_, std::chrono::seconds(30),
                               std::chrono::milliseconds(50)));
  reaper.Join();
  auto lines = Lines();
  EXPECT_THAT(lines, Contains("sending signal to the previous kindling (pid: " + std::to_string(pid) +
                              ") (current pid: " + std::to_string(getpid()) + ")"));
  EXPECT_THAT(lines, Contains("previous bootstrap process has shutdown"));
}

TEST_F(PidFileTest, APreviousInstanceThatStaysRunsTheRunOutOfTime) {
  PreviousInstance previous(true);
  Write(std::to_string(previous.pid()));
  auto err = waitForShutdown(base::Context::Background(), file_, std::chrono::milliseconds(300),
                             std::chrono::milliseconds(50));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_GE(previous.Signals(), 2);  // one SIGINT each interval
  EXPECT_THAT(Lines(), Contains("timeout waiting for previous bootstrap process"));
}

// A pid file outlives a killed run, and its pid may be another program's by now: that process
// is never signalled, and the previous kindling counts as gone.
TEST_F(PidFileTest, APidOfAnotherProgramCountsAsGoneAndIsNotSignalled) {
  base::Command other("sleep", {"30"});
  ASSERT_FALSE(other.Start());
  Write(std::to_string(other.Pid()));
  EXPECT_FALSE(waitForShutdown(base::Context::Background(), file_));
  EXPECT_THAT(Lines(), Contains("previous bootstrap process has shutdown"));
  EXPECT_EQ(kill(other.Pid(), 0), 0);  // still running: no SIGINT reached it
  kill(other.Pid(), SIGKILL);
  other.Wait().IgnoreError();
}

TEST(UninstallQEMUTest, RemovesEachHandlerThereAndCollectsTheFailures) {
  platform::testing::TempDir dir;
  for (const char* name : {"arm", "riscv64"}) std::ofstream(dir.Join(name)) << "enabled";
  fs::create_directory(dir.Join("s390x"));  // cannot be opened for writing
  auto err = UninstallQEMU(dir.path());
  // A handler's file takes "-1" as the kernel's does (plain files here keep their tail).
  EXPECT_THAT(ReadAll(dir.Join("arm")), ::testing::StartsWith("-1"));
  EXPECT_THAT(ReadAll(dir.Join("riscv64")), ::testing::StartsWith("-1"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("opening " + dir.Join("s390x") + ": "));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("\n")));
  EXPECT_FALSE(UninstallQEMU(dir.Join("missing")));
}

TEST(DoRunTest, WithoutTheDistributionsNameNothingIsStartedNorUndone) {
  platform::testing::ScopedEnv env;
  env.Unset("WSL_DISTRO_NAME");
  platform::testing::TempDir dir;
  Layout l;
  l.PidFile = dir.Join("kindling.pid");
  std::ofstream(l.PidFile) << "1";
  bool chosen = false;
  auto err = doRun(base::Context::Background(), {}, l,
                   [&](const RunOptions&) -> base::Result<std::unique_ptr<disk::Provisioner>> {
                     chosen = true;
                     return base::Error::New("unexpected");
                   });
  EXPECT_EQ(err.Message(), "missing WSL_DISTRO_NAME");
  EXPECT_FALSE(chosen);
  EXPECT_TRUE(fs::exists(l.PidFile));  // the clean-up did not run
}

}  // namespace
}  // namespace norvak::osmason::kindling
