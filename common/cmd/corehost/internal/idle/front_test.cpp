/*
 * Checks the length parser, the path matcher, the blocking body buffer and the event-stream proxy
 * through their public calls. The buffer and proxy tests run the blocking side in a task of its
 * own and join it before they read its results. The proxy is exercised both with the engine
 * inactive, where a stream is held, and in pause mode, where it is passed on.
 */
#include "common/cmd/corehost/internal/idle/front.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/idle/fixture_test.h"

namespace norvak::corehost::idle {
namespace {

TEST(ParseContentLength, AcceptsOnlyDecimalsBelowTwoToTheSixtyThree) {
  struct tc {
    const char* text;
    int64_t want;
  };
  // Surrounding white space is dropped, a sign is not accepted. 9223372036854775807 is the last
  // value that fits; one more would overflow and gives -1, like text that is no number.
  for (const tc& c : {tc{" 42\r\n", 42}, tc{"\t0 ", 0}, tc{"", -1}, tc{"-1", -1}, tc{"4x2", -1}, tc{"abc", -1},
                      tc{"9223372036854775807", INT64_MAX}, tc{"9223372036854775808", -1}}) {
    EXPECT_EQ(parseContentLength(c.text), c.want) << c.text;
  }
}

TEST(EventStreamPath, OnlyAGetOfEventsWithAnOptionalVersion) {
  struct tc {
    const char* method;
    const char* path;
    bool want;
  };
  // The version needs both parts: v1.47 matches, v1 and vx do not, and nothing may follow /events.
  for (const tc& c : {tc{"GET", "/events", true}, tc{"GET", "/v1.47/events", true}, tc{"GET", "/v1.47/events/x", false},
                      tc{"POST", "/events", false}, tc{"GET", "/vx/events", false}, tc{"GET", "/v1/events", false}}) {
    EXPECT_EQ(isEventStream(c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

TEST(BodyBuffer, AClosedBufferReadsEmptyAndRefusesWrites) {
  BodyBuffer b;
  ASSERT_TRUE(b.Write("ab", 2).ok());
  b.Close();
  char buf[8];
  // Bytes written before Close are still delivered; only the next read reports the end.
  EXPECT_EQ(*b.Read(buf, sizeof buf), 2u);
  EXPECT_EQ(*b.Read(buf, sizeof buf), 0u);
  auto w = b.Write("c", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "can't write, buffer is closed");
}

TEST(BodyBuffer, ASlowReaderMakesTheWriterWaitInsteadOfGrowingTheBuffer) {
  BodyBuffer b(8);
  ASSERT_TRUE(b.Write("12345678", 8).ok());
  std::atomic<bool> wrote{false};
  base::Task writer("body writer", [&] {
    EXPECT_TRUE(b.Write("9", 1).ok());
    wrote = true;
  });
  // The writer cannot go on while the buffer is full; reading makes room.
  char buf[4];
  // Gives the writer up to 20 x 5 = 100 ms to get past the full buffer, so that a missing wait
  // would show.
  for (int i = 0; i < 20 && !wrote; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(wrote) << "a full buffer took more";
  EXPECT_EQ(*b.Read(buf, sizeof buf), 4u);
  writer.Join();
  EXPECT_TRUE(wrote);

  // A writer waiting for room is released by Close.
  BodyBuffer full(1);
  ASSERT_TRUE(full.Write("x", 1).ok());
  // Close may come before or during the wait for room; the write has to fail either way, so the
  // two need no ordering.
  base::Task blocked("body writer", [&] { EXPECT_FALSE(full.Write("y", 1).ok()); });
  full.Close();
  blocked.Join();
}

TEST(EventsProxy, AStreamOpenedWhileTheVMIsStoppedGetsTheEventsAfterTheStart) {
  heldEngine engine;
  eventsProxy p;
  p.setNorvakHandler([&](proxy::ResponseWriter& w, proxy::Request& r) { engine.serve(w, r); });
  p.setNorvakActive(false);
  memoryWriter w;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  proxy::Request r = newRequest("GET", "/v1.43/events", "filters=%7B%7D");
  r.ClientCtx = ctx;  // the client leaves
  bool handled = false;
  // handleReq stays in the call while the stream is open, hence the task.
  base::Task client("events client", [&] { handled = p.handleReq(w, r, false); });
  waitFor([&] { return w.code() == 200; }, "the stream to open at once");
  EXPECT_EQ(w.text(), "");
  EXPECT_EQ(engine.forwarded(), 0u);

  p.setNorvakActive(true);
  waitFor([&] { return w.text().find("start") != std::string::npos; }, "the engine's event");
  // The client's own filter is kept and since=0 is added behind it.
  EXPECT_EQ(engine.queries, std::vector<std::string>{"filters=%7B%7D&since=0"});

  cancel();
  client.Join();
  EXPECT_TRUE(handled);
  EXPECT_EQ(p.handlers(), 0u) << "the ended request left its handler registered";
}

TEST(EventsProxy, InPauseModeTheStreamGoesOnToTheEngine) {
  eventsProxy p;
  memoryWriter w;
  proxy::Request r = newRequest("GET", "/events");
  EXPECT_FALSE(p.handleReq(w, r, true));
  EXPECT_EQ(w.code(), 0) << "the engine answers a running VM's stream itself";
  p.setNorvakActive(false);
  // With the engine inactive the answer is already begun with 200, yet the request is still passed
  // on.
  EXPECT_FALSE(p.handleReq(w, r, true));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(p.handlers(), 0u);
}

}  // namespace
}  // namespace norvak::corehost::idle
