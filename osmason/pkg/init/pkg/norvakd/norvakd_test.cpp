#include "osmason/pkg/init/pkg/norvakd/norvakd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/channel.h"
#include "base/task.h"
#include "base/testmain/wait.h"

namespace norvak::osmason::init::norvakd {
namespace {

namespace fs = std::filesystem;

// A daemon stand-in: notes what socket activation told it, then runs until its end, which
// a SIGTERM brings unless it is told to ignore that.
constexpr const char* kDaemon = R"(#!/bin/sh
echo "$LISTEN_PID $$ $LISTEN_FDS" > "$1/activation"
case "$2" in
  ignore-term) trap '' TERM ;;
  exit-now) exit 3 ;;
  *) trap 'exit 0' TERM ;;
esac
touch "$1/up"
while [ ! -e "$1/quit" ]; do sleep 0.05; done
)";

class NorvakdTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvakd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "daemon") << kDaemon;
    fs::permissions(dir_ / "daemon", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config MakeConfig(const std::string& mode, std::vector<std::string> extra_env = {}) {
    Config cfg;
    cfg.command = [this, mode, extra_env](const base::Context&)
        -> base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
      return std::make_pair(std::vector<std::string>{(dir_ / "daemon").string(), dir_.string(), mode}, extra_env);
    };
    cfg.ready = [this](const base::Context& c) -> base::Error {
      if (auto r = ready_.Recv(c)) return *r;
      return c.Err();
    };
    cfg.post = [this](const std::string& status, const std::string&) { states_.Send(status).IgnoreError(); };
    cfg.grace = std::chrono::milliseconds(300);
    return cfg;
  }
  std::string NextState() {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::ScopedCancel release(cancel);
    auto s = states_.Recv(c);
    return s ? *s : "<none>";
  }
  void Ready(base::Error err) { ready_.Send(std::move(err)).IgnoreError(); }
  bool Await(const fs::path& p) {
    return testmain::WaitUntil([&] { return fs::exists(p); });
  }

  fs::path dir_;
  base::Channel<base::Error> ready_{4};
  base::Channel<std::string> states_{16};
};

