#include "osmason/pkg/socketforward/socketforward.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"
#include "platform/netconn/conn.h"
#include "osmason/pkg/common/socket/socket.h"
#include "osmason/pkg/common/vsock/vsock.h"
#include "platform/env_testing.h"

namespace norvak::osmason::socketforward {
namespace {

namespace libproxy = ::norvak::socketforward::libproxy;

class GuestLink : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("NORVAK_VM_DIR", dir_.Join("vm")); }
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

base::URL Parse(const std::string& raw) {
  auto u = base::ParseURL(raw);
  EXPECT_TRUE(u.ok()) << raw;
  return *u;
}

// Every scheme the link knows, and the failures a bad URL must give.
TEST_F(GuestLink, ConnectChoosesTheStreamByScheme) {
  auto vl = common::vsock::Listen(common::vsock::CIDAny, 1999);
  ASSERT_TRUE(vl.ok()) << vl.error().Message();
  auto ul = common::socket::Listen("unix", dir_.Join("up.sock"));
  ASSERT_TRUE(ul.ok());

  struct Case {
    std::string url;
    netconn::Listener* accepts_on;  // the listener that must see the dial; null: none
    std::string error;              // empty: connects
  } cases[] = {
      {"connect://2/1999", vl->get(), ""},
      {"connect://9/1999", vl->get(), ""},  // the host part names no context: the host's is used
      {"connect://2/port", nullptr, "cannot parse port as AF_VSOCK port"},
      {"connect://2/", nullptr, "cannot parse  as AF_VSOCK port"},
      {"connect://2/4294967296", nullptr, "cannot parse 4294967296 as AF_VSOCK port"},
      {"unix+connect://" + dir_.Join("up.sock"), ul->get(), ""},
      {"vsock://2/1999", nullptr, "unexpected scheme: \"vsock\""},
  };
  for (const auto& c : cases) {
    auto conn = connect(base::Context::Background(), Parse(c.url), nullptr, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.ok()) << c.url;
      EXPECT_EQ(conn.error().Message(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(conn.ok()) << c.url << ": " << conn.error().Message();
    auto peer = c.accepts_on->Accept(base::Context::Background());
    ASSERT_TRUE(peer.ok()) << c.url;
    ASSERT_TRUE((*conn)->Write("x", 1).ok());
    char b = 0;
    ASSERT_TRUE((*peer)->Read(&b, 1).ok());
    EXPECT_EQ(b, 'x') << c.url;
  }
}

TEST_F(GuestLink, ConnectHandsOverTheCallersStream) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::shared_ptr<netconn::Conn> ready = std::make_shared<netconn::FdConn>(fds[0], netconn::Addr{}, netconn::Addr{});
  netconn::FdConn other(fds[1], {}, {});
  auto ln = common::socket::Listen("unix", dir_.Join("unused.sock"));
  ASSERT_TRUE(ln.ok());
  // A listener beside the stream changes nothing: "rwc" means the stream.
  auto c = connect(base::Context::Background(), Parse("rwc://"), ln->get(), ready);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->get(), ready.get());

  // "listener" takes the one connection that arrives, and gives up when the context ends.
  base::Task dial("dial", [&] { common::socket::DialUnix(dir_.Join("unused.sock")).IgnoreError(); });
  auto accepted = connect(base::Context::Background(), Parse("listener://"), ln->get(), nullptr);
  EXPECT_TRUE(accepted.ok());
  dial.Join();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(connect(ctx, Parse("listener://"), ln->get(), nullptr).ok());
}

// Two multiplexers over a socket pair: the VM's end and the host's, both running.
struct Link {
  Link() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::Result<std::shared_ptr<libproxy::Multiplexer>> h = base::Error::New("not made");
    base::Task other("host end", [&] { h = libproxy::NewMultiplexer("host", libproxy::NewFdTransport(fds[1], fds[1]), libproxy::PeerType::Host); });
    auto e = libproxy::NewMultiplexer("engine", libproxy::NewFdTransport(fds[0], fds[0]), libproxy::PeerType::Engine);
    other.Join();
    EXPECT_TRUE(e.ok() && h.ok());
    engine = *e;
    host = *h;
    engine_run = base::Task("engine run", [this] { engine->Run(ctx); });
    host_run = base::Task("host run", [this] { host->Run(ctx); });
  }
  ~Link() {
    cancel();
    engine_run.Join();
    host_run.Join();
  }
  std::pair<base::Context, base::CancelFunc> cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.first;
  base::CancelFunc cancel = cc.second;
  std::shared_ptr<libproxy::Multiplexer> engine, host;
  base::Task engine_run, host_run;
};

