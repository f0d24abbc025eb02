/*
 * Runs the retrying client against a loopback server whose answers are scripted per request, and
 * checks both what the server received and which ids are left in the write cache. Batches of two
 * and an hour-long interval make the sends predictable: the second message starts one, and the
 * test of the ticks shortens the interval. Sends run on the event loop's workers, so the tests
 * poll for a result or let Close() wait for it. The last test needs no server and checks only
 * which log lines pass the client's filter.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/analytics/tracking/internal/segment/segment.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/transport_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::analytics::tracking::internal::segment {
namespace {

using Any = base::json::Any;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// The usage-analytics service as a loopback stand-in: it records every batch and answers as
// the test tells it (a status per request, or no answer in time).
class SegmentTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    auto srv = httpclient::httptest::Server::Start([this](const RecordedRequest&) {
      // Numbers the requests from 0 to pick the scripted status; those beyond the script get 200.
      // With {503, 500} the third request succeeds.
      int n = answered_++;
      size_t stall;
      int status;
      {
        // Held only for the copies, so a stalled answer does not keep the test from the lock.
        std::lock_guard lock(mu_);
        stall = stall_first_;
        status = n < static_cast<int>(statuses_.size()) ? statuses_[n] : 200;
      }
      // A server slower than the client's request timeout: the stall is what is tested.
      if (n < static_cast<int>(stall)) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return Reply{.Status = status, .Body = "{}"};
    });
    ASSERT_TRUE(srv.ok());
    server_ = std::move(*srv);
  }

  // The request timeout of 300 ms is well below the server's 700 ms stall, so a stalled request
  // fails on the client's side. The default back-off of 1 ms keeps the retries quick.
  std::unique_ptr<Segment> Client(int attempts = 3, base::Duration interval = std::chrono::hours(1),
                                  base::Duration backoff = std::chrono::milliseconds(1)) {
    return std::make_unique<Segment>(server_->URL(), "key", cache_,
                                     Options{.interval = interval,
                                             .batch_size = 2,
                                             .max_attempts = attempts,
                                             .retry_backoff = backoff,
                                             .request_timeout = std::chrono::milliseconds(300)});
  }
  // Stored first, so that an id missing from the cache later proves a confirmation.
  void StoreAndSend(Segment& s, const std::string& id) {
    writecache::Entry e{.EventId = "dailyHeartbeat", .EventUuid = id};
    e.Properties = {{"sessionId", "run-1"}, {"timestamp", "2026-12-18T07:00:00.123456Z"}, {"count", 2}};
    e.Context = {{"direct", true}};
    cache_->Store(e);
    ASSERT_FALSE(s.SendEvent(e.EventId, id, e.Properties, e.Context));
  }
  // At least n, as more requests may arrive between two polls.
  void AwaitRequests(size_t n) {
    EXPECT_TRUE(testmain::WaitUntil([&] { return server_->Requests().size() >= n; })) << n << " requests";
  }
  void AwaitCache(const std::vector<std::string>& want) {
    EXPECT_TRUE(testmain::WaitUntil([&] { return CachedIDs() == want; }));
  }

  // Guards the script below, which the server's handler reads while a test may set it.
  std::mutex mu_;
  std::vector<int> statuses_;
  size_t stall_first_ = 0;
  std::atomic<int> answered_{0};
  std::unique_ptr<httpclient::httptest::Server> server_;  // last: its tasks read the members above
};

TEST_F(SegmentTest, DeliveredEventsLeaveTheWriteCache) {
  auto s = Client();
  StoreAndSend(*s, "e1");
  StoreAndSend(*s, "e2");  // a full batch goes at once
  AwaitCache({});
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/v1/batch");
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Basic a2V5Og==");
  Any doc = Any::parse(reqs[0].Body);
  ASSERT_EQ(doc["batch"].size(), 2u);
  const Any& m = doc["batch"][0];
  EXPECT_EQ(m["type"], "track");
  EXPECT_EQ(m["event"], "dailyHeartbeat");
  EXPECT_EQ(m["messageId"], "e1");
  EXPECT_EQ(m["userId"], paths::UserID());
  // Taken from the event's own property, with the microseconds cut off.
  EXPECT_EQ(m["timestamp"], "2026-12-18T07:00:00.123Z");
  EXPECT_EQ(m["properties"]["count"], 2);
  EXPECT_EQ(m["context"]["direct"], true);
}

// Less than a batch waits for the interval's tick, and the ticks go on after a send.
TEST_F(SegmentTest, EventsBelowABatchGoAtEachTickOfTheInterval) {
  auto s = Client(3, std::chrono::milliseconds(50));
  StoreAndSend(*s, "t1");
  // The first event has to be gone before the second is stored, or both could share one batch and
  // the count of two requests would fail.
  AwaitCache({});
  StoreAndSend(*s, "t2");
  AwaitCache({});
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Any::parse(reqs[1].Body)["batch"][0]["messageId"], "t2");
}

TEST_F(SegmentTest, FailedDeliveriesAreRetriedOrKept) {
  // Three attempts just suffice for the first case: 503, 500, then the unscripted 200. The stalled
  // case times out once and succeeds on the second request, while 400 is not retried at all.
  struct Case {
    const char* name;
    std::vector<int> statuses;
    size_t stall;
    int attempts;
    bool delivered;
  } cases[] = {
      {"5xx then success", {503, 500}, 0, 3, true},
      {"too slow then success", {}, 1, 3, true},
      {"5xx every time", {500, 500, 500}, 0, 3, false},
      {"refused", {400}, 0, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cache_->File());
    {
      std::lock_guard lock(mu_);
      // The script is indexed from this counter, so it restarts for each case. The server's list
      // of requests goes on growing, which is why the count before the case is kept.
      answered_ = 0;
      statuses_ = c.statuses;
      stall_first_ = c.stall;
    }
    size_t before = server_->Requests().size();
    auto s = Client(c.attempts);
    StoreAndSend(*s, "a");
    StoreAndSend(*s, "b");
    if (c.delivered) {
      AwaitCache({});
    } else {
      // Waits for the full number of attempts before closing, since a close would cut the
      // remaining ones short. A refusal has just one.
      AwaitRequests(before + (c.statuses[0] == 400 ? 1 : c.attempts));
      ASSERT_FALSE(s->Close());
      EXPECT_EQ(CachedIDs(), (std::vector<std::string>{"a", "b"}));
    }
  }
}

// The back-off before the next attempt is a timer: it holds no thread, and a close ends it with
// one last attempt.
TEST_F(SegmentTest, ABackOffHoldsNoThreadAndCloseEndsIt) {
  {
    std::lock_guard lock(mu_);
    statuses_ = {503, 503};
  }
  // With a back-off of an hour the test can only finish if the close ends the wait.
  auto s = Client(5, std::chrono::hours(1), std::chrono::hours(1));
  StoreAndSend(*s, "a");
  StoreAndSend(*s, "b");
  AwaitRequests(1);
  // The worker may still be on its way out after the request was recorded, hence the polling.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"segment client"}).empty(); }))
      << base::Join(testmain::ThreadsNamed({"segment client"}), ", ");
  ASSERT_FALSE(s->Close());
  // The first attempt and the one the close allows, although the limit is five. The second 503
  // leaves both events cached.
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(CachedIDs(), (std::vector<std::string>{"a", "b"}));
}

// The identify message fills the batch of two, so both travel in one request whether the worker or
// the close comes first. Close() returns only after the answer, so the cache can be checked
// without polling.
TEST_F(SegmentTest, IdentifyMessagesAreNotConfirmedAndCloseSendsWhatIsHeld) {
  auto s = Client();
  StoreAndSend(*s, "e1");
  ASSERT_FALSE(s->Identify("i1", {{"os", "windows"}}));
  ASSERT_FALSE(s->Close());
  EXPECT_TRUE(CachedIDs().empty());
  Any doc = Any::parse(server_->Requests().at(0).Body);
  EXPECT_EQ(doc["batch"][1]["type"], "identify");
  EXPECT_EQ(doc["batch"][1]["traits"]["os"], "windows");
  EXPECT_TRUE(s->SendEvent("late", "x", {}, {}));  // closed: refused, the event stays cached
}

TEST(SegmentLogTest, QuietsTheClientsExpectedComplaints) {
  auto& captured = logger::testing::CapturedLog::Get();
  // Nothing is ever queued, so neither the address nor the null callback is used.
  Segment s("http://127.0.0.1:1", "", nullptr, {});
  // The two rows on dropped messages differ only in the attempt count, which pins that 10 is quiet
  // and 3 is not.
  struct Case {
    std::string text;
    bool error;
    bool logged;
  } cases[] = {
      {"buffer 3 messages", false, false},
      {"response 200", false, true},
      {"Post \"http://127.0.0.1:8084/v1/batch\": dial tcp 127.0.0.1:8084: connect: connection refused", true, false},
      {"dial tcp: lookup api.segment.io: no such host", true, false},
      {"5 messages dropped because they failed to be sent after 10 attempts: 500", true, false},
      {"5 messages dropped because they failed to be sent after 3 attempts: 500", true, true},
      {"unexpected answer", true, true},
  };
  for (const auto& c : cases) {
    captured.Take();
    c.error ? s.Errorf(c.text) : s.Logf(c.text);
    EXPECT_EQ(captured.Matching(c.text).size(), c.logged ? 1u : 0u) << c.text;
  }
}

}  // namespace
}  // namespace norvak::corehost::analytics::tracking::internal::segment
