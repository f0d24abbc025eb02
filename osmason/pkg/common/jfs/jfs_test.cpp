/*
 * Runs the whole secrets service on a real FUSE mount and talks to it with curl over a Unix
 * socket, so the tests see the statuses, bodies and files a client would see. The fixture's start
 * puts the blocking Run on a task of its own; stop cancels its context and joins the task, and
 * only then may result_ be read, since the task writes it. Two tests leave these helpers aside:
 * one calls Start to count threads, the other calls Run on the test's own thread because it must
 * fail before serving.
 */
#include "osmason/pkg/common/jfs/jfs.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/loop.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::jfs {
namespace {

using ::testing::HasSubstr;

// One run of the service on a socket of its own, its mount and store in a temporary folder,
// the engine nowhere (only reads of a secret would ask it).
class JfsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    // The mount point's parent folder is left unmade on purpose: the service has to create the
    // whole path itself.
    opts_.mountpoint = dir_.path() + "/run/jfs";
    opts_.storeDir = dir_.path() + "/lib";
    opts_.engineHost = "unix://" + dir_.path() + "/no-engine.sock";
    // The store's folder must be there before a run, as the data disk's mount provides it in the
    // VM.
    ASSERT_EQ(::mkdir(opts_.storeDir.c_str(), 0755), 0);
    socket_ = dir_.path() + "/jfs.sock";
    // Drops what earlier tests logged, so that the log checks see only lines of this test.
    logger::testing::CapturedLog::Get().Take();
  }
  void TearDown() override {
    // Ends a run that a failed assertion left going; after a test's own stop it does nothing. The
    // detach that follows clears a mount the run could not remove.
    stop();
    ::umount2(opts_.mountpoint.c_str(), MNT_DETACH);
  }
  void start() {
    auto l = platform::ListenUnix(socket_, 0600, nullptr);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A set cancel_ marks a run in progress, which is what stop looks at.
    cancel_ = cancel;
    // The task reaches listener_, opts_ and result_ through the fixture, so none of them may be
    // touched or freed until it is joined.
    run_ = base::Task("jfs", [this, ctx] { result_ = jfs::Run(ctx, *listener_, opts_); });
  }
  // The order matters: Run uses the listener until it returns, so the listener goes only after the
  // join. Clearing cancel_ makes a second call harmless and lets start be called again.
  void stop() {
    if (!cancel_) return;
    cancel_();
    run_.Join();
    cancel_ = nullptr;
    listener_.reset();
  }
  // curl on the socket as the desktop's pipe reaches it: the body, a line break, the status.
  std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
    // The status follows the body after a line break of its own: a body of "null" and a line break
    // with status 200 reads "null\n\n200", and an empty body reads "\n200". The time limit turns a
    // hung service into a failed comparison.
    std::vector<std::string> args = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--unix-socket", socket_, "-X", method};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://localhost" + path);
    base::Command c("curl", args);
    return c.Output().first;
  }
  bool mounted() {
    auto info = base::ReadFile("/proc/self/mountinfo");
    // The spaces around the path make it match a whole field, so a mount at a longer path with the
    // same beginning does not count. An unreadable table counts as not mounted.
    return info.ok() && base::Contains(*info, " " + opts_.mountpoint + " ");
  }
  std::string file(const std::string& name) const { return opts_.mountpoint + "/" + name; }
  // Asks for attributes only, which the file system answers without an access check; opening the
  // file for reading would need the engine.
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::stat(file(name).c_str(), &st) == 0;
  }

  platform::testing::TempDir dir_;
  Options opts_;
  std::string socket_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::CancelFunc cancel_;
  base::Task run_;
  base::Error result_;
};

