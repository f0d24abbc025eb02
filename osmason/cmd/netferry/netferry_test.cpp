// netferry as corehost runs it in a distribution: its standard streams are corehost's stream,
// /run is the distribution's own (a folder of the test's, in a mount namespace of netferry's),
// and init's socket forwarder takes the stream over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/process.h"
#include "base/task.h"
#include "osmason/pkg/common/socket/socket.h"
#include "osmason/pkg/init/socketforwarder/socketforwarder.h"
#include "platform/env_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace norvak;

// One run of netferry; its standard error is read as it comes.
class Netferry {
 public:
  // inNamespace: with the folder run as its /run.
  Netferry(const std::string& run, std::vector<std::string> args, int stream, bool inNamespace) {
    std::vector<std::string> argv;
    if (inNamespace) {
      argv = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", "mount --bind \"$0\" /run && exec \"$@\"",
              run, NETFERRY_PATH};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    cmd_ = std::make_unique<base::Command>(inNamespace ? "unshare" : NETFERRY_PATH, argv);
    // Nowhere for a log file to go but the test's folder, which must stay empty; WSL names the
    // distribution to every program in it.
    cmd_->Env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + run + "/../home",
                                         "LOCALAPPDATA=" + run + "/../home/local", "WSL_DISTRO_NAME=norvak-desktop"};
    cmd_->ParentDeathSignal = SIGKILL;
    if (stream >= 0) {
      cmd_->Stdin = base::Stdio::Fd(stream);
      cmd_->Stdout = base::Stdio::Fd(stream);
    }
    auto pipe = cmd_->StderrPipe();
    EXPECT_TRUE(pipe.ok());
    EXPECT_FALSE(cmd_->Start());
    reader_ = base::Task("netferry stderr", [this, pipe = *pipe] {
      char buf[4096];
      while (true) {
        auto n = pipe->Read(buf, sizeof buf);
        std::lock_guard lock(m_);
        if (!n.ok() || *n == 0) {
          done_ = true;
          cv_.notify_all();
          return;
        }
        stderr_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }
  ~Netferry() {
    if (!waited_) ::kill(cmd_->Pid(), SIGKILL);
    Wait();
  }
  pid_t Pid() const { return cmd_->Pid(); }
  // Until standard error holds part (at most a minute: a fault fails rather than hangs).
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return done_ || stderr_.find(part) != std::string::npos; }) &&
           stderr_.find(part) != std::string::npos;
  }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    if (!waited_) {
      waited_ = true;
      reader_.Join();
      cmd_->Wait().IgnoreError();
    }
    return cmd_->TermSignal() ? 128 + cmd_->TermSignal() : cmd_->ExitCode();
  }
  std::string Stderr() {
    std::lock_guard lock(m_);
    return stderr_;
  }

 private:
  std::unique_ptr<base::Command> cmd_;
  base::Task reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string stderr_;
  bool done_ = false;
  bool waited_ = false;
};

class NetferryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.Join("run");
    fs::create_directories(run_);
    fs::create_directories(dir_.Join("home"));
  }
  void TearDown() override {
    // Nothing of netferry's log went to a file.
    EXPECT_TRUE(fs::is_empty(dir_.Join("home")));
  }
  // init's socket forwarder's receiver of the stream, where netferry looks for it.
  std::unique_ptr<netconn::Listener> Receiver() {
    auto l = osmason::common::socket::listenAFUnix(run_ + "/guest-services/" +
                                                   osmason::init::socketforwarder::kHandOverSocket);
    EXPECT_TRUE(l.ok());
    return osmason::init::socketforwarder::NewReceiveFDsListener(std::move(*l));
  }

  platform::testing::TempDir dir_;
  std::string run_;
};

