#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/process.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/socks/socks.h"
#include "osmason/pkg/init/socks/socks5.h"
#include "osmason/pkg/init/network/netns_testing.h"
#include "platform/conn.h"

namespace norvak::osmason::init::socks {
namespace {

void InPrivateNetwork(const std::function<void()>& fn) { network::testing::InPrivateNetwork(fn, true); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A socket on the loopback served by fn for each connection (TCP) or datagram (UDP).
class Peer {
 public:
  Peer(int type, uint16_t port) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    auto a = Loopback(port);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    if (type == SOCK_STREAM) {
      EXPECT_EQ(0, ::listen(fd_, 16));
    }
    t_ = std::thread([this, type] {
      char buf[2048];
      while (true) {
        if (type == SOCK_DGRAM) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) return;
          ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
          continue;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        (void)::read(c, buf, sizeof buf);
        const char resp[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        (void)::write(c, resp, sizeof resp - 1);
        ::close(c);
      }
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread t_;
};

class SocksServer {
 public:
  explicit SocksServer(uint16_t port) {
    auto l = platform::ListenTCP("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    task_ = std::make_unique<base::Task>("socks", [this, ctx = ctx] { err = server_.Serve(ctx, *listener_); });
  }
  ~SocksServer() {
    cancel_();
    task_.reset();
  }
  base::Error err;

 private:
  Server server_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Task> task_;
};

// A raw client: the bytes it sends after connecting, the bytes that come back.
std::string Exchange(const std::string& send, size_t want) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(1080);
  EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(ssize_t(send.size()), ::write(fd, send.data(), send.size()));
  std::string got;
  char buf[512];
  while (got.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

class SocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  }
};

TEST_F(SocksTest, ConnectThroughRealClient) {
  InPrivateNetwork([] {
    Peer web(SOCK_STREAM, 80);
    SocksServer socks(1080);
    for (auto [flag, url] : {std::pair<const char*, const char*>{"--socks5", "http://127.0.0.1/"},
                             {"--socks5-hostname", "http://localhost/"},
                             {"--socks5", "http://localhost/"}}) {
      base::Command curl("curl", {"-sS", "--max-time", "30", flag, "127.0.0.1:1080", url});
      auto [out, err] = curl.CombinedOutput();
      EXPECT_FALSE(err) << flag << " " << url << ": " << out;
      EXPECT_EQ("hello", out) << flag << " " << url;
    }
    // Nothing listens at port 81: the client hears the refusal.
    base::Command curl("curl", {"-sS", "--max-time", "30", "--socks5", "127.0.0.1:1080", "http://127.0.0.1:81/"});
    auto [out, err] = curl.CombinedOutput();
    EXPECT_TRUE(err);
    EXPECT_NE(std::string::npos, out.find("SOCKS5 connection to 127.0.0.1. (5)")) << out;  // refused
  });
}

TEST_F(SocksTest, RefusalsReachTheClient) {
  InPrivateNetwork([] {
    SocksServer socks(1080);
    const std::string hello("\x05\x01\x00", 3);
    struct Case {
      std::string name, send, want;
    } cases[] = {
        {"only password offered", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
        {"unknown command", hello + std::string("\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
         std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
        {"unknown address type", hello + std::string("\x05\x01\x00\x07", 4),
         std::string("\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
        {"refused", hello + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x51", 10),
         std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
        {"unresolvable name", hello + std::string("\x05\x01\x00\x03\x07invalid\x00\x50", 14),
         std::string("\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, Exchange(c.send, c.want.size())) << c.name;
  });
}

TEST_F(SocksTest, UDPAssociation) {
  InPrivateNetwork([] {
    Peer echo(SOCK_DGRAM, 7);
    SocksServer socks(1080);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(1080);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    std::string req("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
    ASSERT_EQ(ssize_t(req.size()), ::write(fd, req.data(), req.size()));
    uint8_t reply[12];
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::read(fd, reply + got, sizeof reply - got);
      ASSERT_GT(n, 0);
      got += size_t(n);
    }
    ASSERT_EQ(0, reply[3]) << "association refused";
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 6, 4);
    std::memcpy(&relay.sin_port, reply + 10, 2);

    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string dgram = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x07", 10) + "ping";
    ASSERT_EQ(ssize_t(dgram.size()), ::sendto(u, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay));
    pollfd p{u, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 30000));
    char buf[64];
    ssize_t n = ::recv(u, buf, sizeof buf, 0);
    // The answer comes back behind the header naming the echo server.
    EXPECT_EQ(dgram, std::string(buf, size_t(std::max<ssize_t>(n, 0))));
    ::close(u);
    ::close(fd);
  });
}

TEST(UDPHeader, RoundTripsEveryAddressForm) {
  for (Target t : {Target{kIPv4, {10, 0, 0, 1}, "", 53}, Target{kDomain, {}, "example.test", 443},
                   Target{kIPv6, std::vector<uint8_t>(16, 0xfd), "", 8080}}) {
    auto h = UDPHeader(t);
    h.push_back('x');
    auto parsed = ParseUDPHeader(h.data(), h.size());
    ASSERT_TRUE(parsed.ok()) << t.String();
    EXPECT_EQ(t.String(), parsed->first.String());
    EXPECT_EQ(h.size() - 1, parsed->second);
  }
  const uint8_t fragment[] = {0, 0, 1, 1, 127, 0, 0, 1, 0, 7};
  EXPECT_EQ("fragment 1 not supported", ParseUDPHeader(fragment, sizeof fragment).error().Message());
  const uint8_t cut[] = {0, 0, 0, 1, 127, 0};
  EXPECT_EQ("short UDP header", ParseUDPHeader(cut, sizeof cut).error().Message());
}

TEST_F(SocksTest, TaskPublishesWhileServing) {
  struct Call {
    std::string verb;
    backend::ports::PortForward f;
  };
  std::mutex m;
  std::vector<Call> calls;
  auto task = [&](base::Result<int64_t> port) {
    Task t;
    t.metadataReady = [](const base::Context&) { return true; };
    t.settingsPort = [port](const base::Context&) { return port; };
    t.expose = [&](const base::Context&, const backend::ports::PortForward& f) {
      std::lock_guard l(m);
      calls.push_back({"expose", f});
      return base::Error{};
    };
    t.unexpose = [&](const base::Context&, const backend::ports::PortForward& f) {
      std::lock_guard l(m);
      calls.push_back({"unexpose", f});
      return base::Error{};
    };
    return t;
  };
  auto bg = base::Context::Background();
  EXPECT_FALSE(startSOCKS(bg, task(int64_t(0))).run(bg));
  EXPECT_EQ("getting port: getting settings: no settings",
            startSOCKS(bg, task(base::Error::New("no settings"))).run(bg).Message());
  EXPECT_TRUE(calls.empty());

  InPrivateNetwork([&] {
    Peer web(SOCK_STREAM, 80);
    auto [ctx, cancel] = base::WithCancel(bg);
    base::Error err;
    auto run = startSOCKS(bg, task(int64_t(1080))).run;
    base::Task serving("socks task", [&, ctx = ctx] { err = run(ctx); });
    std::string out;
    // Retried while the proxy is not listening yet; the comparison below reports a failure.
    (void)testmain::WaitUntil([&] {
      base::Command curl("curl", {"-sS", "--max-time", "30", "--socks5", "127.0.0.1:1080", "http://127.0.0.1/"});
      return (out = curl.CombinedOutput().first) == "hello";
    });
    EXPECT_EQ("hello", out);
    cancel();
    serving.Join();
    EXPECT_FALSE(err) << err.Message();
  });
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("expose", calls[0].verb);
  EXPECT_EQ("unexpose", calls[1].verb);
  for (const auto& c : calls) {
    EXPECT_EQ(Publication(1080), c.f);
    EXPECT_EQ("tcp", c.f.Proto);
    EXPECT_EQ("127.0.0.1", c.f.OutIp);
    EXPECT_EQ("127.0.0.1", c.f.InIp);
    EXPECT_EQ(1080, c.f.OutPort);
    EXPECT_EQ(1080, c.f.InPort);
  }
}

}  // namespace
}  // namespace norvak::osmason::init::socks
