#include <gtest/gtest.h>

#include "buildplugin/spdystream/spdystream_testing.h"

namespace norvak::buildplugin::spdystream {
namespace {

// A silent connection is torn down one time-out after its last frame: its streams are reset,
// then GOAWAY goes out and the network connection is closed.
TEST(SpdyIdleTimeout, TearsDownASilentConnection) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  auto s = openReplied(client, peer);
  ASSERT_NE(s, nullptr);
  auto start = std::chrono::steady_clock::now();
  client.conn->SetIdleTimeout(100ms);
  auto rst = peer.expect<spdy::RstStreamFrame>();
  ASSERT_NE(rst, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(rst->Status, spdy::Cancel);
  ASSERT_NE(peer.expect<spdy::GoAwayFrame>(), nullptr);
  EXPECT_EQ(peer.next(), nullptr);
  client.conn->CloseChan().Wait();
  char c;
  EXPECT_EQ(s->Read(&c, 1).error(), base::ErrEOF);
  // Once the monitor has stopped, a new time-out changes nothing and writes fail.
  client.conn->SetIdleTimeout(1ms);
  EXPECT_TRUE(base::Is(s->Write("x", 1).error(), base::ErrEOF));
}

TEST(SpdyIdleTimeout, ActivityKeepsTheConnection) {
  auto [a, b] = socketPair();
  Served client(a, false), server(b, true);
  client.conn->SetIdleTimeout(150ms);
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(client.conn->Ping().ok());
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_FALSE(client.conn->CloseChan().Fired());
}

TEST(SpdyIdleTimeout, ZeroStopsTheTimerAndNegativeExpiresAtOnce) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  client.conn->SetIdleTimeout(50ms);
  client.conn->SetIdleTimeout(base::Duration(0));
  EXPECT_EQ(peer.next(150ms), nullptr);
  EXPECT_FALSE(client.conn->CloseChan().Fired());
  client.conn->SetIdleTimeout(-1ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_NE(peer.expect<spdy::GoAwayFrame>(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace norvak::buildplugin::spdystream
