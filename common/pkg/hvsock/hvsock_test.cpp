/*
 * Checks GUID text and port mapping, then real connections over Unix sockets in a temporary
 * folder. Each socket test points NORVAK_VM_DIR at that folder before its first Listen or Dial,
 * because the path is worked out on every such call. The fixture opens a connected client and
 * server pair for the data, deadline and close tests; the TryAccept and failed-dial tests set up
 * their own folder.
 */
#include "common/pkg/hvsock/hvsock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "platform/env_testing.h"

namespace norvak::hvsock {
namespace {

TEST(GUID, TextRoundTripAndPorts) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Upper-case input is accepted but prints in lower case, so the second text does not come back
  // as it went in.
  for (const auto& c : std::vector<Case>{
           {"000007cf-facb-11e6-bd58-64006a7986d3", "000007cf-facb-11e6-bd58-64006a7986d3"},
           {"000007CF-FACB-11E6-BD58-64006A7986D3", "000007cf-facb-11e6-bd58-64006a7986d3"},
           {"e0e16197-dd56-4a10-9195-5ee7a155a838", "e0e16197-dd56-4a10-9195-5ee7a155a838"},
       }) {
    auto g = GUIDFromString(c.text);
    ASSERT_TRUE(g.ok()) << c.text;
    EXPECT_EQ(g->String(), c.want);
  }
  // The first group is little-endian in memory.
  EXPECT_EQ(GUIDFromString("000007cf-facb-11e6-bd58-64006a7986d3")->b[0], 0xcf);
  // In turn: empty, a first group too short, a last digit that is not hex, and a wrong separator
  // at the right length.
  for (const char* bad : {"", "7cf-FACB-11E6-BD58-64006A7986D3", "000007cf-facb-11e6-bd58-64006a7986dz",
                          "000007cf+facb-11e6-bd58-64006a7986d3"}) {
    EXPECT_FALSE(GUIDFromString(bad).ok()) << bad;
  }
  EXPECT_EQ(PortGUID(1999).String(), "000007cf-facb-11e6-bd58-64006a7986d3");
  EXPECT_EQ(PortGUID(4099).String(), "00001003-facb-11e6-bd58-64006a7986d3");
  EXPECT_EQ(*PortGUID(1999).Port(), 1999u);
  // The loopback id differs from the template after its first four bytes, so it holds no port.
  auto p = GUIDLoopback.Port();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "e0e16197-dd56-4a10-9195-5ee7a155a838 does not conform with the template");
}

TEST(Addr, TextAndNetwork) {
  Addr a{GUIDWildcard, PortGUID(1999)};
  EXPECT_EQ(a.String(), "00000000-0000-0000-0000-000000000000:000007cf-facb-11e6-bd58-64006a7986d3");
  EXPECT_EQ(a.Network(), "hvsock");
}

// The members are destroyed in reverse order, so the sockets go before the environment and the
// folder they live in.
class HvsockConn : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("NORVAK_VM_DIR", dir_.Join("vm"));
    auto l = Listen({GUIDWildcard, PortGUID(1999)});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    // The dial completes before Accept is called, since the kernel queues a Unix connection on the
    // listening socket. That lets one thread do both.
    auto c = Dial({GUIDLoopback, PortGUID(1999)});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = std::move(*c);
    auto s = listener_->Accept(base::Context::Background());
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<netconn::Listener> listener_;
  std::unique_ptr<Conn> client_;
  std::unique_ptr<netconn::Conn> server_;
};

TEST_F(HvsockConn, DataBothWaysAndEndOfStream) {
  EXPECT_EQ(listener_->Addr().String(), "00000000-0000-0000-0000-000000000000:000007cf-facb-11e6-bd58-64006a7986d3");
  // More than two write pieces: 8192 + 8192 + 3616. Write must still report the full 20000.
  std::string big(20000, 'x');
  // Writing on its own thread keeps the test from hanging if the socket's buffer fills before
  // anyone reads.
  std::thread w([&] {
    EXPECT_EQ(*client_->Write(big.data(), big.size()), big.size());
    // Ending the write side is what gives the server ErrEOF; without it the read loop would wait
    // for more data.
    client_->CloseWrite().IgnoreError();
  });
  std::string got;
  char buf[4096];
  while (true) {
    auto n = server_->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_EQ(n.error(), base::ErrEOF);
      break;
    }
    got.append(buf, *n);
  }
  w.join();
  EXPECT_EQ(got, big);
}

