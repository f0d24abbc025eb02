#include "common/pkg/windows/wsl/wslexec/wslexec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "standins/wsl/wsl.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::windows::wsl::wslexec {
namespace {

using ::testing::HasSubstr;
using logger::testing::StringWriter;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned. An empty optional records that the variable was unset, which differs from set but
    // empty, so the destructor can restore either state.
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WSLWriterTest, ConvertsWhatLooksLikeUTF16AndPassesTheRest) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::string version = "WSL version: 2.1.5.0\r\n";
  // The expected bytes follow from pairing the input low byte first. "\r\nab" is 0D 0A 61 62, read
  // as the units 0x0A0D and 0x6261, which take three UTF-8 bytes each. The units 0xD83D 0xDE00
  // join into U+1F600, while 0xDC00 alone becomes U+FFFD. Two bytes are too few to be judged
  // UTF-16 and pass unchanged.
  for (auto& c : std::vector<Case>{
           {"UTF-16LE version line", norvak::wsl::ToUTF16LE(version), version},
           {"UTF-8 version line", version, version},
           {"one byte", std::string("\0", 1), std::string("\0", 1)},
           {"two bytes", std::string("A\0", 2), std::string("A\0", 2)},
           {"byte-order mark first", std::string("\xFF\xFE" "A\0", 4), std::string("\xFF\xFE" "A\0", 4)},
           // A control character in second place makes UTF-8 look like UTF-16.
           {"UTF-8 starting with a line break", "\r\nab", "\xE0\xA8\x8D\xE6\x89\xA1"},
           {"surrogate pair", std::string("A\0\x3D\xD8\x00\xDE", 6), "A\xF0\x9F\x98\x80"},
           {"lone surrogate", std::string("A\0\x00\xDC", 4), "A\xEF\xBF\xBD"},
           {"odd length", std::string("A\0B\0C", 5), "AB"},
           {"non-ASCII", norvak::wsl::ToUTF16LE("Stopp\xC3\xA9"), "Stopp\xC3\xA9"},
       }) {
    auto sink = std::make_shared<StringWriter>();
    auto [n, err] = NewWriter(sink)->Write(c.in);
    EXPECT_FALSE(err) << c.what;
    // The count is that of the input, whatever the sink received: the odd-length case reports 5
    // although only the two bytes "AB" come out.
    EXPECT_EQ(n, c.in.size()) << c.what;
    EXPECT_EQ(sink->out, c.out) << c.what;
  }
  // A surrogate pair far into a long chunk survives.
  std::string long_text(5000, 'x');
  // The 'y' only marks the place the pair takes; both the input and the expected text leave it
  // out. The 2047 letters before it fill 4094 bytes, so the pair sits at bytes 4094 to 4097 and
  // would be split by any handling in 4096-byte pieces.
  long_text[2047] = 'y';
  std::string in = norvak::wsl::ToUTF16LE(long_text.substr(0, 2047)) + std::string("\x3D\xD8\x00\xDE", 4) +
                   norvak::wsl::ToUTF16LE(long_text.substr(2048));
  auto sink = std::make_shared<StringWriter>();
  ASSERT_FALSE(NewWriter(sink)->Write(in).second);
  EXPECT_EQ(sink->out, long_text.substr(0, 2047) + "\xF0\x9F\x98\x80" + long_text.substr(2048));
}

TEST(FlagSupportedTest, UsageTextMeansTheFlagIsUnknown) {
  struct Case {
    std::string output;
    bool supported;
  };
  // Empty output and an ordinary failure both count as supported, since only "--help" in a line,
  // at any place in it, speaks against the flag. In the last case that text stands behind a line
  // of 71680 bytes and is never reached.
  for (auto& c : std::vector<Case>{
           {"", true},
           {"Error code: Wsl/E_FAIL\r\n", true},
           {"Invalid command line argument: --version\r\nPlease use 'wsl.exe --help' to get a list.\r\n", false},
           {"Usage: wsl.exe [Argument]\n    --help\n", false},
           // The scan ends at an overlong line.
           {std::string(70 * 1024, 'a') + "\n--help\n", true},
       }) {
    // The cut to 60 characters keeps a failure of the overlong case from printing the whole line.
    EXPECT_EQ(FlagSupported(c.output), c.supported) << c.output.substr(0, 60);
  }
}

constexpr const char* kDirPrefix = "/tmp/norvak-wslexec-test-";

class WSLExecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { norvak::wsl::testing::RemoveLeftovers(kDirPrefix); }

  void SetUp() override {
    // The process number keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = kDirPrefix + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (imported_) {
      base::Command stop(NORVAK_WSL_PATH, {"--terminate", "alpha"});
      stop.Env = {"NORVAK_WSL_DIR=" + dir_ + "/wsl"};
      stop.Run().IgnoreError();
    }
    // With an error code remove_all reports failure instead of throwing, and a failed cleanup does
    // not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  bool imported_ = false;
};

