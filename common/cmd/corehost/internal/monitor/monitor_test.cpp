#include "common/cmd/corehost/internal/monitor/monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/regex.h"
#include "platform/env_testing.h"

namespace norvak::corehost::monitor {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in backend: a shell script that records its arguments, writes to both streams and
// ends as the case says.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    out_ = ::open((dir_.path() + "/console.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    err_ = ::open((dir_.path() + "/console.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    ::close(out_);
    ::close(err_);
  }
  std::string script(const std::string& body) {
    const std::string path = dir_.path() + "/backend.sh";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir_.path() << "/args\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  base::Error run(const std::string& program, std::vector<std::string> args = {}) {
    return runMonitor(program, args, Options{dir_.path() + "/log", out_, err_});
  }
  std::string log() { return readFile(dir_.path() + "/log/monitor.log"); }

  platform::testing::TempDir dir_;
  int out_ = -1, err_ = -1;
};

TEST_F(MonitorTest, ExitCodesFollowTheBackend) {
  struct Case {
    std::string body;
    int code;
    std::string decision;
  } cases[] = {
      {"exit 0", 0, "backend exited cleanly\n"},
      {"exit 151", 151, "backend failed: exit status 151\n"},
      {"exit 150", 150, "backend failed: exit status 150\n"},
      {"kill -ABRT $$", 128 + SIGABRT, "backend failed: signal: aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    base::Error err = run(script(c.body), {"-unattended"});
    EXPECT_EQ(ExitCode(err), c.code) << err.Message();
    EXPECT_NE(log().find(c.decision), std::string::npos) << log();
  }
}

TEST_F(MonitorTest, CopiesBothStreamsToConsoleAndStampedLog) {
  const std::string program = script("echo to-stdout; echo to-stderr >&2; printf 'no newline at exit'");
  ASSERT_FALSE(run(program, {"-unattended", "RUN"}));
  EXPECT_EQ(readFile(dir_.path() + "/args"), "run -unattended RUN\n");
  EXPECT_EQ(readFile(dir_.path() + "/console.out"), "to-stdout\nno newline at exit");
  EXPECT_EQ(readFile(dir_.path() + "/console.err"), "to-stderr\n");
  const std::string text = log();
  EXPECT_NE(text.find("] starting " + program + " run -unattended RUN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] to-stdout\n"), std::string::npos) << text;
  // The unterminated piece may share its line with what the other stream writes next.
  EXPECT_NE(text.find("to-stderr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("no newline at exit"), std::string::npos) << text;
  // Every line of the monitor's, and of the backend's, carries the time.
  const auto stamped = base::Regexp::MustCompile(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z\] )");
  std::istringstream lines(text.substr(text.find("starting") - 33));
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(stamped.MatchString(line)) << line;
}

TEST_F(MonitorTest, OutputHeldOpenByADescendantIsNotWaitedForEver) {
  const std::string pidfile = dir_.path() + "/sleeper";
  // The sleeper inherits both pipes and outlives the backend.
  ASSERT_FALSE(run(script("sleep 60 & echo $! > " + pidfile + "; echo backend done")));
  pid_t sleeper = std::stoi(readFile(pidfile));
  ::kill(sleeper, SIGKILL);
  EXPECT_NE(log().find("backend exited cleanly"), std::string::npos);
}

// A console that takes nothing (a full disk) loses the backend's output, not the backend: its
// streams are still read, so it never waits to write a line.
TEST_F(MonitorTest, ABackendIsNotHeldByAConsoleThatFails) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::string rc = dir_.path() + "/rc";
  // Four times a pipe's buffer on each stream; a writer left unread gives up after 5 s.
  const std::string program =
      script("timeout 5 head -c 262144 /dev/zero >&2; e=$?; timeout 5 head -c 262144 /dev/zero; echo $e $? > " + rc);
  base::Error err = runMonitor(program, {}, Options{dir_.path() + "/log", full, full});
  ::close(full);
  EXPECT_EQ(readFile(rc), "0 0\n");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(log().find("] copying the backend's output: no space left on device\n"), std::string::npos) << log();
  EXPECT_NE(log().find("backend exited cleanly"), std::string::npos) << log();
  // What the console could not take is still in the log.
  const std::string text = log();
  EXPECT_GE(std::count(text.begin(), text.end(), '\0'), 2 * 262144) << "log of " << text.size() << " bytes";
}

TEST_F(MonitorTest, FailuresOfTheMonitorItself) {
  base::Error missing = run(dir_.path() + "/no-such-backend");
  EXPECT_EQ(ExitCode(missing), 1);
  EXPECT_NE(log().find("failed to start backend: "), std::string::npos) << log();

  // A file in the log folder's place.
  std::ofstream(dir_.path() + "/file") << "x";
  base::Error nolog = runMonitor(script("exit 0"), {}, Options{dir_.path() + "/file/log", out_, err_});
  EXPECT_EQ(nolog.Message().rfind("failed to create log directory: ", 0), 0u) << nolog.Message();
  EXPECT_EQ(ExitCode(nolog), 1);
}

}  // namespace
}  // namespace norvak::corehost::monitor
