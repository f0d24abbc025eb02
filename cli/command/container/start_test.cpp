/*
 * Tests RunStart against a real engine, and the exit wait and the resize without one. The
 * RunStartTest suite shares one engine, creates a busybox container per case and reads what the
 * command printed from files that stand in for descriptors 1 and 2; without an engine its tests
 * are skipped. LegacyWaitTest plays prepared event streams to a client set to API 1.29. ResizeTest
 * points its client at a socket that does not exist, so a request that is sent shows up as an
 * error.
 */
#include "cli/command/container/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/plugins/plugin/root.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::cli::command::container {
namespace {
namespace fs = std::filesystem;
namespace types = engineclient::api::types;

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool await(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more test after the limit, so that a condition met during the last sleep still counts.
  return ok();
}

// The standard output and error of this process go to files while it lives.
class capture {
 public:
  explicit capture(const std::string& dir) : out_(dir + "/out"), err_(dir + "/err") {
    // Text waiting in the stdio buffers belongs to the old descriptors and has to leave before
    // they are replaced. The destructor flushes for the same reason, so that captured text ends up
    // in the files.
    fflush(stdout);
    fflush(stderr);
    // dup2 closes the descriptor it replaces, so these duplicates are what the destructor restores
    // the real streams from.
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
  }
  ~capture() {
    fflush(stdout);
    fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
  }
  // Reads the file anew on each call, so a test can watch the output grow while the command is
  // still running.
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_, err_;
  int savedOut_ = -1, savedErr_ = -1;
};

class RunStartTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves engine_ null, which SetUp turns into a skip for each test.
    if (!engineclient::enginetest::Available()) return;
    auto engine = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    engine_ = engine->release();
    ASSERT_TRUE(engine_->ImportBusybox().ok());
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    if (!engine_) GTEST_SKIP() << "no engine on this machine";
    std::string tmpl = (fs::temp_directory_path() / "norvak-runstart-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a string it may change.
    dir_ = mkdtemp(tmpl.data());
    auto cli = NewNorvakCli();
    ASSERT_TRUE(cli.ok());
    cli_ = std::move(*cli);
    ::setenv("NORVAK_CONFIG", (dir_ + "/config").c_str(), 1);
    flags::ClientOptions opts;
    opts.Hosts = {engine_->Host()};
    ASSERT_FALSE(cli_->Initialize(opts));
  }
  void TearDown() override {
    cli_.reset();
    ::unsetenv("NORVAK_CONFIG");
    // dir_ is still empty when SetUp skipped the test before making a directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Standard input is opened only together with a terminal, which lets a plain sh wait for typed
  // commands. A failed creation is recorded and gives an empty ID, which the callers assert
  // against.
  std::string create(std::vector<std::string> cmd, bool autoRemove, bool tty = false) {
    types::container::Config config;
    config.Image = "localhost/busybox:latest";
    config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
    config.Tty = tty;
    config.OpenStdin = tty;
    types::container::HostConfig host;
    host.AutoRemove = autoRemove;
    auto created = cli_->Client()->ContainerCreate(base::Context::Background(), &config, &host, nullptr, nullptr, "");
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created->ID : "";
  }
  // Gives 0 for success, the carried code for a status error and -1 for any other error, so an
  // unrelated failure cannot pass for the container's code.
  int exitCode(const base::Error& err) {
    if (!err) return 0;
    const auto* se = base::As<plugins::plugin::StatusError>(err);
    return se ? se->StatusCode : -1;
  }

  static engineclient::enginetest::Engine* engine_;
  std::string dir_;
  std::unique_ptr<NorvakCli> cli_;
};
engineclient::enginetest::Engine* RunStartTest::engine_ = nullptr;

TEST_F(RunStartTest, StreamsArriveApartAndTheExitCodeComesBackAfterTheRemoval) {
  // Each stream gets its own word, which shows that the two are split again on arrival. The code 3
  // must survive the wait for the removal that follows the exit.
  const std::string id = create({"sh", "-c", "echo out; echo err >&2; exit 3"}, true);
  ASSERT_FALSE(id.empty());
  StartOptions opts;
  opts.Attach = true;
  opts.Containers = {id};
  base::Error err;
  std::string out, errText;
  {
    capture c(dir_);
    err = RunStart(base::Context::Background(), *cli_, opts);
    out = c.out();
    errText = c.err();
  }
  EXPECT_EQ(exitCode(err), 3) << err.Message();
  // The "x" makes the check fail when there is no error at all, not only when the message has
  // text.
  EXPECT_EQ(err ? err.Message() : "x", "");
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(errText, "err\n");
  // Checked without polling: RunStart returns only after the removal has been waited for.
  EXPECT_FALSE(cli_->Client()->ContainerInspect(base::Context::Background(), id).ok()) << "removed by the engine";

  // The number of containers is checked before any request, so a and b need not exist.
  StartOptions two;
  two.Attach = true;
  two.Containers = {"a", "b"};
  EXPECT_EQ(RunStart(base::Context::Background(), *cli_, two).Message(),
            "you cannot start and attach multiple containers at once");
}

TEST_F(RunStartTest, AnInterruptIsForwardedToTheContainer) {
  // The trap answers the signal with a line and exit code 7, so both the output and the status
  // prove that it arrived inside the container.
  const std::string id =
      create({"sh", "-c", "trap 'echo got-int; exit 7' INT; echo ready; while true; do sleep 0.1; done"}, true);
  ASSERT_FALSE(id.empty());
  StartOptions opts;
  opts.Attach = true;
  opts.Containers = {id};
  base::Error err;
  std::string out;
  {
    capture c(dir_);
    std::thread run([&] { err = RunStart(base::Context::Background(), *cli_, opts); });
    const bool ready = await([&] { return c.out().find("ready") != std::string::npos; });
    // Raising the signal has to wait for the ready line. RunStart catches signals before it starts
    // the container, and the shell prints the line after setting its trap, so by then both ends
    // are prepared.
    if (ready) ::raise(SIGINT);
    // Joined ahead of the assertion, because leaving the block with a joinable std::thread would
    // end the test process.
    run.join();
    out = c.out();
    ASSERT_TRUE(ready) << c.out() << c.err();
  }
  EXPECT_EQ(exitCode(err), 7) << err.Message();
  EXPECT_EQ(out, "ready\ngot-int\n");
}

TEST_F(RunStartTest, DetachKeysOnATerminalLeaveTheContainerRunning) {
  // Empty keys fall back to Ctrl-P Ctrl-Q, the bytes 0x10 0x11; ctrl-a,b is 0x01 followed by the
  // letter. That literal is split in two because \x01b written together is read as the single byte
  // 0x1b.
  struct Case {
    std::string name, keys, typed;
  } cases[] = {
      {"default keys", "", "\x10\x11"},
      {"own keys", "ctrl-a,b", "\x01" "b"},
  };
  for (const Case& k : cases) {
    const std::string id = create({"sh"}, false, true);
    ASSERT_FALSE(id.empty());
    int master = -1, slave = -1;
    // The slave side serves as the command's terminal, and what is written to the master side
    // arrives there as typed keys.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    cli_->SetIn(streams::NewIn(slave));
    StartOptions opts;
    opts.Attach = true;
    opts.OpenStdin = true;
    opts.DetachKeys = k.keys;
    opts.Containers = {id};
    base::Error err;
    std::string out;
    {
      capture c(dir_);
      std::thread run([&] { err = RunStart(base::Context::Background(), *cli_, opts); });
      // The terminal echoes the typed line, which contains $((40+2)) and not 42. Finding hi-42
      // therefore proves that the shell ran the command.
      const std::string line = "echo hi-$((40+2))\n";
      bool answered = false;
      // The shell may not read before the attach is in place: say it until it answers.
      for (int i = 0; i < 50 && !answered; ++i) {
        (void)!::write(master, line.data(), line.size());
        answered = await([&] { return c.out().find("hi-42") != std::string::npos; }, std::chrono::seconds(1));
      }
      (void)!::write(master, k.typed.data(), k.typed.size());
      run.join();
      out = c.out();
      EXPECT_TRUE(answered) << k.name << ": " << out << c.err();
    }
    // Detaching counts as success, so no error may come back although the container has not ended.
    EXPECT_FALSE(err) << k.name << ": " << err.Message();
    auto inspected = cli_->Client()->ContainerInspect(base::Context::Background(), id);
    ASSERT_TRUE(inspected.ok());
    ASSERT_TRUE(inspected->ContainerJSONBase && inspected->ContainerJSONBase->State);
    EXPECT_TRUE(inspected->ContainerJSONBase->State->Running) << k.name;
    types::container::RemoveOptions force;
    // The container is still running at this point, and the engine removes a running one only by
    // force.
    force.Force = true;
    EXPECT_FALSE(cli_->Client()->ContainerRemove(base::Context::Background(), id, force));
    ::close(master);
    ::close(slave);
  }
}

TEST_F(RunStartTest, KeysThatDoNotParseAreRefusedBeforeAnythingStarts) {
  const std::string id = create({"sh"}, false, true);
  ASSERT_FALSE(id.empty());
  StartOptions opts;
  opts.Attach = true;
  opts.DetachKeys = "Bogus,keys";
  opts.Containers = {id};
  // The engine checks the keys of the attach itself.
  EXPECT_TRUE(RunStart(base::Context::Background(), *cli_, opts));
  auto inspected = cli_->Client()->ContainerInspect(base::Context::Background(), id);
  ASSERT_TRUE(inspected.ok());
  // RunStart attaches before it starts the container, so a refused attach must leave it not
  // running.
  EXPECT_FALSE(inspected->ContainerJSONBase->State->Running);
  types::container::RemoveOptions force;
  force.Force = true;
  EXPECT_FALSE(cli_->Client()->ContainerRemove(base::Context::Background(), id, force));
}

// Engines older than API 1.30 are waited for through their event stream.
TEST(LegacyWaitTest, EventsDecideTheExitCode) {
  // The last two cases expect 125 because nothing replaces the starting value: one code does not
  // parse, and in the other destroy ends the loop before any die event.
  struct Case {
    std::string name, events;
    int want;
  } cases[] = {
      {"die with its code", R"({"status":"die","id":"c1","Type":"container","Actor":{"ID":"c1","Attributes":{"exitCode":"7"}}})", 7},
      {"detach", R"({"status":"detach","id":"c1","Type":"container","Actor":{"ID":"c1"}})", 0},
      {"a code that does not parse", R"({"status":"die","id":"c1","Type":"container","Actor":{"ID":"c1","Attributes":{"exitCode":"x"}}})", 125},
      {"destroy before any die", R"({"status":"start","id":"c1"}{"status":"destroy","id":"c1"})", 125},
  };
  for (const Case& c : cases) {
    auto engine = engineclient::enginetest::FixtureEngine::Start([&](const httpclient::httptest::RecordedRequest& req) {
      httpclient::httptest::Reply r;
      if (req.Target.find("/events") != std::string::npos) r.Body = c.events + "\n";
      return r;
    });
    ASSERT_TRUE(engine.ok());
    // Version 1.29 lies just below the 1.30 at which waitExitOrRemoved switches to ContainerWait,
    // so this client takes the event path.
    auto client = engineclient::client::NewClientWithOpts(
        {engineclient::client::WithHost((*engine)->Host()), engineclient::client::WithVersion("1.29")});
    ASSERT_TRUE(client.ok());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto status = waitExitOrRemoved(ctx, *client, "c1", false);
    auto code = status->Recv();
    cancel();
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, c.want) << c.name;
    bool filtered = false;
    // The events request has to carry the version prefix and a filter.
    for (const auto& req : (*engine)->Requests()) {
      filtered = filtered || (req.Target.starts_with("/v1.29/events") && req.Target.find("filters=") != std::string::npos);
    }
    EXPECT_TRUE(filtered) << c.name;
  }
}

TEST(ResizeTest, AZeroSizeSendsNothing) {
  // No engine behind it: a request would fail.
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost("unix:///nonexistent.sock")});
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(resizeTtyTo(base::Context::Background(), **client, "c", 0, 0, false));
  // A real size does try the socket and fails, which shows that the success above came from
  // sending nothing.
  EXPECT_TRUE(resizeTtyTo(base::Context::Background(), **client, "c", 24, 80, false));
}

}  // namespace
}  // namespace norvak::cli::command::container