TEST_F(WSLExecTest, CommandsGetTheProgramAndEnvironment) {
  // An inherited WSL_UTF8 of 0 is overridden by the entry appended last.
  ScopedEnv inherited("WSL_UTF8", "0");
  ScopedEnv e2e("E2E_TEST_WSL_PATH", NORVAK_WSL_PATH);
  auto cmd = NewWSLExec()->CommandContext(base::Context::Background(), {"-l", "-v"});
  EXPECT_EQ(cmd->GetArgs(), (std::vector<std::string>{NORVAK_WSL_PATH, "-l", "-v"}));
  EXPECT_EQ(cmd->GetPath(), NORVAK_WSL_PATH);
  // Environ is not part of the WSLCommand interface, hence the cast to the concrete class.
  auto env = static_cast<wslCommand*>(cmd.get())->Environ();
  // Asserted rather than expected, because back() on an empty vector is undefined.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "WSL_UTF8=1");
  EXPECT_THAT(env, ::testing::Contains("WSL_UTF8=0"));
}

TEST_F(WSLExecTest, RunsTheStandInAndConvertsItsOutput) {
  ScopedEnv e2e("E2E_TEST_WSL_PATH", NORVAK_WSL_PATH);
  ScopedEnv root("NORVAK_WSL_DIR", (dir_ + "/wsl").c_str());
  auto exec = NewWSLExec();
  auto ctx = base::Context::Background();

  auto out = std::make_shared<StringWriter>();
  auto version = exec->CommandContext(ctx, {"--version"});
  ASSERT_FALSE(version->WithStdout(out).Run());
  EXPECT_THAT(out->out, ::testing::StartsWith("WSL version: 2.1.5.0\r\nKernel version: "));

  // A failed command: exit code, command line (the program named twice), output, cause.
  auto list_out = std::make_shared<StringWriter>();
  auto list = exec->CommandContext(ctx, {"-l", "-v", "--all"});
  auto err = list->WithStdout(list_out).Run();
  ASSERT_TRUE(err);
  auto wrapped = NewWSLCommandError(ctx, *list, list_out->out, err);
  EXPECT_EQ(wrapped.Message(), std::string("exit code: 1: running WSL command wsl ") + NORVAK_WSL_PATH +
                                   " -l -v --all: Windows Subsystem for Linux has no installed distributions.\r\n"
                                   ": exit status 1");
  EXPECT_NE(base::As<base::ExitError>(wrapped), nullptr);
  EXPECT_NE(base::As<errordef::NorvakDesktopError>(wrapped), nullptr);

  // An unknown flag: the usage text tells it apart from a failed command.
  auto bad_out = std::make_shared<StringWriter>();
  // The temporary command lives to the end of the full expression, so Run has finished and the
  // output is complete before the next line reads it.
  ASSERT_TRUE(exec->CommandContext(ctx, {"--frobnicate"})->WithStdout(bad_out).Run());
  EXPECT_FALSE(FlagSupported(bad_out->out));

  // Commands inside a distribution: input in, output out, unconverted.
  ASSERT_FALSE(norvak::wsl::testing::MakeImage(dir_, dir_ + "/image.tar"));
  ASSERT_FALSE(exec->CommandContext(ctx, {"--import", "alpha", dir_ + "/alpha", dir_ + "/image.tar", "--version", "2"})
                   ->Run());
  // Set only after the import succeeded; a failed assertion above leaves the test early and
  // TearDown then has nothing to terminate.
  imported_ = true;
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  // The 15 bytes fit in the pipe's buffer, so the write does not block although nobody reads yet.
  // Closing the write end afterwards lets cat see the end of its input; otherwise it would wait
  // for more.
  ASSERT_EQ(write(in[1], "through the VM\n", 15), 15);
  close(in[1]);
  auto cat_out = std::make_shared<StringWriter>();
  auto cat_err = std::make_shared<StringWriter>();
  // The user name goes to standard error, so one run shows both that -u took effect and that the
  // two streams stay apart.
  auto cat = exec->CommandContext(ctx, {"-d", "alpha", "-u", "alice", "-e", "sh", "-c", "cat; id -un >&2"});
  EXPECT_FALSE(cat->WithStdin(in[0]).WithStdout(cat_out).WithStderr(cat_err).Run());
  close(in[0]);
  EXPECT_EQ(cat_out->out, "through the VM\n");
  EXPECT_EQ(cat_err->out, "alice\n");
}

