#include "common/pkg/ipc/sse.h"

#include <unistd.h>

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::ipc {
namespace {

using namespace std::chrono_literals;

class SSETest : public testing::IPCTest {
 protected:
  void Start(const std::string& pipe, std::shared_ptr<Events> events) {
    Server* server = MakeServer("sse", "test");
    server->GET("/stats", [events](Session& s) { return events->Stream(s); });
    ServePipe(*server, pipe);
    socket_ = SocketPath(pipe);
  }
  std::string socket_;
};

using Curl = testing::StreamingCurl;

TEST_F(SSETest, CurlGetsTheNewestValueThenEveryNewerOne) {
  auto events = NewEvents();
  Start("sse-curl", events);
  ASSERT_FALSE(events->Publish(std::map<std::string, int>{{"n", 1}}));
  ASSERT_FALSE(events->Publish(std::map<std::string, int>{{"n", 2}}));
  Curl curl(socket_, "/stats");
  EXPECT_EQ(curl.Line(), "data: {\"n\":2}\n");
  EXPECT_EQ(curl.Line(), "\n");
  EXPECT_TRUE(events->HasSubscribers());
  // An equal value is a new event.
  ASSERT_FALSE(events->Publish(std::map<std::string, int>{{"n", 2}}));
  EXPECT_EQ(curl.Line(), "data: {\"n\":2}\n");
  EXPECT_EQ(curl.Line(), "\n");
  // A value that cannot be encoded leaves the stored one.
  auto err = events->Publish(std::nan(""));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("marshaling event: "));
  ASSERT_FALSE(events->Publish(3));
  EXPECT_EQ(curl.Line(), "data: 3\n");
}

TEST_F(SSETest, SubscribeRawSSEHandsOverPayloadsAndEachConnectionsEnd) {
  auto quiet = NewEvents({WithSendLastEvent(false)});
  Start("sse-raw", quiet);
  ASSERT_FALSE(quiet->Publish(std::map<std::string, int>{{"a", 1}}));
  auto client = NewClient("comp", "//./pipe/sse-raw", "sse");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sub = client->SubscribeRawSSE(ctx, "/stats", 500ms);
  // Nothing until the next Publish: the connection ends at its limit with the deadline failure.
  auto first = sub.errors->Recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(base::Is(*first, base::ErrDeadlineExceeded)) << first->Message();
  EXPECT_EQ(sub.data->TryRecv(), std::nullopt);

  // The next connection starts as soon as the failure is taken; a publish made before it
  // has subscribed is not sent to it, so publish until a payload arrives.
  std::optional<std::string> payload;
  for (int i = 0; i < 100 && !payload; ++i) {
    ASSERT_FALSE(quiet->Publish(std::map<std::string, int>{{"a", 2}}));
    auto [wait, done] = base::WithTimeout(base::Context::Background(), 200ms);
    base::Select(wait, {base::SelectCase::Recv<std::string>(*sub.data, [&](auto v) { payload = v; }),
                        base::SelectCase::Recv<base::Error>(*sub.errors)});
    done();
  }
  EXPECT_EQ(payload, " {\"a\":2}\n");
  cancel();
  // Drains a failure waiting for hand-over, if any; the payload queue then closes.
  (void)sub.errors->TryRecv();
  EXPECT_EQ(sub.data->Recv(), std::nullopt);
  EXPECT_FALSE(sub.errors->Closed());
}

// Subscribers stay as long as they like, more of them than the pool has workers: each gets
// the value, and a short request beside them is still answered.
TEST_F(SSETest, ThreeHundredSubscribersLeaveShortRequestsAnswering) {
  constexpr int kSubscribers = 300;
  auto events = NewEvents();
  Server* server = MakeServer("sse", "test");
  server->GET("/stats", [events](Session& s) { return events->Stream(s); });
  server->GET("/short", [](Session& s) { return s.String("short answer"); });
  ServePipe(*server, "sse-crowd");
  const std::string sock = SocketPath("sse-crowd");
  ASSERT_FALSE(events->Publish(1));
  std::vector<std::unique_ptr<testing::RawConn>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(std::make_unique<testing::RawConn>(sock));
    subscribers.back()->Write("GET /stats HTTP/1.1\r\nHost: ipc\r\n\r\n");
  }
  for (int i = 0; i < kSubscribers; ++i) ASSERT_TRUE(subscribers[i]->ReadUntil("data: 1\n")) << i;
  testing::RawConn ping(sock);
  ping.Write("GET /short HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ping.ReadUntil("short answer")) << ping.Got();
}

TEST_F(SSETest, SubscribeRawSSEReportsARefusedRoute) {
  Start("sse-404", NewEvents());
  auto client = NewClient("comp", "//./pipe/sse-404", "sse");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sub = client->SubscribeRawSSE(ctx, "/missing", 5s);
  for (int i = 0; i < 2; ++i) {
    auto err = sub.errors->Recv();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "could not connect to stream: Not Found");
  }
  cancel();
  (void)sub.errors->TryRecv();
  EXPECT_EQ(sub.data->Recv(), std::nullopt);
}

}  // namespace
}  // namespace norvak::ipc