// Waits for the proxy's socket to accept a connection.
std::unique_ptr<netconn::Conn> DialWhenUp(const std::string& path) {
  while (true) {
    auto c = common::socket::DialUnix(path);
    if (c.ok()) return std::move(*c);
    std::this_thread::yield();
  }
}

TEST_F(GuestLink, PublishedServiceBecomesAChannelNamedAfterIt) {
  Link link;
  const std::string path = dir_.Join("run/deep/guest-services/api.sock");
  auto [pctx, stop] = base::WithCancel(base::Context::Background());
  base::Error proxy_err = base::Error::New("still running");
  base::Task proxy("proxy", [&, pctx = pctx] {
    proxy_err = setupOneProxy(pctx, libproxy::PeerType::Engine, link.engine, "/var/run/api.sock", path);
  });
  auto client = DialWhenUp(path);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat(dir_.Join("run/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto a = link.host->Accept(link.ctx);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->destination.Proto, libproxy::ProtoUnix);
  EXPECT_EQ(a->destination.Path, "/var/run/api.sock");
  EXPECT_TRUE(a->destination.IP.empty());
  EXPECT_EQ(a->destination.Port, 0);
  EXPECT_FALSE(a->destination.FailFastOnDial);

  // Both directions flow, and each end of data reaches the other side as a half-close.
  ASSERT_TRUE(client->Write("ping", 4).ok());
  ASSERT_FALSE(client->CloseWrite());
  std::string got;
  char buf[16];
  while (true) {
    auto r = a->conn->Read(buf, sizeof buf);
    if (!r.ok()) break;
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "ping");
  ASSERT_TRUE(a->conn->Write("pong", 4).ok());
  ASSERT_FALSE(a->conn->CloseWrite());
  std::string back;
  while (true) {
    auto r = client->Read(buf, sizeof buf);
    if (!r.ok()) break;
    back.append(buf, *r);
  }
  EXPECT_EQ(back, "pong");

  // Stopping the proxy is no failure, and removes the socket.
  stop();
  proxy.Join();
  EXPECT_FALSE(proxy_err) << proxy_err.Message();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(GuestLink, PublishingFailsBeforeServing) {
  Link link;
  // A file where a folder must be.
  const std::string blocker = dir_.Join("file");
  { std::ofstream(blocker) << "x"; }
  auto err = setupOneProxy(base::Context::Background(), libproxy::PeerType::Engine, link.engine, "svc",
                           blocker + "/sub/api.sock");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("mkdir " + blocker + "/sub: ")) << err.Message();
}

// A stale socket file left by an earlier run is replaced by the next publication.
TEST_F(GuestLink, StaleSocketIsReplaced) {
  Link link;
  const std::string path = dir_.Join("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  auto [pctx, stop] = base::WithCancel(base::Context::Background());
  base::Task proxy("proxy", [&, pctx = pctx] {
    setupOneProxy(pctx, libproxy::PeerType::Engine, link.engine, "svc", path).IgnoreError();
  });
  auto client = DialWhenUp(path);
  auto a = link.host->Accept(link.ctx);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->destination.Path, "svc");
  // The host answers the proxy's close with its own, as the host's end does.
  stop();
  EXPECT_FALSE(a->conn->Close());
  proxy.Join();
}

}  // namespace
}  // namespace norvak::osmason::socketforward
