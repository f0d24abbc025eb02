#include "platform/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/env_testing.h"

namespace norvak::platform {
namespace {

bool noDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// Both ends of an accepted connection go by their listener's network: servers and logs tell a
// Unix peer from a TCP one, and a named pipe from either, by it.
TEST(Listener, ConnectionsGoByTheNetworkOfTheirListener) {
  testing::TempDir dir;
  const std::string socket = dir.path() + "/s.sock";
  const std::string abstract = "@norvak-listener-test-" + std::to_string(::getpid());
  const base::Context& bg = base::Context::Background();
  auto dial_unix = [&](const std::string& a) { return DialUnix(bg, a); };
  struct Case {
    std::string name;
    std::function<base::Result<std::unique_ptr<netconn::SocketListener>>()> listen;
    std::function<base::Result<std::unique_ptr<netconn::FdConn>>(const std::string&)> dial;
    std::string dial_network;
    std::string renamed;  // the network the listener is told to name instead
    std::string network;
  };
  const std::vector<Case> cases = {
      {"unix", [&] { return ListenUnix(socket, 0600, nullptr); }, dial_unix, "unix", "", "unix"},
      {"tcp", [] { return ListenTCP("127.0.0.1:0"); }, [&](const std::string& a) { return DialTCP(bg, a); }, "tcp", "",
       "tcp"},
      {"renamed by its view", [&] { return ListenUnix(socket, 0600, nullptr); }, dial_unix, "unix", "pipe", "pipe"},
      {"abstract", [&] { return ListenUnix(abstract, 0600, nullptr); }, dial_unix, "unix", "", "unix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = c.listen();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    const std::string addr = (*l)->Address();
    if (!c.renamed.empty()) (*l)->SetNetwork(c.renamed);
    netconn::SocketListener& listener = **l;

    auto dialled = c.dial(addr);
    ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
    auto accepted = listener.AcceptSocket(bg);
    ASSERT_TRUE(accepted.ok()) << accepted.error().Message();

    // A dialler names its peer by the address it dialled.
    EXPECT_EQ((*dialled)->RemoteAddr().Network(), c.dial_network);
    EXPECT_EQ((*dialled)->RemoteAddr().String(), addr);
    EXPECT_EQ((*dialled)->LocalAddr().Network(), c.dial_network);
    EXPECT_EQ((*accepted)->RemoteAddr().Network(), c.network);
    EXPECT_EQ((*accepted)->LocalAddr().Network(), c.network);
    EXPECT_EQ(listener.Addr().Network(), c.network);
    EXPECT_EQ(listener.Addr().String(), addr);
    // Both ends of a TCP connection send a small write at once: a relay's short answer does not
    // wait for its peer's delayed acknowledgement.
    if (c.network == "tcp") {
      EXPECT_TRUE(noDelay((*dialled)->Fd()));
      EXPECT_TRUE(noDelay((*accepted)->Fd()));
    }

    // The two ends carry bytes, and the end of the stream reads as the end.
    ASSERT_TRUE((*dialled)->Write("ping", 4).ok());
    ASSERT_FALSE((*dialled)->CloseWrite());
    char buf[8];
    auto n = (*accepted)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "ping");
    EXPECT_EQ((*accepted)->Read(buf, sizeof buf).error(), base::ErrEOF);
  }
  // An abstract socket is no file and goes with its listener: its name is free again, and a
  // dialler of the name finds nobody.
  EXPECT_FALSE(std::filesystem::exists(abstract));
  EXPECT_EQ(base::ErrnoOf(DialUnix(bg, abstract).error()), ECONNREFUSED);
  auto again = ListenUnix(abstract, 0600, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto taken = ListenUnix(abstract, 0600, nullptr);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(base::ErrnoOf(taken.error()), EADDRINUSE);
}

// An event loop's accept passes over a refused peer to the next admitted one, and the refused
// peer finds its connection closed.
TEST(Listener, TryAcceptPassesOverARefusedPeer) {
  testing::TempDir dir;
  const std::string socket = dir.path() + "/s.sock";
  int checked = 0;
  auto l = ListenUnix(socket, 0600, [&](int) { return ++checked == 1 ? base::Error::New("not you") : base::Error(); });
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string refusal;
  (*l)->OnRefused([&](const base::Error& err) { refusal = err.Message(); });
  auto refused = DialUnix(base::Context::Background(), socket);
  ASSERT_TRUE(refused.ok());
  auto admitted = DialUnix(base::Context::Background(), socket);
  ASSERT_TRUE(admitted.ok());

  auto first = (*l)->TryAccept();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->ok()) << first->error().Message();
  EXPECT_EQ(refusal, "refused connection on " + socket + ": not you");
  char c;
  EXPECT_EQ((*refused)->Read(&c, 1).error(), base::ErrEOF);
  EXPECT_FALSE((*l)->TryAccept().has_value());

  ASSERT_FALSE((*l)->Close());
  auto after = (*l)->TryAccept();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->error(), base::ErrClosed);
}

}  // namespace
}  // namespace norvak::platform