TEST_F(NorvakdTest, StatesFollowTheDaemon) {
  struct Case {
    const char* name;
    const char* mode;
    std::function<void(NorvakdTest&)> act;
    std::vector<std::string> states;  // after "starting"
  } cases[] = {
      {"exits before its API answers", "exit-now", [](NorvakdTest&) {}, {kStopped}},
      {"dies after running is reported", "",
       [](NorvakdTest& t) {
         t.Ready(base::Error());
         // Only once it is reported running: a daemon gone first is simply stopped.
         EXPECT_EQ(kRunning, t.NextState());
         ASSERT_TRUE(t.Await(t.dir_ / "up"));
         std::ofstream(t.dir_ / "quit");
       },
       {kStopped}},
      {"readiness fails", "",
       [](NorvakdTest& t) { t.Ready(base::Error::New("connection refused")); }, {kFailedToStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "quit");
    fs::remove(dir_ / "up");
    Norvakd d(MakeConfig(c.mode));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Task run("run", [&, ctx = ctx] { d.Run(ctx, nullptr, nullptr, {}); });
    EXPECT_EQ(kStarting, NextState());
    c.act(*this);
    for (const auto& s : c.states) EXPECT_EQ(s, NextState());
    std::ofstream(dir_ / "quit");
    cancel();
    run.Join();
  }
}

// The backend's answer to the start's report is no step of the start: the daemon is
// launched while that answer is still outstanding, and the states still reach the backend in
// their order.
TEST_F(NorvakdTest, TheDaemonStartsWhileTheBackendHearsOfIt) {
  base::Channel<int> answer(1);
  Config cfg = MakeConfig("");
  cfg.post = [&](const std::string& status, const std::string&) {
    if (status == kStarting) answer.Recv(base::Context::Background());
    states_.Send(status).IgnoreError();
  };
  Norvakd d(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task run("run", [&, ctx = ctx] { d.Run(ctx, nullptr, nullptr, {}); });
  const bool launched = Await(dir_ / "up");
  Ready(base::Error());
  answer.Send(1).IgnoreError();
  EXPECT_TRUE(launched);
  EXPECT_EQ(kStarting, NextState());
  EXPECT_EQ(kRunning, NextState());
  std::ofstream(dir_ / "quit");
  cancel();
  run.Join();
}

// The daemon's command line needs the host's address, a look-up through the host: it is
// asked for while the runtime comes up, and a failed look-up still fails the start.
TEST_F(NorvakdTest, TheCommandIsAskedForWhileTheMachineIsMadeReady) {
  for (bool lookupFails : {false, true}) {
    SCOPED_TRACE(lookupFails ? "the look-up fails" : "the look-up answers");
    fs::remove(dir_ / "activation");
    while (states_.TryRecv()) {
    }  // the states of the case before, its stop among them
    base::Channel<int> asked(1);
    Config cfg = MakeConfig("");
    auto command = cfg.command;
    cfg.command = [&, command](const base::Context& c) -> decltype(command(c)) {
      (void)asked.TrySend(1);  // the first ask is all the preparation waits for
      if (lookupFails) return base::Error::New("resolving host IP: no such host");
      return command(c);
    };
    std::atomic<bool> askedDuringPreparation{false};
    cfg.prepare = [&](const base::Context& c) -> base::Error {
      auto [bounded, cancel] = base::WithTimeout(c, std::chrono::seconds(10));
      base::ScopedCancel release(cancel);
      askedDuringPreparation = asked.Recv(bounded).has_value();
      return {};
    };
    Norvakd d(cfg);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Task run("run", [&, ctx = ctx] { d.Run(ctx, nullptr, nullptr, {}); });
    EXPECT_EQ(kStarting, NextState());
    if (lookupFails) {
      EXPECT_EQ(kFailedToStart, NextState());
      EXPECT_FALSE(fs::exists(dir_ / "activation"));
    } else {
      Ready(base::Error());
      EXPECT_EQ(kRunning, NextState());
    }
    EXPECT_TRUE(askedDuringPreparation);
    std::ofstream(dir_ / "quit");
    cancel();
    run.Join();
  }
}

TEST_F(NorvakdTest, StopBracketsTheDaemonsEndWithTheCallbacks) {
  for (const char* mode : {"", "ignore-term"}) {
    SCOPED_TRACE(mode);
    fs::remove(dir_ / "up");
    Norvakd d(MakeConfig(mode));
    std::vector<std::string> order;
    std::mutex m;
    auto note = [&](const char* what) {
      std::lock_guard lock(m);
      order.push_back(what);
    };
    base::Task run("run", [&] {
      d.Run(base::Context::Background(), [&] { note("before"); }, [&] { note("after"); }, {});
      note("returned");
    });
    EXPECT_EQ(kStarting, NextState());
    Ready(base::Error());
    EXPECT_EQ(kRunning, NextState());
    ASSERT_TRUE(Await(dir_ / "up"));
    // A daemon that ignores SIGTERM is killed once its grace is over.
    EXPECT_TRUE(d.Stop());
    EXPECT_EQ(kStopping, NextState());
    run.Join();
    EXPECT_EQ((std::vector<std::string>{"before", "after", "returned"}), order);
    EXPECT_TRUE(states_.TryRecv() == std::nullopt) << "no state after a requested stop";
  }
}

TEST_F(NorvakdTest, SocketActivationNamesTheDaemonItself) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  Norvakd d(MakeConfig(""));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task run("run", [&, ctx = ctx] { d.Run(ctx, nullptr, nullptr, {fds[0]}); });
  ASSERT_TRUE(Await(dir_ / "up"));
  std::ifstream in(dir_ / "activation");
  std::string listen_pid, pid, listen_fds;
  in >> listen_pid >> pid >> listen_fds;
  EXPECT_EQ(pid, listen_pid);
  EXPECT_EQ("1", listen_fds);
  cancel();
  run.Join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(NorvakdTest, FailedPreparationIsReportedAndNothingRuns) {
  Config cfg = MakeConfig("");
  cfg.prepare = [](const base::Context&) { return base::Error::New("dialing containerd: refused"); };
  Norvakd d(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task run("run", [&, ctx = ctx] { d.Run(ctx, nullptr, nullptr, {}); });
  EXPECT_EQ(kStarting, NextState());
  EXPECT_EQ(kFailedToStart, NextState());
  EXPECT_FALSE(fs::exists(dir_ / "activation"));
  EXPECT_TRUE(d.Stop());
  run.Join();
}

TEST(RedactedEnvironment, KeepsNamesOnly) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{"https_proxy=http://user:secret@proxy:3128", "LISTEN_FDS=1"}, "https_proxy=<redacted> LISTEN_FDS=<redacted>"},
      {{"ODD"}, "ODD"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, RedactedEnvironment(c.env));
}

}  // namespace
}  // namespace norvak::osmason::init::norvakd