// The rows run in order on one service and build on each other: "bb" must exist before "token" may
// name it, and can be deleted only once "token" is gone.
TEST_F(JfsServiceTest, TheRoutesKeepRecordsAndFilesTogetherAndNeverAnswerAValue) {
  start();
  const std::string value = "the-value-of-token-9f3a";
  struct tc {
    std::string method, path, body, answer;
    std::string file;  // a secret file expected afterwards ("!" before the name: expected absent)
  };
  for (const tc& c : std::vector<tc>{
           {"GET", "/secrets", "", "null\n\n200"},
           {"GET", "/policies", "", "null\n\n200"},
           {"POST", "/policies", R"({"images":["busybox"],"name":"bb"})", "\n200"},
           {"POST", "/secrets", R"({"name":"token","policies":["nope"],"value":"x"})",
            "{\"message\":\"key \\\"nope\\\" not found\"}\n\n500", "!token"},
           {"POST", "/secrets", R"({"name":"../x","value":"x"})", "{\"message\":\"invalid secret name \\\"../x\\\"\"}\n\n400"},
           {"POST", "/secrets", R"({"name":"","value":"x"})", "{\"message\":\"invalid secret name \\\"\\\"\"}\n\n400"},
           {"POST", "/secrets", R"({"name":"token","value":5})", ""},
           {"POST", "/secrets", R"({"name":"token","policies":["bb"],"value":")" + value + R"("})", "\n200", "token"},
           {"GET", "/secrets/token", "", "{\"name\":\"token\",\"policies\":[\"bb\"]}\n\n200"},
           {"GET", "/secrets/nope", "", "{\"message\":\"key \\\"nope\\\" not found\"}\n\n404"},
           {"GET", "/secrets", "", "[{\"name\":\"token\",\"policies\":[\"bb\"]}]\n\n200"},
           {"GET", "/policies/bb", "", "{\"images\":[\"busybox\"],\"name\":\"bb\"}\n\n200"},
           {"DELETE", "/policies/bb", "", "{\"message\":\"policy bb is used by secrets: [token]\"}\n\n500"},
           // A policy that names no secret's policy cannot make the secret readable.
           {"POST", "/secrets", R"({"name":"token","policies":["gone"],"value":"other"})",
            "{\"message\":\"key \\\"gone\\\" not found\"}\n\n500", "token"},
           {"DELETE", "/secrets/nope", "", "\n200"},
           {"DELETE", "/secrets/token", "", "\n200", "!token"},
           {"DELETE", "/policies/bb", "", "\n200"},
           {"GET", "/policies/bb", "", "{\"message\":\"key \\\"bb\\\" not found\"}\n\n404"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    std::string got = call(c.method, c.path, c.body);
    // An empty answer stands for a malformed body, here a number as the value: the status must be
    // 400, and the wording of the message is left open.
    if (c.answer.empty()) {
      EXPECT_TRUE(base::HasSuffix(got, "\n400")) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
    // After a refused set this shows that no file was written before the policies were checked.
    if (!c.file.empty() && c.file[0] == '!') {
      EXPECT_FALSE(exists(c.file.substr(1)));
    }
    // For the refused change to policy "gone" this shows that the earlier file stayed.
    if (!c.file.empty() && c.file[0] != '!') {
      EXPECT_TRUE(exists(c.file));
    }
  }
  // The value went through a POST body, so a logged request would show up here.
  for (const auto& line : logger::testing::CapturedLog::Get().Take()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(value))) << "a secret's value reached the log";
  }
  // Joins the run, which makes result_ readable; ending by cancellation must count as success.
  stop();
  EXPECT_FALSE(result_) << result_.Message();
  EXPECT_FALSE(mounted());
}

TEST_F(JfsServiceTest, SecretsStoredBeforeARestartHaveTheirFilesAsSoonAsItRunsAgain) {
  start();
  EXPECT_EQ(call("POST", "/policies", R"({"images":["*"],"name":"all"})"), "\n200");
  EXPECT_EQ(call("POST", "/secrets", R"({"name":"kept","policies":["all"],"value":"12345"})"), "\n200");
  stop();
  // The first run must be fully gone, or the file found later could be a leftover of its mount.
  ASSERT_FALSE(mounted());
  struct stat st {};
  ASSERT_EQ(::stat((opts_.storeDir + "/store.db").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  start();
  // The listing answers once the service serves, which it does only after the preload.
  EXPECT_EQ(call("GET", "/secrets"), "[{\"name\":\"kept\",\"policies\":[\"all\"]}]\n\n200");
  ASSERT_EQ(::stat(file("kept").c_str(), &st), 0);
  // The stored value "12345" is five bytes long, so the size comes from the preloaded secret, as
  // nothing was posted in this run.
  EXPECT_EQ(st.st_size, 5);
  // A reader outside every container (the engine cannot even be reached) is refused.
  EXPECT_NE(::access(file("kept").c_str(), F_OK), -1);
  EXPECT_FALSE(base::ReadFile(file("kept")).ok());
  // The refusal must come from the failed access check, not from a missing file.
  EXPECT_FALSE(logger::testing::CapturedLog::Get().Matching("Read: error checking access for kept").empty());
}

// Served from the event loop, an idle service holds no thread but its file system's readers, and
// its end still unmounts and closes the store.
TEST_F(JfsServiceTest, FromTheLoopAnIdleServiceHoldsNoThreadAndItsEndUnmounts) {
  using namespace std::chrono_literals;
  // Names the threads other than the file system's own, whose names begin with "fuse-".
  auto others = [] {
    std::vector<std::string> names;
    for (auto& n : testmain::ThreadsNamed({""})) {
      if (!base::HasPrefix(n, "fuse-")) names.push_back(n);
    }
    return names;
  };
  // Lets the process's event loop fire one timer first, so that threads it starts on first use are
  // in the baseline and are not blamed on the service.
  std::promise<void> warm;
  auto timer = base::EventLoop::Process().After("warm", 1ms, [&] { warm.set_value(); });
  warm.get_future().wait();
  const size_t before = others().size();

  auto l = platform::ListenUnix(socket_, 0600, nullptr);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Error> finished;
  // The callback writes to finished by reference, so the promise has to outlive the service.
  jfs::Start(ctx, **l, opts_, [&](base::Error err) { finished.set_value(err); });
  EXPECT_EQ(call("POST", "/policies", R"({"images":["*"],"name":"all"})"), "\n200");
  EXPECT_TRUE(mounted());
  // Threads that helped with the start or the request may take a moment to end, hence the wait
  // instead of a single count.
  EXPECT_TRUE(testmain::WaitUntil([&] { return others().size() <= before; }, 15s))
      << base::Join(others(), ", ") << "; " << before << " threads before";
  // Having dropped its threads, the service must still wake for a new request.
  EXPECT_EQ(call("GET", "/policies/all"), "{\"images\":[\"*\"],\"name\":\"all\"}\n\n200");

  cancel();
  // The promise keeps its value, so the future may be taken even if the service has already
  // finished.
  auto done = finished.get_future();
  ASSERT_EQ(std::future_status::ready, done.wait_for(20s));
  EXPECT_FALSE(done.get()) << "the end of its context is no failure";
  EXPECT_FALSE(mounted());
}

TEST_F(JfsServiceTest, AMountPointThatCannotBeMadeEndsTheRunWithNothingMounted) {
  // A file where a parent folder of the mount point should be.
  {
    // A plain file named "run" makes creating "run/jfs" fail, even for root.
    std::FILE* f = std::fopen((dir_.path() + "/run").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto l = platform::ListenUnix(socket_, 0600, nullptr);
  ASSERT_TRUE(l.ok());
  // This context is never cancelled, so the call returns only because the run fails before it
  // serves.
  base::Error err = jfs::Run(base::Context::Background(), **l, opts_);
  ASSERT_TRUE(err);
  // Only the operation and path are compared; the system's reason follows them.
  EXPECT_TRUE(base::HasPrefix(err.Message(), "mkdirAll " + opts_.mountpoint + ": ")) << err.Message();
  EXPECT_FALSE(mounted());
}

}  // namespace
}  // namespace norvak::osmason::common::jfs