std::string ReadSome(int fd) {
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(NetferryTest, HandsTheStreamToInitAndEndsAsItIsTold) {
  struct Case {
    const char* name;
    bool receiverFirst;  // init's socket is there before netferry starts
    bool byKill;         // ended by "netferry kill", else by SIGTERM
    int status;
  } cases[] = {
      {"socket waiting, SIGTERM", true, false, 0},
      {"socket made later, kill", false, true, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    std::unique_ptr<netconn::Listener> receiver;
    if (c.receiverFirst) receiver = Receiver();
    Netferry guest(run_, {"--pid-file=/run/netferry.pid", "guest"}, sp[1], true);
    ::close(sp[1]);
    if (!c.receiverFirst) {
      ASSERT_TRUE(guest.WaitFor("does not exist yet, waiting for it to be created")) << c.name << guest.Stderr();
      receiver = Receiver();
    }
    auto stream = receiver->Accept(base::Context::Background());
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().Message();
    ASSERT_TRUE(guest.WaitFor("sent fds so blocking forever")) << c.name << guest.Stderr();
    EXPECT_EQ(guest.Stderr().find("waiting for it to be created") != std::string::npos, !c.receiverFirst) << c.name;

    // Both ways through init's end of the stream.
    ASSERT_EQ(::write(sp[0], "ping", 4), 4);
    char buf[4];
    ASSERT_TRUE((*stream)->Read(buf, 4).ok());
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_TRUE((*stream)->Write("pong", 4).ok());
    EXPECT_EQ(ReadSome(sp[0]), "pong");

    std::stringstream pid;
    pid << std::ifstream(run_ + "/netferry.pid").rdbuf();
    EXPECT_EQ(pid.str(), std::to_string(guest.Pid())) << c.name;
    if (c.byKill) {
      Netferry kill(run_, {"--pid-file=" + run_ + "/netferry.pid", "kill"}, -1, false);
      EXPECT_EQ(kill.Wait(), 0) << kill.Stderr();
      EXPECT_NE(kill.Stderr().find("killing tunnelry-process " + std::to_string(guest.Pid())), std::string::npos);
    } else {
      ::kill(guest.Pid(), SIGTERM);
    }
    EXPECT_EQ(guest.Wait(), c.status) << c.name << guest.Stderr();
    EXPECT_EQ(guest.Stderr().find("shutting down successfully") != std::string::npos, !c.byKill) << c.name;
    // With init's copies gone the stream ends, and all it carried was init's.
    (*stream)->Close().IgnoreError();
    EXPECT_EQ(ReadSome(sp[0]), "") << c.name;
    ::close(sp[0]);
  }
}

TEST_F(NetferryTest, ASignalWhileWaitingForInitIsFatal) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  Netferry guest(run_, {"guest"}, sp[1], true);
  ::close(sp[1]);
  ASSERT_TRUE(guest.WaitFor("waiting for it to be created")) << guest.Stderr();
  ::kill(guest.Pid(), SIGTERM);
  EXPECT_EQ(guest.Wait(), 1);
  EXPECT_NE(guest.Stderr().find("dialing /run/guest-services/socketforwarder-receive-fds.sock: context canceled"),
            std::string::npos)
      << guest.Stderr();
  // Nothing reached the stream.
  EXPECT_EQ(ReadSome(sp[0]), "");
  ::close(sp[0]);
}

TEST_F(NetferryTest, KillOnlyKillsANetferry) {
  base::Command sleep("sleep", {"300"});
  sleep.ParentDeathSignal = SIGKILL;
  ASSERT_FALSE(sleep.Start());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {"no file", std::nullopt, {"kill"}, 0, "nothing to kill"},
      {"pid of another program", std::to_string(sleep.Pid()), {"kill"}, 0, "nothing to kill"},
      {"a line feed after the pid", "123\n", {"kill"}, 1, "Error: strconv.Atoi: parsing \"123\\n\": invalid syntax"},
      {"no pid file named", "123", {}, 1, "Error: no pid file specified"},
      {"unknown flag", "123", {"kill", "--addr-fd=3"}, 1, "Error: unknown flag: --addr-fd"},
  };
  for (const auto& c : cases) {
    const std::string file = run_ + "/netferry.pid";
    fs::remove(file);
    if (c.content) std::ofstream(file) << *c.content;
    std::vector<std::string> args = c.args;
    if (c.name != std::string("no pid file named")) args.insert(args.begin(), "--pid-file=" + file);
    if (args.empty()) args = {"kill"};
    Netferry kill(run_, args, -1, false);
    EXPECT_EQ(kill.Wait(), c.status) << c.name << kill.Stderr();
    EXPECT_NE(kill.Stderr().find(c.says), std::string::npos) << c.name << ": " << kill.Stderr();
  }
  EXPECT_EQ(::kill(sleep.Pid(), 0), 0) << "sleep was killed";
}

}  // namespace
