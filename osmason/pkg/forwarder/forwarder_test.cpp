#include "osmason/pkg/forwarder/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "platform/netconn/conn.h"
#include "osmason/pkg/common/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::osmason::forwarder {
namespace {

namespace libproxy = ::norvak::socketforward::libproxy;

PortForward TCP(int64_t out_port, int64_t in_port) {
  PortForward pf;
  pf.Proto = "tcp";
  pf.OutIp = "127.0.0.1";
  pf.OutPort = out_port;
  pf.InIp = "127.0.0.1";
  pf.InPort = in_port;
  return pf;
}

// A TCP server that answers each connection with "echo:" and what it read up to the end.
struct EchoServer {
  EchoServer() {
    auto l = platform::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    port = std::stoi(listener->Address().substr(listener->Address().rfind(':') + 1));
    serve = base::Task("echo", [this] {
      base::TaskGroup conns;
      while (true) {
        auto c = listener->Accept(base::Context::Background());
        if (!c.ok()) break;
        conns.Go("echo conn", [c = std::shared_ptr<netconn::Conn>(std::move(*c))](
                                  const base::Context&) {
          std::string got;
          char buf[256];
          while (true) {
            auto n = c->Read(buf, sizeof buf);
            if (!n.ok()) break;
            got.append(buf, *n);
          }
          std::string reply = "echo:" + got;
          c->Write(reply.data(), reply.size()).IgnoreError();
          c->Close().IgnoreError();
        });
      }
    });
  }
  ~EchoServer() {
    listener->Close().IgnoreError();
    serve.Join();
  }
  std::unique_ptr<netconn::SocketListener> listener;
  int port = 0;
  base::Task serve;
};

// Dials the destination's TCP port on the loopback address and records each destination.
struct RecordingDialer {
  std::mutex mu;
  std::vector<Destination> seen;
  std::atomic<bool> fail{false};
  RemoteDialer Get() {
    return [this](const Destination& d) -> base::Result<std::unique_ptr<netconn::Conn>> {
      {
        std::lock_guard lk(mu);
        seen.push_back(d);
      }
      if (fail) return base::Error::New("no route to the inside");
      auto c = platform::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(d.Port));
      if (!c.ok()) return c.error();
      return std::unique_ptr<netconn::Conn>(std::move(*c));
    };
  }
};

// Sends `msg`, half-closes and reads the whole answer; empty when the connection fails.
std::string RoundTrip(int port, const std::string& msg) {
  auto c = platform::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  if (!c.ok()) return "";
  auto conn = std::move(*c);
  if (!conn->Write(msg.data(), msg.size()).ok()) return "";
  conn->CloseWrite().IgnoreError();
  std::string got;
  char buf[256];
  while (true) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  return got;
}

bool Refused(int port) {
  return !platform::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port)).ok();
}