// A line scanner given both streams (kindling's start is watched so) reads them as the
// program wrote them, never from two writers at once.
TEST_F(WSLExecTest, OneWriterOfBothStreamsGetsThemInOrder) {
  ScopedEnv e2e("E2E_TEST_WSL_PATH", "/bin/sh");
  struct Recorder : logger::Writer {
    std::string text;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    base::Partial<size_t> Write(std::string_view p) override {
      // fetch_add returns the count before the addition, so anything but 0 means another Write is
      // still inside. The recorder takes no lock on purpose: a lock would hide the overlap it is
      // there to detect.
      if (inside.fetch_add(1) != 0) overlapped = true;
      text.append(p);
      inside.fetch_sub(1);
      return {p.size(), {}};
    }
  };
  auto both = std::make_shared<Recorder>();
  auto cmd = NewWSLExec()->CommandContext(
      base::Context::Background(),
      {"-c", "i=0; while [ $i -lt 300 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done"});
  ASSERT_FALSE(cmd->WithStdout(both).WithStderr(both).Run());
  std::string want;
  // The exact alternation out0, err0, out1, err1 up to err299 holds only if both streams share one
  // ordered path; two separately copied pipes could deliver the same 600 lines in another order.
  for (int i = 0; i < 300; i++) want += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
  EXPECT_EQ(both->text, want);
  EXPECT_FALSE(both->overlapped.load());
}

