#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "base/testmain/threads.h"
#include "base/testmain/wait.h"

namespace norvak::base {
namespace {

using namespace std::chrono_literals;

Command Shell(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

// How a child ends, and what waiting for it says.
struct ExitCase {
  std::string script;
  std::string err;
  int exit_code;
  int signal;
};
const ExitCase kExitCases[] = {
    {"exit 0", "", 0, 0},
    {"exit 3", "exit status 3", 3, 0},
    {"kill -KILL $$", "signal: killed", -1, SIGKILL},
    {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
};

TEST(CommandTest, ExitStatusAndErrors) {
  for (const auto& c : kExitCases) {
    SCOPED_TRACE(c.script);
    Command cmd = Shell(c.script);
    Error err = cmd.Run();
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(cmd.ExitCode(), c.exit_code);
    EXPECT_EQ(cmd.TermSignal(), c.signal);
    if (err) {
      EXPECT_NE(As<ExitError>(err), nullptr);
    }
  }
}

// The start blocks every signal while the child shares this process's memory: the child
// must still begin with nothing blocked, and the caller's own mask must come back as it was.
TEST(CommandTest, ChildStartsUnblockedAndTheCallersMaskIsKept) {
  sigset_t stop, before, after;
  sigemptyset(&stop);
  sigaddset(&stop, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
  std::string out;
  Command cmd("/bin/grep", {"^SigBlk:", "/proc/self/status"});
  cmd.Stdout = Stdio::Capture(&out);
  Error err = cmd.Run();
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

TEST(CommandTest, StartFailures) {
  Command missing("norvak-no-such-program", {"x"});
  EXPECT_EQ(missing.Run().Message(), "exec: \"norvak-no-such-program\": executable file not found in $PATH");
  Command bad_path("/nonexistent/program");
  EXPECT_EQ(bad_path.Run().Message(), "fork/exec /nonexistent/program: no such file or directory");
  Command bad_dir("/bin/true");
  bad_dir.Dir = "/nonexistent/dir";
  EXPECT_EQ(bad_dir.Run().Message(), "chdir /nonexistent/dir: no such file or directory");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Command canceled(ctx, "/bin/true");
  EXPECT_EQ(canceled.Run(), ErrCanceled);
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");
}

// The installation's programs carry the Windows extension; a bare name finds them, a name with
// an extension of its own is taken as it is.
TEST(CommandTest, ABareNameFindsItsExeProgram) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("norvak-lookpath-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* name : {"norvak-tool.exe", "norvak-both", "norvak-both.exe"}) {
    const fs::path p = dir / name;
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::permissions(p, fs::perms::owner_all);
  }
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.string()).c_str(), 1);
  auto tool = LookPath("norvak-tool");
  auto both = LookPath("norvak-both");
  auto dotted = LookPath("norvak-tool.sh");
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
  ASSERT_TRUE(tool.ok()) << tool.error().Message();
  EXPECT_EQ(*tool, (dir / "norvak-tool.exe").string());
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, (dir / "norvak-both").string());
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error().Message(), "exec: \"norvak-tool.sh\": executable file not found in $PATH");
}

TEST(CommandTest, PipesToAndFromCat) {
  Command cat("cat");
  auto in = cat.StdinPipe();
  auto out = cat.StdoutPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(cat.Start().ok());
  EXPECT_TRUE((*in)->Write("hello\nworld\n").ok());
  (*in)->Close().IgnoreError();
  EXPECT_EQ(*(*out)->ReadAll(), "hello\nworld\n");
  EXPECT_TRUE(cat.Wait().ok());
  EXPECT_EQ(cat.Wait().Message(), "exec: Wait was already called");
}

TEST(CommandTest, OutputAndCombinedOutput) {
  const std::string script = "echo out; echo err >&2; exit 2";
  auto [out, err] = Shell(script).Output();
  EXPECT_EQ(out, "out\n");
  ASSERT_NE(As<ExitError>(err), nullptr);
  EXPECT_EQ(As<ExitError>(err)->stderr_output, "err\n");

  auto [both, err2] = Shell(script).CombinedOutput();
  EXPECT_EQ(both, "out\nerr\n");
  EXPECT_EQ(err2.Message(), "exit status 2");

  Command twice = Shell("true");
  std::string sink;
  twice.Stdout = Stdio::Capture(&sink);
  EXPECT_EQ(twice.Output().second.Message(), "exec: Stdout already set");
}

TEST(CommandTest, EnvDirAndInheritedDescriptors) {
  auto dir = std::filesystem::temp_directory_path() / ("norvak-cmd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Command cmd = Shell("echo \"$FOO\"; pwd; test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked || echo closed");
  cmd.Env = std::vector<std::string>{"FOO=bar"};
  cmd.Dir = dir.string();
  auto [out, err] = cmd.Output();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out, "bar\n" + std::filesystem::canonical(dir).string() + "\nclosed\n");
  close(leaky);
  std::filesystem::remove_all(dir);
}

