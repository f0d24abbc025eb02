/*
 * Tests the event routes on a real server that listens on both a named pipe and a TCP port. The
 * typed client uses the pipe, while curl uses TCP to send raw bodies the client would not produce.
 * Both reach the same handler and dispatcher, so what one pushes the other can read.
 */
#include "common/cmd/corehost/internal/handlers/events/events.h"

#include <gtest/gtest.h>

#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "platform/conn.h"

namespace norvak::corehost::handlers::events {
namespace {

// Refuses only events whose source is "fail", so a single push can be made to fail while the
// others succeed.
class failingListener : public corehost::events::EventListener {
 public:
  base::Error HandleEvent(Event e) override {
    if (e.Source == "fail") return base::Error::New("listener refused it");
    return {};
  }
};

class EventsRoute : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    // A push waits for every listener here, so that a read right after it sees the event.
    dispatcher = corehost::events::NewDispatcher([] { return base::FromUnixNano(kNow); }, {std::chrono::minutes(1)});
    dispatcher->Subscribe(std::make_shared<failingListener>());
    handler = NewHandler(dispatcher);
    ipc::Server* server = MakeServer("BackendAPI", "BackendCMD");
    // Makes a route without an access rule answer with a refusal, so the handler has to declare
    // who may call it.
    server->DenyAllOnRoutesWithoutMiddleware();
    server->RegisterHandlers({handler.get()});
    ServePipe(*server, "events");
    // Port 0 lets the system pick a free one; the address is read before the listener is moved
    // into the server.
    auto tcp = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    vm = (*tcp)->Address();
    Serve(*server, std::move(*tcp));
    client = backend::NewClientForPath("events-test", R"(\\.\pipe\events)");
  }

  static constexpr int64_t kNow = 1'700'000'000'000'000'000;
  std::shared_ptr<corehost::events::dispatcher> dispatcher;
  std::shared_ptr<Handler> handler;
  std::string vm;
  std::unique_ptr<backend::Client> client;
};

// What the VM's lifecycle server pushes comes back from the log, stamped by the server when
// it had no time; a failing listener answers 500 and a body that does not decode 400.
TEST_F(EventsRoute, PushedEventsAreLoggedAndStamped) {
  const base::Context ctx = base::Context::Background();
  Event unstamped;
  unstamped.Source = "lifecycle-server";
  ASSERT_FALSE(client->PushEvent(ctx, unstamped));
  Event stamped;
  stamped.Source = "guest";
  stamped.Timestamp = 42;
  ASSERT_FALSE(client->PushEvent(ctx, stamped));
  auto log = client->GetEvents(ctx);
  ASSERT_TRUE(log.ok()) << log.error().Message();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].Source, "lifecycle-server");
  // The event sent without a time carries the fixed clock's value, while the other one keeps its
  // 42.
  EXPECT_EQ((*log)[0].Timestamp, kNow);
  EXPECT_FALSE((*log)[0].HasServerTimestamp);
  EXPECT_EQ((*log)[1].Timestamp, 42);
  EXPECT_TRUE((*log)[1].HasServerTimestamp);

  // A well-formed event that the listener refuses: the listener's text has to appear in the
  // answer.
  std::string out = ipc::testing::RunCommand("curl -sS -w ' %{http_code}' -H 'Content-Type: application/json' -d '{\"source\":\"fail\"}' http://" + vm +
                                             "/events");
  EXPECT_NE(out.find("listener refused it"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" 500")) << out;
  // The body lacks its closing brace, so decoding fails and nothing reaches the dispatcher.
  out = ipc::testing::RunCommand("curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d '{\"timestamp\":\"x\"' http://" + vm +
                                 "/events");
  EXPECT_EQ(out, "400");
  log = client->GetEvents(ctx);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->size(), 3u);  // the refused one was still logged; the broken body was not
}

// One more event than the log holds: of the times 1 to 101 the oldest is dropped, leaving 2 at the
// front and 101 at the back.
TEST_F(EventsRoute, TheLogKeepsTheLastHundred) {
  const base::Context ctx = base::Context::Background();
  for (int i = 1; i <= 101; ++i) {
    Event e;
    e.Timestamp = i;
    ASSERT_FALSE(client->PushEvent(ctx, e)) << i;
  }
  auto log = client->GetEvents(ctx);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 100u);
  EXPECT_EQ(log->front().Timestamp, 2);
  EXPECT_EQ(log->back().Timestamp, 101);
}

}  // namespace
}  // namespace norvak::corehost::handlers::events
