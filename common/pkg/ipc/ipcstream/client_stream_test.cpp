/*
 * Runs the receiving side of an event stream against servers on test pipes and checks the exact
 * order of the source:status pairs that come out of the client's queue. The fixture starts and
 * stops a server on a chosen pipe, so a test can cut a connection and watch the client dial again
 * and take the history afresh. Connection states arrive in the same queue under the source "ipc",
 * so one expected list covers markers and events together. Captured log lines show what the queue
 * does not, such as refused attempts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/request_later.h"
#include "common/pkg/socket/socket.h"

namespace norvak::ipc::ipcstream {
namespace {

using ipc::testing::CapturedLog;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A stream server that can be stopped and started again on the same pipe, keeping nothing
// between runs but what the test pushes again.
class ClientStreamTest : public ipc::testing::IPCTest {
 protected:
  // A handler is made for each StartServer call, so the contexts of all of them are cancelled
  // here, after the base fixture's own teardown.
  void TearDown() override {
    IPCTest::TearDown();
    for (auto& stop : handler_stops_) stop();
  }

  // Returns the handler so that a test can push live events into it. current_ moves to the new
  // server, so StopServer acts on the one started last.
  std::shared_ptr<ServerHandler> StartServer(const std::string& pipe, const std::vector<Event>& history) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    handler_stops_.push_back(cancel);
    auto handler = NewServerHandler("srv", "/events", ctx);
    for (const auto& e : history) EXPECT_FALSE(handler->EventCh().Send(e));
    CapturedLog::Get().WaitCount({"srv /events -->"}, pushed_ += history.size());
    Server* server = MakeServer("streams", "test");
    server->RegisterEventStream("/events", handler);
    // An ordinary route answering 404, so that a stream request can reach a running server and
    // still be refused.
    server->GET("/refused", [](Session& s) { return s.NotFoundf("no stream here"); });
    current_ = &ServePipe(*server, pipe);
    return handler;
  }
  void StopServer() { current_->Stop(); }

  // Every receive has its own 20-second deadline, and a timeout or a closed queue ends the loop. A
  // missing event therefore gives the caller a shorter list to compare instead of a hang.
  static std::vector<std::string> Take(base::Channel<Event>& ch, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
      auto e = ch.Recv(ctx);
      cancel();
      if (!e) break;
      out.push_back(e->Source + ":" + e->Status);
    }
    return out;
  }

  // Null until the first StartServer, which must come before any StopServer.
  Running* current_ = nullptr;
  size_t pushed_ = 0;
  std::vector<base::CancelFunc> handler_stops_;
};

TEST_F(ClientStreamTest, ReplaysHistoryThenLiveEventsAndReconnectsAfterARestart) {
  auto client = NewClient("comp", "//./pipe/cs-restart", "srv");
  // Started before the server exists: the first attempts fail quietly.
  auto ch = client->GetEventsChan("/events");
  // However many dials fail, "connecting" is queued once: the next items expected after it are
  // already the server's events.
  EXPECT_THAT(Take(*ch, 1), ElementsAre("ipc:connecting"));
  auto handler = StartServer("cs-restart", {NewEvent("engine", "A"), NewEvent("engine", "B")});
  EXPECT_THAT(Take(*ch, 3), ElementsAre("engine:A", "engine:B", "ipc:ready"));
  ASSERT_FALSE(handler->EventCh().Send(NewEvent("engine", "C")));
  EXPECT_THAT(Take(*ch, 1), ElementsAre("engine:C"));
  EXPECT_TRUE(CapturedLog::Get().Matching({"server not replying"}).empty());

  StopServer();
  // The server's "shutdown" marker may or may not beat the cut of the connection.
  auto after_stop = Take(*ch, 2);
  // If the marker came through, the two items taken are "shutdown" and "disconnected", so the
  // first is dropped and one more is taken. If not, they are already "disconnected" and
  // "connecting". Both ways lead to the same pair.
  if (!after_stop.empty() && after_stop.front() == "ipc:shutdown") {
    after_stop.erase(after_stop.begin());
    for (auto& e : Take(*ch, 1)) after_stop.push_back(e);
  }
  EXPECT_THAT(after_stop, ElementsAre("ipc:disconnected", "ipc:connecting"));
  StartServer("cs-restart", {NewEvent("engine", "A2")});
  // The "connecting" taken above already stands for this attempt, so no second one comes. A and B
  // do not return, because the new handler was given only A2.
  EXPECT_THAT(Take(*ch, 2), ElementsAre("engine:A2", "ipc:ready"));
  EXPECT_EQ(CapturedLog::Get().WaitCount({"/events <-- ", "engine A2"}, 1), 1u);

  // Closing twice is allowed: the second call finds the stream closed and leaves one log line.
  client->CloseEventStream(ch);
  client->CloseEventStream(ch);
  EXPECT_EQ(CapturedLog::Get().Matching({": event stream already closed"}).size(), 1u);
  // The stop signal is seen at the next delivery, which is refused; the queue stays open.
  StopServer();
  EXPECT_EQ(CapturedLog::Get().WaitCount({"/events closed chan"}, 1), 1u);
  EXPECT_FALSE(ch->Closed());
}

// The content alone is 70 * 1024 = 71680 characters, too long for the client's line buffer. The
// connection breaks after A and before "ready", and the next connection starts again with A.
TEST_F(ClientStreamTest, ALineOverTheLimitEndsTheConnectionAndTheHistoryIsReplayedAgain) {
  auto client = NewClient("comp", "//./pipe/cs-long", "srv");
  std::string big(70 * 1024, 'x');
  StartServer("cs-long", {NewEvent("engine", "A"), NewEvent("engine", "big", big)});
  auto ch = client->GetEventsChan("/events");
  EXPECT_THAT(Take(*ch, 4), ElementsAre("ipc:connecting", "engine:A", "ipc:disconnected", "ipc:connecting"));
  EXPECT_THAT(Take(*ch, 1), ElementsAre("engine:A"));
  // At least one, not exactly one: the long event stays in the server's history, so a further
  // connection can fail on it again before the check runs.
  EXPECT_GE(CapturedLog::Get().Matching({"ipcstream: error waiting for next event on /events: bufio: buffer full"}).size(),
            1u);
  client->CloseEventStream(ch);
}

TEST_F(ClientStreamTest, NotFoundIsRetriedAndAWholeURLIsRequestedUnchanged) {
  auto client = NewClient("comp", "//./pipe/cs-url", "srv");
  StartServer("cs-url", {NewEvent("engine", "A")});
  auto missing = client->GetEventsChan("/refused");
  // The host in the URL does not choose the server: the client still dials its own pipe, where
  // /events is served.
  auto whole = client->GetEventsChan("http://elsewhere/events");
  EXPECT_THAT(Take(*whole, 3), ElementsAre("ipc:connecting", "engine:A", "ipc:ready"));
  EXPECT_THAT(Take(*missing, 1), ElementsAre("ipc:connecting"));
  // Every attempt is answered 404 and the next one follows.
  EXPECT_GE(CapturedLog::Get().WaitCount({"S->C", "/refused", "no stream here"}, 2), 2u);
  // After at least two refusals the queue is still empty, as retries add no marker beyond the
  // first "connecting".
  EXPECT_EQ(missing->Len(), 0u);
  client->CloseEventStream(missing);
  client->CloseEventStream(whole);
}

TEST_F(ClientStreamTest, AReaderFollowsTheConnectionStatusAndEndsWithItsContext) {
  auto client = NewClient("comp", "//./pipe/cs-reader", "srv");
  StartServer("cs-reader", {NewEvent("engine", "running")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto reader = client->GetEventsReader(ctx, "/events");
  auto [wait, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  // LastEvent returns once the stream is ready, so the status can be checked right afterwards
  // without another wait. On a timeout it would return a "context closed" event and fail the
  // comparison.
  EXPECT_EQ(reader->LastEvent(wait).Status, "running");
  done();
  EXPECT_EQ(reader->ConnectionStatus(), "ready");
  cancel();
  StopServer();
  // Closing a reader whose context has already been cancelled must still report no error.
  EXPECT_FALSE(reader->Close());
}

// While its dial waits for a server that is not there yet, and while its connection is quiet
// between events, a stream holds no thread; its end withdraws a dial that still waits.
TEST_F(ClientStreamTest, AWaitingDialAndAQuietConnectionHoldNoThread) {
  auto threads = [] { return testmain::ThreadsNamed({""}); };
  StartServer("cs-quiet", {NewEvent("engine", "A")});
  auto [gate, open] = base::WithCancel(base::Context::Background());
  std::atomic<int> dials{0};
  // The server appears once the gate opens; each dial waits for it as a registration.
  DialLaterFunc later = [&dials, gate = gate](const base::Context& ctx, const std::string& address, DialDone done) {
    dials++;
    // Nothing blocks here: once the gate is done, the loop runs the callback, which makes the real
    // dial and passes its result on. The registration travels inside the PendingConn, so whoever
    // holds that decides how long the wait lives.
    return PendingConn(base::EventLoop::Process().WhenDone(
        "test dial", gate, [ctx, address, done = std::move(done)] { done(socket::DialUnixContext(ctx, address)); }));
  };
  // The client gets both a direct dial and one that completes later. Only the second raises the
  // counter, so the check for one dial also shows which form the stream used.
  auto client = NewClient("comp", "//./pipe/cs-quiet", "srv")
                    ->WithDial(LoopDial{[](const base::Context& ctx, const std::string& address) {
                                          return socket::DialUnixContext(ctx, address);
                                        },
                                        later});
  {
    // The loop's pool as the stream finds it: its one worker kept warm running; and the
    // contexts' timer, which the first deadline starts, running too.
    base::Channel<bool> ran(1);
    base::LoopRegistration warm = base::EventLoop::Process().Post("warm", [&ran] { (void)ran.TrySend(true); });
    auto [soon, done] = base::WithTimeout(base::Context::Background(), 1h);
    ASSERT_TRUE(ran.Recv(soon).has_value());
    done();
  }
  // Counted after the warm-up, or the worker and timer threads would look like threads held by the
  // stream.
  const size_t before = threads().size();
  auto ch = client->GetEventsChan("/events");
  EXPECT_THAT(Take(*ch, 1), ElementsAre("ipc:connecting"));
  // Both conditions are needed: the thread count alone could be met before the dial has even
  // begun.
  EXPECT_TRUE(testmain::WaitUntil([&] { return dials.load() == 1 && threads().size() <= before; }, 10s))
      << dials.load() << " dials, " << before << " threads before, now " << base::Join(threads(), ", ");
  open();
  EXPECT_THAT(Take(*ch, 2), ElementsAre("engine:A", "ipc:ready"));
  // Polled, because a worker that delivered the last events may need a moment to go idle.
  EXPECT_TRUE(testmain::WaitUntil([&] { return threads().size() <= before; }, 10s))
      << before << " threads before, now " << base::Join(threads(), ", ");
  client->CloseEventStream(ch);

  // Never answered: closing the stream withdraws the dial.
  auto [never, release] = base::WithCancel(base::Context::Background());
  std::atomic<int> asked{0}, withdrawn{0};
  auto waiting = NewClient("comp", "//./pipe/cs-quiet", "srv")
                     ->WithDial(LoopDial{nullptr, [&, never = never](const base::Context&, const std::string&,
                                                                    DialDone done) {
                       asked++;
                       // Makes the end of the pending dial visible: the counter rises when this
                       // object is destroyed with a registration that still tests true, so an
                       // emptied one would not count.
                       struct counted {
                         std::atomic<int>* n;
                         base::LoopRegistration reg;
                         ~counted() {
                           if (reg) ++*n;
                         }
                       };
                       return PendingConn(std::make_unique<counted>(
                           &withdrawn, base::EventLoop::Process().WhenDone("never", never, [done] { done(base::ErrCanceled); })));
                     }});
  auto idle = waiting->GetEventsChan("/events");
  EXPECT_THAT(Take(*idle, 1), ElementsAre("ipc:connecting"));
  ASSERT_TRUE(testmain::WaitUntil([&] { return asked.load() == 1; }, 10s));
  waiting->CloseEventStream(idle);
  EXPECT_TRUE(testmain::WaitUntil([&] { return withdrawn.load() == 1; }, 10s));
  // Released only after the wait for the withdrawal, so that the gate cannot be what ended the
  // dial.
  release();
}

}  // namespace
}  // namespace norvak::ipc::ipcstream