TEST(CommandTest, SocketActivationPassesListenFdsWithTheChildsPid) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  setenv("LISTEN_FDS", "9", 1);  // a stale value from our own activation is replaced
  Command cmd = Shell("test \"$LISTEN_PID\" = \"$$\" && echo \"fds=$LISTEN_FDS\" && echo hi >&3");
  unsetenv("LISTEN_FDS");
  cmd.ExtraFiles = {sv[1]};
  cmd.ListenFds = true;
  auto [out, err] = cmd.Output();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out, "fds=1\n");
  close(sv[1]);
  char buf[8] = {};
  EXPECT_EQ(read(sv[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "hi\n");
  close(sv[0]);
}

TEST(CommandTest, ContextCancelKillsAHangingChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command cmd(ctx, "sleep", {"100"});
  ASSERT_TRUE(cmd.Start().ok());
  cancel();
  EXPECT_EQ(cmd.Wait().Message(), "signal: killed");

  // A child that ignores the cancel signal is killed after WaitDelay.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  Command stubborn(ctx2, "/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 100"});
  stubborn.CancelSignal = SIGTERM;
  stubborn.WaitDelay = 50ms;
  auto out = stubborn.StdoutPipe();
  ASSERT_TRUE(stubborn.Start().ok());
  char buf[6];
  ASSERT_EQ(*(*out)->Read(buf, sizeof buf), 6u);  // the trap is set
  cancel2();
  EXPECT_EQ(stubborn.Wait().Message(), "signal: killed");
}

// The signal comes when the starting thread ends, however the child is doing; without it the
// child lives on.
TEST(CommandTest, ParentDeathSignalEndsTheChildWithItsStarter) {
  for (int sig : {SIGKILL, 0}) {
    SCOPED_TRACE(sig);
    Command cmd("sleep", {"100"});
    cmd.ParentDeathSignal = sig;
    std::thread([&] { ASSERT_TRUE(cmd.Start().ok()); }).join();
    if (sig == 0) {
      EXPECT_EQ(::kill(cmd.Pid(), 0), 0);
      ::kill(cmd.Pid(), SIGTERM);
      EXPECT_EQ(cmd.Wait().Message(), "signal: terminated");
    } else {
      EXPECT_EQ(cmd.Wait().Message(), "signal: killed");
    }
  }
}

TEST(CommandTest, WaitDelayAbandonsOutputHeldByAGrandchild) {
  std::string out;
  Command cmd = Shell("sleep 100 & echo $!");
  cmd.Stdout = Stdio::Capture(&out);
  cmd.WaitDelay = 50ms;
  EXPECT_EQ(cmd.Run(), ErrWaitDelay);
  pid_t grandchild = std::atoi(out.c_str());
  ASSERT_GT(grandchild, 0);
  kill(grandchild, SIGKILL);
}

// What done hears, as a future.
struct Heard {
  std::promise<Error> got;
  std::future<Error> future = got.get_future();
  std::function<void(Error)> Done() {
    return [this](Error err) { got.set_value(std::move(err)); };
  }
  std::string Message() {
    if (future.wait_for(30s) != std::future_status::ready) return "<no call>";
    Error err = future.get();
    return err ? err.Message() : "";
  }
};

// A child that waits for its standard input to end.
struct Reader {
  Command cmd{"/bin/sh", {"-c", "read x; exit 4"}};
  std::shared_ptr<PipeFile> in;
  Reader() {
    auto pipe = cmd.StdinPipe();
    EXPECT_TRUE(pipe.ok());
    if (pipe.ok()) in = *pipe;
    EXPECT_FALSE(cmd.Start()) << "starting the reader";
  }
  ~Reader() {
    if (in) in->Close().IgnoreError();
  }
};

bool Reaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(CommandWaitAsyncTest, DoneHearsWhatWaitWouldWithTheOutputIn) {
  for (const auto& c : kExitCases) {
    SCOPED_TRACE(c.script);
    std::string out;
    Command cmd = Shell("echo out; " + c.script);
    cmd.Stdout = Stdio::Capture(&out);
    ASSERT_FALSE(cmd.Start());
    std::string seen;
    Heard heard;
    ChildWait wait = cmd.WaitAsync("child wait test", [&](Error err) {
      seen = out;  // the copy has ended before done runs
      heard.Done()(std::move(err));
    });
    EXPECT_EQ(heard.Message(), c.err);
    EXPECT_EQ(seen, "out\n");
    EXPECT_EQ(cmd.ExitCode(), c.exit_code);
    EXPECT_EQ(cmd.TermSignal(), c.signal);
    EXPECT_TRUE(Reaped(cmd.Pid()));
  }
  Command never("/bin/true");
  Heard heard;
  ChildWait wait = never.WaitAsync("child wait test", heard.Done());
  EXPECT_EQ(heard.Message(), "exec: not started");
}

TEST(CommandWaitAsyncTest, ADroppedWaitKillsAndReapsAndNeverCalls) {
  Reader r;
  bool called = false;
  ChildWait wait = r.cmd.WaitAsync("child wait test", [&](Error) { called = true; });
  wait.Reset();
  EXPECT_FALSE(called);
  EXPECT_EQ(r.cmd.TermSignal(), SIGKILL);
  EXPECT_TRUE(Reaped(r.cmd.Pid()));
  EXPECT_EQ(r.cmd.Signal(SIGTERM), ErrProcessDone);
}

// done may let go of the wait and of the command it belongs to.
TEST(CommandWaitAsyncTest, DoneMayDropItsOwnWaitAndCommand) {
  struct Owner {
    Command cmd = Shell("exit 0");
    ChildWait wait;
  };
  auto owner = std::make_shared<Owner>();
  ASSERT_FALSE(owner->cmd.Start());
  std::promise<void> ended;
  std::mutex stored;  // the wait is stored before done may drop it
  Owner* raw = owner.get();
  {
    std::lock_guard lock(stored);
    raw->wait = raw->cmd.WaitAsync("child wait test", [&, owner = std::move(owner)](Error err) mutable {
      std::lock_guard l(stored);
      EXPECT_FALSE(err);
      owner->wait.Reset();
      owner.reset();
      ended.set_value();
    });
  }
  EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  // done still holds the lock as it sets the promise: the lock and the promise live in this
  // frame, which must outlast done's last touch of them.
  const std::lock_guard after(stored);
}

// Many children waited for at once hold no thread while they run.
TEST(CommandWaitAsyncTest, ManyAtOnceHoldNoThread) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  constexpr int kChildren = 32;
  std::vector<std::unique_ptr<Command>> cmds;
  std::vector<ChildWait> waits;
  std::atomic<int> done{0};
  std::atomic<int> clean{0};
  for (int i = 0; i < kChildren; ++i) {
    cmds.push_back(std::make_unique<Command>("/bin/sh", std::vector<std::string>{"-c", "read x; exit 0"}));
    cmds.back()->Stdin = Stdio::Fd(fds[0]);
    ASSERT_FALSE(cmds.back()->Start());
    waits.push_back(cmds.back()->WaitAsync("child wait many", [&](Error err) {
      if (!err) clean++;
      done++;
    }));
  }
  close(fds[0]);
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"child wait many"}).empty(); }));
  EXPECT_EQ(done.load(), 0);
  close(fds[1]);  // every reader ends
  EXPECT_TRUE(testmain::WaitUntil([&] { return done.load() == kChildren; }));
  EXPECT_EQ(clean.load(), kChildren);
  for (auto& c : cmds) EXPECT_TRUE(Reaped(c->Pid()));
}