TEST(Forwarder, ExposeListUnexpose) {
  EchoServer echo;
  RecordingDialer dialer;
  Forwarder f(dialer.Get());
  const base::Context bg = base::Context::Background();

  PortForward asked = TCP(0, echo.port);
  ASSERT_FALSE(f.Expose(bg, asked));
  auto listed = f.ListExposed(bg);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const PortForward actual = (*listed)[0];
  ASSERT_NE(actual.OutPort, 0);
  EXPECT_EQ(RoundTrip(static_cast<int>(actual.OutPort), "hello"), "echo:hello");
  {
    std::lock_guard lk(dialer.mu);
    ASSERT_EQ(dialer.seen.size(), 1u);
    EXPECT_EQ(dialer.seen[0].Proto, libproxy::ProtoTCP);
    EXPECT_EQ(dialer.seen[0].IP, (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(dialer.seen[0].Port, echo.port);
    EXPECT_FALSE(dialer.seen[0].FailFastOnDial);
  }

  // The same record again: no second listener.
  ASSERT_FALSE(f.Expose(bg, actual));
  EXPECT_EQ(f.ListExposed(bg)->size(), 1u);

  // The record as asked names no forward: it keeps running.
  EXPECT_FALSE(f.Unexpose(bg, asked));
  EXPECT_EQ(RoundTrip(static_cast<int>(actual.OutPort), "still"), "echo:still");
  EXPECT_FALSE(f.Unexpose(bg, actual));
  EXPECT_TRUE(f.ListExposed(bg)->empty());
  while (!Refused(static_cast<int>(actual.OutPort))) std::this_thread::yield();
  // Unexposing what is not there is no failure.
  EXPECT_FALSE(f.Unexpose(bg, actual));
}

TEST(Forwarder, ExposeFailuresAreExposeErrors) {
  auto taken = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const int busy = std::stoi((*taken)->Address().substr((*taken)->Address().rfind(':') + 1));
  PortForward sctp = TCP(0, 1);
  sctp.Proto = "sctp";
  struct Case {
    PortForward pf;
    std::string starts;
  } cases[] = {
      {sctp, "cannot listen on unknown protocol sctp"},
      {TCP(busy, 1), "listen tcp 127.0.0.1:" + std::to_string(busy)},
  };
  RecordingDialer dialer;
  Forwarder f(dialer.Get());
  for (const auto& c : cases) {
    auto err = f.Expose(base::Context::Background(), c.pf);
    ASSERT_TRUE(err) << c.pf.String();
    EXPECT_NE(dynamic_cast<const ExposeError*>(err.impl().get()), nullptr) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(c.starts)) << err.Message();
  }
  EXPECT_TRUE(f.ListExposed(base::Context::Background())->empty());
}

// A failed remote dial drops that one connection; the next one is served.
TEST(Forwarder, FailedDialDropsOneConnection) {
  EchoServer echo;
  RecordingDialer dialer;
  Forwarder f(dialer.Get());
  ASSERT_FALSE(f.Expose(base::Context::Background(), TCP(0, echo.port)));
  const int port = static_cast<int>((*f.ListExposed(base::Context::Background()))[0].OutPort);
  dialer.fail = true;
  EXPECT_EQ(RoundTrip(port, "lost"), "");
  dialer.fail = false;
  EXPECT_EQ(RoundTrip(port, "kept"), "echo:kept");
}

// Open connections are relayed from the event loop: however many stand open, none holds a
// thread of its own, and each still ends with its answer.
TEST(Forwarder, OpenConnectionsHoldNoThreadOfTheirOwn) {
  EchoServer echo;
  RecordingDialer dialer;
  Forwarder f(dialer.Get());
  ASSERT_FALSE(f.Expose(base::Context::Background(), TCP(0, echo.port)));
  const int port = static_cast<int>((*f.ListExposed(base::Context::Background()))[0].OutPort);
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<netconn::Conn>> open;
  for (int i = 0; i < kClients; i++) {
    auto c = platform::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_TRUE((*c)->Write("x", 1).ok());
    open.push_back(std::move(*c));
  }
  // Each is through to the echo server, which holds it until its end.
  ASSERT_TRUE(testmain::WaitUntil([&] { return testmain::ThreadsNamed({"echo conn"}).size() == kClients; }));
  EXPECT_EQ(testmain::AwaitThreadsGone({"forward copy", "proxy-to"}), "");
  for (auto& c : open) {
    ASSERT_FALSE(c->CloseWrite());
    std::string got;
    char buf[64];
    while (true) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "echo:x");
  }
}

TEST(Forwarder, UnixForwardUsesTheOwnersListener) {
  platform::testing::TempDir dir;
  EchoServer echo;
  RecordingDialer dialer;
  std::atomic<int> made{0};
  Forwarder f(dialer.Get(), [&](std::string_view path) {
    made++;
    return common::socket::listenAFUnix(path);
  });
  PortForward pf;
  pf.Proto = "unix";
  pf.OutPath = dir.Join("out.sock");
  pf.InPath = "/inner/engine.sock";
  pf.InPort = echo.port;  // the recording dialer reaches the echo server by port
  ASSERT_FALSE(f.Expose(base::Context::Background(), pf));
  EXPECT_EQ(made, 1);
  auto c = common::socket::DialUnix(pf.OutPath);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("via unix", 8).ok());
  ASSERT_FALSE((*c)->CloseWrite());
  std::string got;
  char buf[64];
  while (true) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "echo:via unix");
  std::lock_guard lk(dialer.mu);
  ASSERT_EQ(dialer.seen.size(), 1u);
  EXPECT_EQ(dialer.seen[0].Proto, libproxy::ProtoUnix);
  EXPECT_EQ(dialer.seen[0].Path, "/inner/engine.sock");
}

TEST(ConnTrackKey, ClientAddresses) {
  struct Case {
    std::vector<uint8_t> ip;
    uint64_t high, low;
  } cases[] = {
      {{192, 168, 1, 2}, 0, 0xC0A80102},
      {{0xfd, 0xc4, 0xf3, 0x03, 0x93, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 0xfdc4f30393240000, 7},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 0, 0x0000ffff0a000001},
  };
  for (const auto& c : cases) {
    auto k = newConnTrackKey(c.ip, 53);
    EXPECT_EQ(k.IPHigh, c.high);
    EXPECT_EQ(k.IPLow, c.low);
    EXPECT_EQ(k.Port, 53);
  }
  EXPECT_NE(newConnTrackKey({1, 2, 3, 4}, 1), newConnTrackKey({1, 2, 3, 4}, 2));
}

