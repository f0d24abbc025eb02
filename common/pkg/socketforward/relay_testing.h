// For the tests of relays between sockets and channels: loopback TCP pairs, byte patterns, and a
// fixture of two linked multiplexers whose Open relays a TCP connection through a channel.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/task.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/link_testing.h"
#include "common/pkg/socketforward/proxy.h"
#include "platform/netconn/conn.h"

namespace norvak::socketforward::relaytest {

// Both ends of a loopback TCP connection; rcvbuf, when given, is the accepted end's receive
// buffer, set before the connection is made.
inline std::pair<int, int> TCPPair(int rcvbuf = 0) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(l, 1);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {c, s};
}

inline std::unique_ptr<netconn::FdConn> Conn(int fd) {
  return std::make_unique<netconn::FdConn>(fd, netconn::Addr{"tcp", "local"}, netconn::Addr{"tcp", "remote"});
}

inline std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

inline bool WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    // Uneven pieces: a relay must not depend on the writer's sizes.
    const size_t piece = std::min(s.size() - off, static_cast<size_t>(1 + (off * 7919) % 200000));
    ssize_t w = ::send(fd, s.data() + off, piece, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

inline std::string ReadToEnd(int fd, size_t piece = 1 << 16) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) return out;
    out.append(buf.data(), static_cast<size_t>(r));
  }
}

// Two multiplexers over a Unix socket pair, each end a stream transport as the data
// connection of published ports has. Relay() opens a channel and relays a new TCP
// connection through it; the test holds the client's and the server's ends.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(host_, vm_) = testing::LinkedMultiplexers();
    ASSERT_TRUE(host_ && vm_);
    tasks_.Go("host loop", [m = host_](const base::Context& ctx) { m->Run(ctx); });
    tasks_.Go("vm loop", [m = vm_](const base::Context& ctx) { m->Run(ctx); });
  }
  void TearDown() override {
    tasks_.Stop();
    host_->Close().IgnoreError();
    vm_->Close().IgnoreError();
  }

  struct Ends {
    int client, server;
  };
  // server_rcvbuf: the server's receive buffer (0: the system's).
  Ends Open(int server_rcvbuf = 0) {
    auto [client, host_end] = TCPPair();
    auto [vm_end, server] = TCPPair(server_rcvbuf);
    libproxy::Destination d{.Proto = libproxy::ProtoTCP, .IP = {127, 0, 0, 1}, .Port = 1};
    auto ch = host_->Dial(d);
    EXPECT_TRUE(ch.ok());
    auto accepted = vm_->Accept(base::Context::Background());
    EXPECT_TRUE(accepted.ok());
    if (!ch.ok() || !accepted.ok()) return {client, server};
    tasks_.Go("host relay", [h = std::shared_ptr<netconn::Conn>(Conn(host_end)), c = std::shared_ptr<netconn::Conn>(std::move(*ch))](const base::Context& ctx) {
      ProxyStream(ctx, *h, *c);
    });
    tasks_.Go("vm relay", [v = std::shared_ptr<netconn::Conn>(Conn(vm_end)), c = std::shared_ptr<netconn::Conn>(std::move(accepted->conn))](const base::Context& ctx) {
      ProxyStream(ctx, *c, *v);
    });
    return {client, server};
  }

  std::shared_ptr<libproxy::Multiplexer> host_, vm_;
  base::TaskGroup tasks_;
};

}  // namespace norvak::socketforward::relaytest