TEST_F(HvsockConn, DeadlinesAndClose) {
  char buf[4];
  // A deadline already past makes the read time out although no data ever comes.
  client_->SetReadDeadline(base::Now() - std::chrono::seconds(1)).IgnoreError();
  auto n = client_->Read(buf, sizeof buf);
  EXPECT_TRUE(netconn::IsTimeout(n.error()));
  client_->SetReadDeadline(base::Now() + std::chrono::milliseconds(10)).IgnoreError();
  EXPECT_EQ(client_->Read(buf, sizeof buf).error().Message(), "i/o timeout");
  // The zero time removes the deadline. Left in place, the 10 ms one would end the next read with
  // a timeout in place of the close.
  client_->SetReadDeadline(base::Time{}).IgnoreError();
  base::Error waiting;
  // The test does not depend on which thread is faster: a read that is waiting and one begun after
  // Close must both give ErrSocketClosed. `waiting` is looked at only after the join.
  std::thread r([&] { waiting = client_->Read(buf, sizeof buf).error(); });
  EXPECT_FALSE(client_->Close());
  r.join();
  EXPECT_EQ(waiting, ErrSocketClosed);
  EXPECT_FALSE(client_->Close());
  EXPECT_EQ(client_->Read(buf, sizeof buf).error().Message(), "HvSocket has already been closed");
  EXPECT_EQ(client_->Write("x", 1).error().Message(), "HvSocket has already been closed");
}

// What the event loop accepts through: nothing while none waits, the waiting one as a Hyper-V
// connection of the service, and the close as a failure.
TEST(Listener, TryAcceptHandsOutHyperVConnections) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_VM_DIR", dir.Join("vm"));
  auto l = Listen({GUIDWildcard, PortGUID(2000)});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_FALSE((*l)->TryAccept().has_value()) << "none waits";
  auto client = Dial({GUIDLoopback, PortGUID(2000)});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  pollfd pfd{.fd = (*l)->ReadyFd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the waiting connection shows on the descriptor";
  auto got = (*l)->TryAccept();
  ASSERT_TRUE(got.has_value() && got->ok());
  // The listener returns the general connection type, so the cast proves that the accepted socket
  // was wrapped in this package's Conn.
  auto* conn = dynamic_cast<Conn*>(got->value().get());
  ASSERT_NE(conn, nullptr) << "a Hyper-V connection, with its closed-socket error";
  EXPECT_EQ(conn->LocalAddr().String(), (Addr{GUIDWildcard, PortGUID(2000)}).String());
  EXPECT_EQ(conn->RemoteAddr().String(), Addr{}.String());
  ASSERT_TRUE((*client)->Write("x", 1).ok());
  char b;
  EXPECT_EQ(*conn->Read(&b, 1), 1u);
  EXPECT_FALSE((*l)->Close());
  // A closed listener must give a value holding an error, as an empty optional would look like no
  // connection waiting.
  auto closed = (*l)->TryAccept();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->ok()) << "a closed listener says so";
}

// Nothing listens in the fresh folder. Only the start of the message is compared, because the
// cause after it comes from the platform.
TEST(Dial, NoListenerFailsWithTheAddress) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_VM_DIR", dir.Join("vm"));
  auto c = Dial({GUIDLoopback, PortGUID(5)});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with(
      "connect(e0e16197-dd56-4a10-9195-5ee7a155a838:00000005-facb-11e6-bd58-64006a7986d3) failed: "))
      << c.error().Message();
}

}  // namespace
}  // namespace norvak::hvsock