// A UDP server that answers each datagram with "re:" and the datagram.
struct UDPEcho {
  UDPEcho() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    serve = base::Task("udp echo", [this] {
      std::vector<char> storage(70000);
      char* buf = storage.data();
      while (true) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf + 3, storage.size() - 3, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) break;
        std::memcpy(buf, "re:", 3);
        ::sendto(fd, buf, n + 3, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UDPEcho() {
    ::shutdown(fd, SHUT_RDWR);
    serve.Join();
    ::close(fd);
  }
  int fd = -1;
  int port = 0;
  base::Task serve;
};

// Conversations the dialer opened, each a connected UDP socket to the backend.
struct UDPDialer {
  std::mutex mu;
  std::vector<std::shared_ptr<netconn::FdConn>> conns;
  RemoteDialer Get() {
    return [this](const Destination& d) -> base::Result<std::unique_ptr<netconn::Conn>> {
      EXPECT_EQ(d.Proto, libproxy::ProtoUDP);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(d.Port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::Errno(errno);
      auto c = std::make_shared<netconn::FdConn>(fd, netconn::Addr{}, netconn::Addr{});
      std::lock_guard lk(mu);
      conns.push_back(c);
      // The forward owns a view of the conversation; the test keeps the socket to watch it.
      return std::unique_ptr<netconn::Conn>(std::make_unique<::norvak::netconn::PassThroughConn>(c));
    };
  }
};

struct UDPClient {
  UDPClient() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Only so that a datagram lost for good fails the test instead of hanging it.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPClient() { ::close(fd); }
  void Send(int port, const std::string& msg) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string Ask(int port, const std::string& msg) {
    Send(port, msg);
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    return n < 0 ? "" : buf.substr(0, n);
  }
  int fd;
};

TEST(Forwarder, UDPConversationsPerClient) {
  UDPEcho echo;
  UDPDialer dialer;
  Forwarder f(dialer.Get());
  PortForward pf = TCP(0, echo.port);
  pf.Proto = "udp";
  ASSERT_FALSE(f.Expose(base::Context::Background(), pf));
  auto listed = f.ListExposed(base::Context::Background());
  ASSERT_EQ(listed->size(), 1u);
  const int port = static_cast<int>((*listed)[0].OutPort);
  ASSERT_NE(port, 0);

  UDPClient one, two;
  EXPECT_EQ(one.Ask(port, "a"), "re:a");
  EXPECT_EQ(two.Ask(port, "b"), "re:b");
  EXPECT_EQ(one.Ask(port, "c"), "re:c");
  // The largest datagram passes whole.
  const std::string big(kUDPBufSize - 3, 'x');
  EXPECT_EQ(two.Ask(port, big).size(), kUDPBufSize);
  {
    std::lock_guard lk(dialer.mu);
    EXPECT_EQ(dialer.conns.size(), 2u);
  }

  // Unexposing ends every conversation.
  ASSERT_FALSE(f.Unexpose(base::Context::Background(), (*listed)[0]));
  for (auto& c : dialer.conns) {
    char b;
    while (true) {
      auto r = c->Read(&b, 1);
      if (!r.ok() && r.error() != netconn::ErrTimeout) break;
    }
  }
}

// A conversation whose write fails ends alone: the port keeps serving, and the client's next
// datagram opens a new conversation.
TEST(Forwarder, FailedWriteEndsOnlyItsConversation) {
  UDPEcho echo;
  UDPDialer dialer;
  std::atomic<int> dials{0};
  RemoteDialer dial = [&, next = dialer.Get()](const Destination& d) {
    auto c = next(d);
    // The first conversation can no longer send.
    if (c.ok() && dials++ == 0) (*c)->CloseWrite().IgnoreError();
    return c;
  };
  Forwarder f(dial);
  PortForward pf = TCP(0, echo.port);
  pf.Proto = "udp";
  ASSERT_FALSE(f.Expose(base::Context::Background(), pf));
  auto listed = f.ListExposed(base::Context::Background());
  const int port = static_cast<int>((*listed)[0].OutPort);
  UDPClient client;
  client.Send(port, "lost");
  EXPECT_EQ(client.Ask(port, "again"), "re:again");
  EXPECT_EQ(dials.load(), 2);
  ASSERT_FALSE(f.Unexpose(base::Context::Background(), (*listed)[0]));
}

}  // namespace
}  // namespace norvak::osmason::forwarder
