/*
 * Checks the state handler from the outside: events go in directly or through the dispatcher, and
 * the results are read back over HTTP, through the backend client and from both streams. The
 * fixture builds one handler over a settings loader and a dispatcher, so a test can drive it from
 * either side. The tests cover access, the merging by timestamp, what each stream carries and how
 * the mode follows a settings change.
 */
#include "common/cmd/corehost/internal/handlers/state/state.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::state {
namespace {

using JSON = base::json::Any;

class StateRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // The handler needs the factory for its settings view, and Start needs the finished handler,
    // which fixes this order.
    factory = component::NewFactory(loader);
    handler = NewHandler(factory, dispatcher);
    Start({handler.get()}, "state-routes");
  }
  // An empty norvak or api leaves that state untouched, because HandleEvent skips empty fields.
  Event engine(const std::string& norvak, const std::string& api, int64_t ts) {
    Event e;
    e.Norvak = norvak;
    e.NorvakAPI = api;
    e.Timestamp = ts;
    return e;
  }
  JSON state() { return Curl("GET", "/backend/state").Json(); }

  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<events::dispatcher> dispatcher = events::NewDispatcher();
  std::shared_ptr<Handler> handler;
};

TEST_F(StateRoutes, EveryRouteAdmitsHostAndVMCallers) {
  CheckAccess({{"GET", "/backend/state", ""}});
  // The whole object is compared, so the session and pause fields must be absent while they are
  // unset.
  EXPECT_EQ(state(), JSON::parse(R"({"norvak":"stopped","norvakAPI":"stopped","idle":"running","mode":"linux","state":"stopped"})"));
  // The dashboard stream answers once it holds a value.
  ASSERT_FALSE(handler->HandleEvent(engine("starting", "", 1)));
  for (bool vm : {false, true}) {
    EXPECT_EQ(StreamStatus("/engine/events", vm), 200);
    EXPECT_EQ(StreamStatus("/engine/state", vm), 200);
  }
}

TEST_F(StateRoutes, TheSummaryShowsTheNewestStateOfEachKind) {
  // The cases build on each other: one handler takes them in order, so each expectation includes
  // what earlier events left behind, such as the session "s1" staying after the second case.
  struct Case {
    Event event;
    std::string shown, api, idle, session, mode;
  } cases[] = {
      {engine("running", "starting", 10), "starting", "starting", "running", "", "linux"},
      {[&] {
         auto e = engine("running", "running", 20);
         e.SessionID = "s1";
         e.Mode = "windows";
         return e;
       }(),
       "running", "running", "running", "s1", "windows"},
      {engine("stopping", "", 30), "stopping", "running", "running", "s1", "windows"},
      // Older than the last accepted engine event: the summary stays.
      {engine("starting", "", 25), "stopping", "running", "running", "s1", "windows"},
      // Equal timestamps: the later event wins.
      {engine("stopped", "stopped", 30), "stopped", "stopped", "running", "s1", "windows"},
      {[&] {
         Event e;
         e.Idle = "paused";
         e.Timestamp = 40;
         return e;
       }(),
       "stopped", "stopped", "paused", "s1", "windows"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(handler->HandleEvent(c.event));
    auto s = handler->GetBackendState(base::Context::Background());
    EXPECT_EQ(s.Norvak, c.shown) << c.event.String();
    EXPECT_EQ(s.State, c.shown);
    EXPECT_EQ(s.NorvakAPI, c.api);
    EXPECT_EQ(s.Idle, c.idle);
    EXPECT_EQ(s.SessionID, c.session);
    EXPECT_EQ(s.Mode, c.mode);
  }
  // The pause fields do not come from an event; they are set directly and must reach the client
  // with the summary.
  handler->UpdatePauseState(true, "paused", "");
  auto client = Client();
  auto s = client->GetBackendState(base::Context::Background()).value();
  EXPECT_TRUE(s.IsPaused);
  EXPECT_EQ(s.PauseText, "paused");
}

TEST_F(StateRoutes, EventsReachBothStreams) {
  auto dashboard = Stream("/engine/events");
  auto pushed = Stream("/engine/state");
  // Going through the dispatcher shows that NewHandler subscribed the handler. The summary can
  // stay "running" below only if this event is recorded with a time later than the stale event's
  // 1, not with the 0 given here.
  ASSERT_FALSE(dispatcher->PushEvent(engine("running", "running", 0)));
  auto stale = engine("starting", "", 1);
  // The error marks the summary published for the stale event, which tells the dashboard loop
  // below where to stop.
  stale.Error = R"({"message":"boom"})";
  ASSERT_FALSE(handler->HandleEvent(stale));

  // The push stream carries every engine event, the stale one too, after its history.
  std::vector<std::string> statuses;
  // Entries from other sources are skipped, and an empty line fails the test instead of looping
  // on.
  while (statuses.size() < 2) {
    std::string line = pushed->Line();
    ASSERT_FALSE(line.empty());
    auto e = JSON::parse(line);
    if (e.at("source") == "engine") statuses.push_back(e.at("status").get<std::string>());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "starting"}));

  // The dashboard stream holds the summary, never the pause flag.
  JSON last;
  for (JSON e = testing::RouteTest::NextData(*dashboard); !e.is_null(); e = testing::RouteTest::NextData(*dashboard)) {
    last = e;
    if (e.contains("error")) break;
  }
  // The stale "starting" was not merged, yet its error goes out with the unchanged summary.
  EXPECT_EQ(last.at("norvak"), "running");
  EXPECT_EQ(last.at("error"), R"({"message":"boom"})");
  EXPECT_FALSE(last.contains("isPaused"));
}

TEST_F(StateRoutes, TheModeFollowsTheSettings) {
  // No event is sent here: the update reaches the handler through its OnChanges callback, and the
  // next request reads the new mode.
  ASSERT_FALSE(loader->Update({{"UseWindowsContainers", JSON(true)}}, "test"));
  EXPECT_EQ(state().at("mode"), "windows");
  ASSERT_FALSE(loader->Update({{"UseWindowsContainers", JSON(false)}}, "test"));
  EXPECT_EQ(state().at("mode"), "linux");
}

}  // namespace
}  // namespace norvak::corehost::handlers::state
