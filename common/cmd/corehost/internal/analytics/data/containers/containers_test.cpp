// The container event tracker over an engine stream the test feeds: the two halves of a run
// meet in either order, restarts send again, bad exits and other events change nothing, the
// caches stay bounded, and a broken stream is listened to again after the pause.
#include "common/cmd/corehost/internal/analytics/data/containers/containers.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/channel.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::analytics::data::containers {
namespace {

using namespace std::chrono_literals;
namespace events = engineclient::api::types::events;
using Strings = std::vector<std::string>;

struct sentRun {
  ExitData exit;
  data::ImageUsage usage;
};

class fakeEngine : public containerTrackerImpl {
 public:
  Events events(const base::Context&) override {
    std::lock_guard l(m);
    listens++;
    current = {std::make_shared<base::Channel<events::Message>>(64), std::make_shared<base::Channel<base::Error>>(1)};
    cv.notify_all();
    return current;
  }
  base::Error init() override { return {}; }
  base::Result<engineclient::api::types::container::InspectResponse> inspectContainer(const base::Context&,
                                                                                    const std::string& id) override {
    if (id == "gone") return base::Error::New("No such container: gone");
    engineclient::api::types::container::InspectResponse r;
    r.Config.emplace();
    r.Config->Labels = std::map<std::string, std::string>{{"vsc.devcontainer.volume.folder", "x"},
                                                          {"com.intellij.devcontainer.id", "y"}};
    return r;
  }
  void track(const ExitData& exit, const data::ImageUsage& usage) override {
    std::lock_guard l(m);
    sent.push_back({exit, usage});
  }
  Events waitListen(int n) {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return listens >= n; })) << "no listen " << n;
    return current;
  }
  std::vector<sentRun> Sent() {
    std::lock_guard l(m);
    return sent;
  }
  std::mutex m;
  std::condition_variable cv;
  int listens = 0;
  Events current;
  std::vector<sentRun> sent;
};

data::ImageUsage usage(const std::string& id) {
  data::ImageUsage u;
  u.ContainerID = id;
  u.Image = "nginx";
  return u;
}

events::Message msg(const std::string& type, const std::string& action, const std::string& id,
                    std::map<std::string, std::string> attrs = {}) {
  events::Message m;
  m.Type = events::Type(type);
  m.Action = events::Action(action);
  m.Actor.ID = id;
  m.Actor.Attributes = std::move(attrs);
  return m;
}

events::Message die(const std::string& id, const std::string& code = "3", const std::string& duration = "12") {
  return msg("container", "die", id, {{"exitCode", code}, {"execDuration", duration}});
}

class ContainerEventTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::testing::CapturedLog::Get();
    auto e = std::make_unique<fakeEngine>();
    engine_ = e.get();
    tracker_ = std::make_shared<ContainerEventTracker>(
        std::move(e),
        [this](const engineclient::api::types::container::InspectResponse& i) { collector_.SubmitContainerJSON(i); },
        retry_);
    ASSERT_FALSE(tracker_->Initialize());
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    run_ = base::Task("container events", [this] { ran_ = tracker_->Run(ctx_); });
    stream_ = engine_->waitListen(1);
  }
  void TearDown() override {
    // As the engine client's reader does when its context ends.
    {
      std::lock_guard l(engine_->m);
      engine_->current.errors->Close();
    }
    cancel_();
    run_.Join();
    EXPECT_FALSE(ran_);
  }
  // Feeds the events, then a start of a container that cannot be inspected, whose warning shows
  // that the tracker has handled everything before it.
  void feed(const std::vector<events::Message>& ms) {
    for (const auto& m : ms) ASSERT_FALSE(stream_.messages->Send(m));
    const size_t before = marks();
    ASSERT_FALSE(stream_.messages->Send(msg("container", "start", "gone")));
    ASSERT_TRUE(testmain::WaitUntil([&] { return marks() > before; }, 20s)) << "the tracker did not read on";
  }
  size_t marks() { return logger::testing::CapturedLog::Get().Matching("Failed to inspect container: No such container: gone").size(); }

  base::Duration retry_ = 60s;
  fakeEngine* engine_ = nullptr;
  devcontainerCollector collector_;
  std::shared_ptr<ContainerEventTracker> tracker_;
  containerTrackerImpl::Events stream_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Error ran_;
  base::Task run_;
};