// A program that writes now and then holds no thread for its output while it is quiet: what it
// writes later still arrives, and its end ends the copy.
TEST_F(WSLExecTest, AQuietProgramsOutputHoldsNoThread) {
  ScopedEnv e2e("E2E_TEST_WSL_PATH", "/bin/sh");
  struct Recorder : logger::Writer {
    // The test reads the text while the program still runs and its output is being copied, so both
    // sides need the lock.
    std::mutex m;
    std::string text;
    base::Partial<size_t> Write(std::string_view p) override {
      std::lock_guard l(m);
      text.append(p);
      return {p.size(), {}};
    }
    std::string Text() {
      std::lock_guard l(m);
      return text;
    }
  };
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  auto out = std::make_shared<Recorder>(), err = std::make_shared<Recorder>();
  auto cmd = NewWSLExec()->CommandContext(base::Context::Background(),
                                          {"-c", "echo first; echo oops >&2; read line; echo \"$line\""});
  ASSERT_FALSE(cmd->WithStdin(in[0]).WithStdout(out).WithStderr(err).Start());
  // The child has its own copy of the read end; this one stays the caller's to close.
  close(in[0]);
  // Both first lines must have arrived before threads are counted. Otherwise the check could pass
  // merely because copying had not begun.
  ASSERT_TRUE(testmain::WaitUntil([&] { return out->Text() == "first\n" && err->Text() == "oops\n"; }));
  auto holders = [] { return testmain::ThreadsNamed({"wsl output copy"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  ASSERT_EQ(write(in[1], "second\n", 7), 7);
  close(in[1]);
  EXPECT_FALSE(cmd->Wait());
  EXPECT_EQ(out->Text(), "first\nsecond\n");
  EXPECT_EQ(err->Text(), "oops\n");
}

// A program whose output outlives it (a child keeps the pipe open) gets the wait delay for its
// copy, which is then given up: the command reports it, and nothing copies on.
TEST_F(WSLExecTest, AnOutputThatOutlivesItsProgramIsGivenUpAfterTheWaitDelay) {
  ScopedEnv e2e("E2E_TEST_WSL_PATH", "/bin/sh");
  auto out = std::make_shared<StringWriter>();
  // The background sleep inherits standard output and keeps the pipe open after the shell has
  // exited. The shell prints the sleep's process number so that the test can find it.
  auto cmd = NewWSLExec()->CommandContext(base::Context::Background(), {"-c", "sleep 1000 & echo $!"});
  // Replaces the default of 5 s, which the test would otherwise have to sit out.
  cmd->WithWaitDelay(std::chrono::milliseconds(50));
  ASSERT_FALSE(cmd->WithStdout(out).Start());
  EXPECT_TRUE(base::Is(cmd->Wait(), base::ErrWaitDelay));
  const pid_t child = atoi(out->out.c_str());
  // atoi yields 0 for text that is no number, and kill with 0 would signal the test's own process
  // group, so the check has to stop the test before the kill.
  ASSERT_GT(child, 0) << out->out;
  kill(child, SIGKILL);
  // The loop's worker that ran the copy keeps its name for a moment after.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"wsl output copy"}).empty(); }));
}

// What Wait would report, through WaitAsync when async.
base::Error WaitFor(WSLCommand& cmd, bool async) {
  if (!async) return cmd.Wait();
  // get() blocks until the callback has delivered the error, which turns the asynchronous form
  // back into a blocking one and lets one test body cover both.
  std::promise<base::Error> exited;
  cmd.WaitAsync([&](base::Error err) { exited.set_value(std::move(err)); });
  return exited.get_future().get();
}

TEST_F(WSLExecTest, AWaitForARunningProgramHoldsNoThreadAndHearsItsEnd) {
  ScopedEnv e2e("E2E_TEST_WSL_PATH", "/bin/sh");
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  auto out = std::make_shared<StringWriter>();
  auto cmd = NewWSLExec()->CommandContext(base::Context::Background(), {"-c", "read line; echo \"$line\"; exit 3"});
  ASSERT_FALSE(cmd->WithStdin(in[0]).WithStdout(out).Start());
  close(in[0]);
  std::promise<base::Error> exited;
  auto result = exited.get_future();
  cmd->WaitAsync([&](base::Error err) { exited.set_value(std::move(err)); });
  auto holders = [] { return testmain::ThreadsNamed({"wsl command exit", "wsl output copy"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  // The shell is still blocked in read, so a result within these 50 ms would mean the end was
  // reported before the program ended.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(write(in[1], "second\n", 7), 7);
  close(in[1]);
  base::Error err = result.get();
  auto* exit = base::As<base::ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(out->out, "second\n");  // copied whole before the end is reported
}

// Dropped while its program runs, a command kills it and its wait never reports: nothing is
// left running for it.
TEST_F(WSLExecTest, ACommandDroppedWhileItsWaitPendsLeavesNothingRunning) {
  ScopedEnv e2e("E2E_TEST_WSL_PATH", "/bin/sleep");
  auto cmd = NewWSLExec()->CommandContext(base::Context::Background(), {"1000"});
  ASSERT_FALSE(cmd->Start());
  // Read before the reset, since the number can't be asked for once the command is gone.
  const pid_t pid = static_cast<wslCommand*>(cmd.get())->Cmd.Pid();
  std::atomic<bool> reported{false};
  cmd->WaitAsync([&](base::Error) { reported = true; });
  cmd.reset();
  // Signal 0 delivers nothing and only tests whether the process exists. A killed but unreaped
  // process would still be found, so failure right after the reset shows that the destructor
  // itself waited for the end.
  EXPECT_NE(kill(pid, 0), 0);  // reaped, not just killed
  // Leaves a callback that is wrongly still pending some time to run before the flag is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reported.load());
  EXPECT_TRUE(testmain::WaitUntil(
      [] { return testmain::ThreadsNamed({"wsl command exit", "wsl command kill"}).empty(); }));
}

TEST_F(WSLExecTest, TheEndOfTheContextStopsTheCommand) {
  ScopedEnv e2e("E2E_TEST_WSL_PATH", "/bin/sleep");
  struct Case {
    const char* what;
    bool custom_cancel_stops;  // the replaced cancel action ends the program itself
  };
  // Each of the three cases runs with the blocking wait and with the asynchronous one, six runs in
  // all. In the third the cancel action returns without touching the program, so only the 50 ms
  // wait delay can end a sleep of 1000 s.
  for (auto& c : {Case{"default kill", false}, Case{"cancel that stops it", true},
                  Case{"cancel that does not stop it, then the wait delay", false}})
  for (bool async : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (async ? ", waited on the loop" : ""));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto cmd = NewWSLExec()->CommandContext(ctx, {"1000"});
    std::atomic<int> cancels{0};
    bool replaced = std::string(c.what) != "default kill";
    if (replaced) {
      // The action is stored in the command, so it refers back to it by plain pointer, which is
      // valid while cmd lives.
      cmd->WithCommandCancelFunc([&, stop = c.custom_cancel_stops, raw = cmd.get()] {
        cancels++;
        if (stop) kill(static_cast<wslCommand*>(raw)->Cmd.Pid(), SIGTERM);
        return base::Error();
      });
      cmd->WithWaitDelay(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(cmd->Start());
    cancel();
    auto err = WaitFor(*cmd, async);
    ASSERT_TRUE(err);
    // A replaced action must run exactly once, also where it stops nothing; with the default kill
    // the counter is not connected and stays 0.
    EXPECT_EQ(cancels.load(), replaced ? 1 : 0);
    // The caller reports the context's end: the first form, without output or exit code.
    EXPECT_EQ(NewWSLCommandError(ctx, *cmd, "ignored", ctx.Err()).Message(),
              "running WSL command sleep /bin/sleep 1000: context canceled");
  }
}

}  // namespace
}  // namespace norvak::windows::wsl::wslexec