// Makes pidfd_open fail in this process as on a kernel without it (ENOSYS). Running out of
// descriptors would too, but the sanitizers then misreport, as they probe memory through a pipe.
bool NoPidDescriptors() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// In a process of its own, started afresh, whose pidfd_open fails: a worker waits instead.
TEST(CommandWaitAsyncTest, WithoutAPidDescriptorAWorkerWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // what fails below is then shown with the exit
        if (!NoPidDescriptors()) {
          std::fprintf(stderr, "installing the filter: %s\n", std::strerror(errno));
          std::_Exit(2);
        }
        {
          Reader ends;
          Heard heard;
          ChildWait wait = ends.cmd.WaitAsync("child wait fb", heard.Done());
          EXPECT_TRUE(testmain::WaitUntil([] { return !testmain::ThreadsNamed({"child wait fb"}).empty(); }));
          ends.in->Close().IgnoreError();
          EXPECT_EQ(heard.Message(), "exit status 4");

          // Dropped while the worker waits: the kill ends that wait, and done is not called.
          Reader dropped;
          bool called = false;
          wait = dropped.cmd.WaitAsync("child wait fb", [&](Error) { called = true; });
          EXPECT_TRUE(testmain::WaitUntil([] { return !testmain::ThreadsNamed({"child wait fb"}).empty(); }));
          wait.Reset();
          EXPECT_FALSE(called);
          EXPECT_EQ(dropped.cmd.TermSignal(), SIGKILL);
          EXPECT_TRUE(Reaped(dropped.cmd.Pid()));
        }
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvak::base