TEST_F(ContainerEventTrackerTest, TheTwoHalvesOfARunMeetInEitherOrder) {
  // Usage first, then signals and the exit: one event; the usage stays for a restart.
  tracker_->SubmitUsage(usage("a"));
  feed({msg("container", "kill", "a", {{"signal", "15"}}), msg("container", "kill", "a"), die("a")});
  auto sent = engine_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].exit.KillSignals, (Strings{"15", ""}));
  EXPECT_EQ(sent[0].exit.ExitCode, 3);
  EXPECT_EQ(sent[0].exit.ExecDuration, 12);
  EXPECT_EQ(sent[0].usage.ContainerID, "a");
  EXPECT_TRUE(tracker_->cachedUsage("a"));
  EXPECT_FALSE(tracker_->cachedExit("a"));
  // Restarted and stopped again: a second event with only the signals since.
  feed({msg("container", "kill", "a", {{"signal", "9"}}), die("a", "137", "5")});
  sent = engine_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].exit.KillSignals, Strings{"9"});
  EXPECT_EQ(sent[1].exit.ExitCode, 137);

  // The exit first: one event when the usage comes; nothing stays.
  feed({die("b", "0", "7")});
  EXPECT_EQ(engine_->Sent().size(), 2u);
  tracker_->SubmitUsage(usage("b"));
  sent = engine_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].exit.ExecDuration, 7);
  EXPECT_FALSE(tracker_->cachedUsage("b"));
  EXPECT_FALSE(tracker_->cachedExit("b"));

  // A kill, then the usage, then the exit: the usage waits for the exit, which carries the kill.
  feed({msg("container", "kill", "c", {{"signal", "2"}})});
  tracker_->SubmitUsage(usage("c"));
  EXPECT_EQ(engine_->Sent().size(), 3u);
  EXPECT_TRUE(tracker_->cachedUsage("c"));
  feed({die("c")});
  sent = engine_->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].exit.KillSignals, Strings{"2"});

  // Kills and a usage without an exit: nothing sent, both kept.
  tracker_->SubmitUsage(usage("d"));
  feed({msg("container", "kill", "d", {{"signal", "1"}})});
  EXPECT_EQ(engine_->Sent().size(), 4u);
  EXPECT_TRUE(tracker_->cachedUsage("d"));
  EXPECT_EQ(tracker_->cachedExit("d")->KillSignals, Strings{"1"});
}

TEST_F(ContainerEventTrackerTest, BadExitsAndOtherEventsChangeNothing) {
  auto& log = logger::testing::CapturedLog::Get();
  const std::string badCode = "Failed to convert exit code to int: strconv.Atoi: parsing \"x\": invalid syntax";
  const std::string badDuration = "Failed to convert exec duration to int: strconv.Atoi: parsing \"\": invalid syntax";
  const size_t codes = log.Matching(badCode).size(), durations = log.Matching(badDuration).size();
  tracker_->SubmitUsage(usage("a"));
  feed({die("a", "x"), die("a", "1", ""), msg("container", "die", "a"), msg("image", "die", "a"),
        msg("network", "kill", "a"), msg("container", "create", "a"), msg("container", "die", "", {{"exitCode", "1"}, {"execDuration", "1"}}),
        msg("Container", "die", "a", {{"exitCode", "1"}, {"execDuration", "1"}})});
  EXPECT_TRUE(engine_->Sent().empty());
  EXPECT_FALSE(tracker_->cachedExit("a"));
  EXPECT_TRUE(tracker_->cachedUsage("a"));
  EXPECT_EQ(log.Matching(badCode).size(), codes + 1);
  EXPECT_EQ(log.Matching(badDuration).size(), durations + 1);
  // A later good exit still finds the usage.
  feed({die("a")});
  EXPECT_EQ(engine_->Sent().size(), 1u);

  // Starts of development containers are counted for the heartbeat.
  feed({msg("container", "start", "dev")});
  DailyHeartbeat hb;
  collector_.CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.DevContainerVSCodeStarted, 1);
  EXPECT_EQ(hb.DevContainerJetBrainsStarted, 1);
  collector_.CollectHeartbeatData(base::Context::Background(), hb);
  EXPECT_EQ(hb.DevContainerVSCodeStarted, 0);
}

TEST_F(ContainerEventTrackerTest, TheCachesHoldTheMostRecentEntries) {
  for (size_t i = 0; i <= kCacheEntries; i++) tracker_->SubmitUsage(usage("u" + std::to_string(i)));
  EXPECT_FALSE(tracker_->cachedUsage("u0"));
  EXPECT_TRUE(tracker_->cachedUsage("u1"));
  // The evicted container's exit is kept as exit data and sends nothing.
  feed({die("u0")});
  EXPECT_TRUE(engine_->Sent().empty());
  EXPECT_TRUE(tracker_->cachedExit("u0"));
}

TEST_F(ContainerEventTrackerTest, ABrokenStreamIsListenedToAgainAfterThePause) {
  const std::string warning = "ContainerEventTracker: while listening to container events: engine gone";
  const size_t before = logger::testing::CapturedLog::Get().Matching(warning).size();
  ASSERT_FALSE(stream_.errors->Send(base::Error::New("engine gone")));
  ASSERT_TRUE(testmain::WaitUntil(
      [&] { return logger::testing::CapturedLog::Get().Matching(warning).size() > before; }, 20s));
  // The pause is 60 s: cancelling during it ends Run at once (TearDown checks there is no error).
  std::lock_guard l(engine_->m);
  EXPECT_EQ(engine_->listens, 1);
}

class ShortRetryTest : public ContainerEventTrackerTest {
 protected:
  void SetUp() override {
    retry_ = 10ms;
    ContainerEventTrackerTest::SetUp();
  }
};

TEST_F(ShortRetryTest, AClosedStreamIsListenedToAgain) {
  stream_.errors->Close();
  stream_ = engine_->waitListen(2);
  tracker_->SubmitUsage(usage("a"));
  feed({die("a")});
  EXPECT_EQ(engine_->Sent().size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::analytics::data::containers
