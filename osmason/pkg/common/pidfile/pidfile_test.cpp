/*
 * Checks the pid file's text and mode, the strict parsing of a pid, and that Signal reaches a
 * process only while it runs the expected program. Forked copies of the test stand for "this
 * program" and a sleep command for another one. Each child is reaped by the test, whose wait
 * status shows which signal ended it.
 */
#include "osmason/pkg/common/pidfile/pidfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::pidfile {
namespace {

TEST(PidFile, WrittenWholeAndReadAsGoReadsANumber) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("x.pid");
  ASSERT_FALSE(Write(path, 4242));
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "4242");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and leaves out the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  struct Case {
    const char* text;
    pid_t pid;
    const char* error;
  } cases[] = {
      {"4242", 4242, ""},
      {"+7", 7, ""},
      {"4242\n", 0, "strconv.Atoi: parsing \"4242\\n\": invalid syntax"},
      {" 1", 0, "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"99999999999", 0, "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // An empty error text marks a case that must parse.
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.pid);
    }
  }
}

// A child running this very program until a signal ends it.
pid_t ForkSelf() {
  // There is no exec, so the child's /proc exe link names the same file as the test's own, which
  // is what Runs compares.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (true) ::pause();
  }
  return pid;
}

// Returns the signal that ended the child, or -1 if it exited by itself. It also frees the pid, so
// it must come after every check that needs the zombie.
int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(Signal, OnlyWhileThePidRunsTheProgram) {
  // This program: signalled.
  const pid_t self = ForkSelf();
  ASSERT_GT(self, 0);
  EXPECT_TRUE(Runs(self));
  auto sent = Signal(self, SIGTERM);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_TRUE(*sent);
  EXPECT_EQ(Reap(self), SIGTERM);

  // The pid now names another program: it counts as gone and keeps running, until it is
  // signalled as the program it is.
  base::Command sleep("sleep", {"300"});
  // Keeps the sleep from outliving a test that dies early.
  sleep.ParentDeathSignal = SIGKILL;
  ASSERT_FALSE(sleep.Start());
  const pid_t other = sleep.Pid();
  auto notOurs = Signal(other, SIGKILL);
  ASSERT_TRUE(notOurs.ok());
  EXPECT_FALSE(*notOurs);
  // Signal 0 only asks whether the process exists: the refused SIGKILL was not sent.
  EXPECT_EQ(::kill(other, 0), 0);
  // Read while the process lives, since the link leads nowhere once it has ended.
  const std::string sleepExe = std::filesystem::read_symlink(base::Sprintf("/proc/%d/exe", other)).string();
  auto asSleep = Signal(other, SIGKILL, sleepExe);
  ASSERT_TRUE(asSleep.ok());
  EXPECT_TRUE(*asSleep);
  sleep.Wait().IgnoreError();
  EXPECT_EQ(sleep.TermSignal(), SIGKILL);

  // An ended process, reaped or not, and pids that name no single process.
  const pid_t zombie = ForkSelf();
  ASSERT_EQ(::kill(zombie, SIGKILL), 0);
  siginfo_t info{};
  // Waits until the child has ended but leaves it unreaped, so the loop below surely meets a
  // zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  // The zombie fails the program check; 0 and -1 are turned away before any pidfd is opened.
  for (pid_t gone : {zombie, pid_t{0}, pid_t{-1}}) {
    auto got = Signal(gone, SIGTERM);
    ASSERT_TRUE(got.ok()) << gone;
    EXPECT_FALSE(*got) << gone;
  }
  EXPECT_EQ(Reap(zombie), SIGKILL);
  // With the pid freed, the answer is still false and not an error.
  auto reaped = Signal(zombie, SIGTERM);
  ASSERT_TRUE(reaped.ok());
  EXPECT_FALSE(*reaped);
}

}  // namespace
}  // namespace norvak::osmason::common::pidfile
