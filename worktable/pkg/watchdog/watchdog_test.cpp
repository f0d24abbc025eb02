/*
 * Tests the watchdog at two levels: Start on a pipe inside this process, and the built program run
 * as a child with its standard input as the pipe. The first level holds the write end itself, so
 * it decides when the input ends and can check that stop stays quiet until then. The program tests
 * share a fixture that points the child at a temporary directory, and they judge it by exit
 * status, output and the socket file it makes and removes.
 */
#include "worktable/pkg/watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/watchdog/watchdog.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::worktable::watchdog {
namespace {

const std::string kHandshake(::norvak::watchdog::kHandshake);

// Owns both ends of a pipe. The write end can be closed early, which is how a test produces the
// end of input.
struct pipeFds {
  int r = -1, w = -1;
  pipeFds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~pipeFds() {
    if (r >= 0) ::close(r);
    closeWrite();
  }
  void write(const std::string& s) { EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWrite() {
    if (w >= 0) ::close(w);
    // Marking the end as closed keeps the destructor from closing the same number again, which by
    // then could belong to another open file.
    w = -1;
  }
};

TEST(WatchdogTest, HandshakeThenTheEndOfInputSignalsStopOnce) {
  struct Case {
    std::string name;
    std::string input;  // written before the write end closes
    std::string err;    // of Start; empty: it starts the watcher
  };
  // The handshake is 69 bytes long: 68 bytes run out before it is complete, while 69 wrong ones
  // are read in full and fail the comparison instead.
  const std::vector<Case> cases = {
      {"short", kHandshake.substr(0, 68), "Failed to read watchdog handshake"},
      {"nothing", "", "Failed to read watchdog handshake"},
      {"wrong", std::string(69, 'x'), "Watchdog handshake failed"},
      {"right, then more bytes", kHandshake + "trailing bytes are read and dropped", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeFds p;
    p.write(c.input);
    // The failing cases close the write end first, since Start would otherwise block on the short
    // input, waiting for bytes that never come.
    if (!c.err.empty()) p.closeWrite();
    auto stop = std::make_shared<StopQueue>(1);
    base::Task watcher;
    base::Error err = Start(p.r, stop, &watcher);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // Bytes after the handshake do not stop it; only the end of input does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stop->TryRecv().has_value());
    p.closeWrite();
    // Recv waits for the watcher to notice the end of input, so no sleep is needed here.
    EXPECT_EQ(stop->Recv(), std::optional<bool>(true));
    // The watcher closes the queue after it sends, so without the join the check for a closed
    // queue could run too early.
    watcher.Join();
    bool closed = false;
    EXPECT_FALSE(stop->TryRecv(&closed).has_value());
    EXPECT_TRUE(closed);
  }
}

// The program itself: its flags, and its life tied to its standard input.
class ProgramTest : public ::testing::Test {
 protected:
  // The child processes inherit these variables. gtest builds a new fixture for each test, so
  // servers of different tests get different pipe directories and do not collide.
  void SetUp() override {
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    env_.Set("HOME", dir_.Join("home"));
    env_.Set("NORVAK_HOST", "unix://" + dir_.Join("no-engine.sock"));
  }
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

TEST_F(ProgramTest, FlagsAnswerWithTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a part of standard output and error together
  };
  const std::vector<Case> cases = {
      {{"-version", "-watchdog", "-socket", "x"}, 0, "Norvak Dod Odaruvorovaz version v0.2.7 (2024/02/29)\n"},
      {{"-h"}, 0, "Path to the socket to listen to"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
  };
  // The flag rows need no handshake: even with -watchdog present, -version answers and exits with
  // status 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    base::Command cmd(NORVAK_WORKTABLE_PATH, c.args);
    auto [out, err] = cmd.CombinedOutput();
    EXPECT_EQ(cmd.ExitCode(), c.status) << out;
    EXPECT_TRUE(base::Contains(out, c.output)) << out;
  }
  // The version flag starts nothing: no pipe was made.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("pipes/norvakDevEnvApiServer")));
}

TEST_F(ProgramTest, WatchdogEndsTheServerWithItsInputAndASecondServerOfThePipeFails) {
  base::Command first(NORVAK_WORKTABLE_PATH, {"-watchdog", "-analytics", "silent"});
  std::string out;
  first.Stdout = base::Stdio::Capture(&out);
  first.Stderr = base::Stdio::Capture(&out);
  // The pipe is set up before Start, because the child receives its standard input when it is
  // launched.
  auto in = first.StdinPipe();
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(first.Start());
  ASSERT_FALSE((*in)->Write(kHandshake + "more"));
  const std::string sock = dir_.Join("pipes/norvakDevEnvApiServer");
  // Polls for the socket file for up to 200 times 25 ms, about 5 seconds, as the server needs a
  // moment to create it.
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(std::filesystem::exists(sock));

  // Runs without -watchdog, so it needs no handshake and its status 1 comes from the pipe that the
  // first server already holds.
  base::Command second(NORVAK_WORKTABLE_PATH, {"-analytics", "silent"});
  auto [secondOut, secondErr] = second.CombinedOutput();
  EXPECT_EQ(second.ExitCode(), 1) << secondOut;
  // Asking over the same socket shows that the failed second start did not remove or take over the
  // first server's pipe.
  base::Command curl("curl", {"-sS", "--max-time", "30", "--unix-socket", sock, "http://localhost/devenvironments/list"});
  auto [listed, curlErr] = curl.Output();
  EXPECT_EQ(listed, "[]\n");  // the first still serves

  // Closing the child's input is the only stop signal it gets; an exit status of 0 shows that it
  // shut down in order.
  ASSERT_FALSE((*in)->Close());
  EXPECT_FALSE(first.Wait()) << out;
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_TRUE(base::Contains(out, "Received watchdog signal, exiting")) << out;
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the pipe outlived its server";
}

TEST_F(ProgramTest, AWrongHandshakeEndsTheProgramWithStatusOne) {
  base::Command cmd(NORVAK_WORKTABLE_PATH, {"-watchdog", "-analytics", "silent"});
  std::string out;
  cmd.Stdout = base::Stdio::Capture(&out);
  cmd.Stderr = base::Stdio::Capture(&out);
  auto in = cmd.StdinPipe();
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(cmd.Start());
  ASSERT_FALSE((*in)->Write(std::string(69, 'x')));
  ASSERT_FALSE((*in)->Close());
  cmd.Wait().IgnoreError();  // the status is what counts
  EXPECT_EQ(cmd.ExitCode(), 1);
  // The second half of this text is the message Start returns for a handshake of full length that
  // differs.
  EXPECT_TRUE(base::Contains(out, "Watchdog setup failedWatchdog handshake failed")) << out;
}

}  // namespace
}  // namespace norvak::worktable::watchdog
