/*
 * Drives the batching client against a loopback HTTP server and compares two records of the
 * outcome: the requests the server saw and the entries left in the write cache. Every event is
 * stored before it is handed over, so an entry that disappears was confirmed and one that remains
 * was not. Hour-long flush intervals keep the timer out of the tests in which a full batch or the
 * close has to trigger the send.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/pelvor/pelvor.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/transport_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::analytics::tracking::internal::pelvor {
namespace {

using Any = base::json::Any;
using httpclient::httptest::Reply;

// The event-tracking service as a loopback stand-in answering with the status the test sets.
class PelvorTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    auto srv = httpclient::httptest::Server::Start([this](const auto&) { return Reply{.Status = status_}; });
    ASSERT_TRUE(srv.ok());
    server_ = std::move(*srv);
  }
  // The ids restart at id-0 on each call, so in the first test the fiftieth event carries the same
  // id as the first.
  void Send(Client& c, int n) {
    for (int i = 0; i < n; ++i) {
      writecache::Entry e{.EventId = "evt", .EventUuid = "id-" + std::to_string(i)};
      // "direct" is in both maps with different values, so a test can tell which of the two
      // reached the document.
      e.Properties = {{"sessionId", "run-1"}, {"timestamp", "2026-12-18T07:00:00.123456789Z"}, {"direct", "prop"}};
      e.Context = {{"direct", true}};
      cache_->Store(e);
      ASSERT_FALSE(c.SendEvent(e.EventId, e.EventUuid, e.Properties, e.Context));
    }
  }
  size_t Cached() { return cache_->StoredEntries().size(); }

  std::atomic<int> status_{200};
  std::unique_ptr<httpclient::httptest::Server> server_;
};

TEST_F(PelvorTest, AFullBatchIsPostedAtOnceAndConfirmed) {
  Client c(server_->URL() + "/custom", cache_, {.flush_interval = std::chrono::hours(1)});
  EXPECT_EQ(c.URL(), server_->URL() + "/custom");
  c.Start(base::Context());
  Send(c, 49);
  // Waiting for a batch to fill or the interval to pass holds no thread.
  EXPECT_TRUE(testmain::ThreadsNamed({"event-tracking"}).empty());
  Send(c, 1);  // the fiftieth
  EXPECT_TRUE(testmain::WaitUntil([&] { return Cached() == 0; }));
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/custom");
  Any doc = Any::parse(reqs[0].Body);
  ASSERT_EQ(doc["Records"].size(), 50u);
  const Any& r = doc["Records"][0];
  EXPECT_EQ(r["source"], "desktop");
  // 07:00:00.123456789Z in milliseconds since the Unix epoch; the digits below the millisecond are
  // cut off.
  EXPECT_EQ(r["event_timestamp"], 1797577200123);
  EXPECT_EQ(r["properties"]["event_uuid"], "id-0");
  EXPECT_EQ(r["properties"]["desktop_instance_uuid"], paths::UserID());
  EXPECT_FALSE(r["properties"]["event"].contains("direct"));  // in both maps: only under context
  EXPECT_EQ(r["properties"]["context"]["direct"], true);
  ASSERT_FALSE(c.Close());
  EXPECT_FALSE(c.SendEvent("late", "x", {}, {}));  // after Close: accepted, sent nowhere
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(PelvorTest, AnAnswerOtherThan200KeepsTheBatchInTheCache) {
  auto& captured = logger::testing::CapturedLog::Get();
  // 204 stands beside 500 to pin that even another success status leaves the events unconfirmed.
  for (int status : {204, 500}) {
    captured.Take();
    std::filesystem::remove(cache_->File());
    status_ = status;
    Client c(server_->URL(), cache_, {.flush_interval = std::chrono::hours(1)});
    c.Start(base::Context());
    Send(c, 3);
    ASSERT_FALSE(c.Close());  // the batch held is sent on close
    EXPECT_EQ(Cached(), 3u) << status;
    // Exactly one line per status: the batch is tried once and not again.
    EXPECT_EQ(captured.Matching("failed to send batch: failed to send message: " + std::to_string(status)).size(), 1u);
  }
}

TEST_F(PelvorTest, TheTimerSendsWhatWaitsAndTheContextEndsTheSending) {
  Client c(server_->URL(), cache_, {.flush_interval = std::chrono::milliseconds(20)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  c.Start(ctx);
  Send(c, 2);
  // Two records are far below a batch of 50, so only the 20 ms interval can have sent them.
  EXPECT_TRUE(testmain::WaitUntil([&] { return Cached() == 0; }));
  cancel();
  // Counted after the cancel, so that any request beyond this number would come from sending that
  // should have ended.
  const size_t sent = server_->Requests().size();
  Send(c, 1);  // nobody takes it any more: it stays in the cache and does not block
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // five intervals
  EXPECT_EQ(Cached(), 1u);
  EXPECT_EQ(server_->Requests().size(), sent);
  ASSERT_FALSE(c.Close());  // nor does the close send it
  EXPECT_EQ(Cached(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::analytics::tracking::internal::pelvor
