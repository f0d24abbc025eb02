#include "common/cmd/corehost/internal/usernet/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::usernet {
namespace {

using testing::Lab;
using testing::RunIn;

settings Defaults() { return settings{"", "192.168.65.0/24", false}; }

// A socket opened inside namespace `ns` (empty: this one), bound to `ip`:0.
int SocketIn(const std::string& ns, int type, const std::string& ip, uint16_t* port) {
  int fd = -1;
  std::thread t([&] {
    if (!ns.empty()) {
      int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0 || unshare(CLONE_FS) != 0 || setns(target, CLONE_NEWNET) != 0) return;
      close(target);
    }
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (type == SOCK_STREAM) listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
  });
  t.join();
  return fd;
}

// Answers every connection with a fixed HTTP response naming `who`, until the socket is shut down.
class WebServer {
 public:
  WebServer(const std::string& ns, const std::string& ip, std::string who) {
    fd_ = SocketIn(ns, SOCK_STREAM, ip, &port);
    t_ = std::thread([this, who] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n = read(c, buf, sizeof buf);
        (void)n;
        std::string body = "hello from " + who + "\n";
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ssize_t w = write(c, resp.data(), resp.size());
        (void)w;
        close(c);
      }
    });
  }
  ~WebServer() {
    shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_;
  std::thread t_;
};

// Echoes datagrams back to their sender.
class UDPEcho {
 public:
  UDPEcho(const std::string& ns, const std::string& ip) {
    fd_ = SocketIn(ns, SOCK_DGRAM, ip, &port);
    t_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UDPEcho() {
    shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_;
  std::thread t_;
};

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
    network = Network::New(Defaults);
    lab = std::make_unique<Lab>(*network);
    ASSERT_TRUE(lab->ok());
    bool ok = false;
    lease = lab->DHCP(&ok);
    ASSERT_TRUE(ok) << lease;
  }
  void TearDown() override {
    lab.reset();
    network.reset();
  }
  std::unique_ptr<Network> network;
  std::unique_ptr<Lab> lab;
  std::string lease;
};

TEST_F(LabTest, RealClientsGetLeaseAndRouterAdvertisement) {
  EXPECT_NE(lease.find("lease 192.168.65.3/24 router 192.168.65.1 dns 192.168.65.1 mtu 1500 lease 3600"),
            std::string::npos)
      << lease;
  bool ok = false;
  auto ra = RunIn(lab->vm, {"rdisc6", "-1", "-w", "2000", "eth0"}, &ok);
  EXPECT_TRUE(ok) << ra;
  EXPECT_NE(ra.find("1000 (0x000003e8) seconds"), std::string::npos) << ra;
  EXPECT_NE(ra.find("from fdc4:f303:9324::1"), std::string::npos) << ra;
}

TEST_F(LabTest, TCPLeavesThroughHostSockets) {
  WebServer loop("", "127.0.0.1", "loopback");
  WebServer inet(lab->inet, lab->inetAddr, "inet");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://192.168.65.254:" + std::to_string(loop.port) + "/", "hello from loopback"},
      {"http://" + lab->inetAddr + ":" + std::to_string(inet.port) + "/", "hello from inet"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    auto out = RunIn(lab->vm, {"curl", "-sS", "--max-time", "20", c.url}, &ok);
    EXPECT_TRUE(ok) << c.url << ": " << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.url << ": " << out;
  }
  // Nothing listens here: the VM sees the connection refused, not a hang.
  bool ok = true;
  auto out = RunIn(lab->vm, {"curl", "-sS", "--max-time", "20", "http://192.168.65.254:1/"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("Failed to connect"), std::string::npos) << out;
}

TEST_F(LabTest, UDPLeavesThroughHostSockets) {
  UDPEcho loop("", "127.0.0.1");
  UDPEcho inet(lab->inet, lab->inetAddr);
  for (const auto& target : {"192.168.65.254:" + std::to_string(loop.port), lab->inetAddr + ":" + std::to_string(inet.port)}) {
    // socat waits up to 2 s for the answer after its input ends.
    bool ok = false;
    auto out = RunIn(lab->vm, {"sh", "-c", "echo ping over udp | socat -t 2 - UDP:" + target}, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "ping over udp\n") << target;
  }
}

TEST_F(LabTest, EchoOfGatewayAndOutside) {
  // The gateway's own addresses answer from the stack; outside addresses through the host's ICMP
  // sockets.
  for (std::vector<std::string> ping : {std::vector<std::string>{"ping", "-c", "2", "-i", "0.2", "-W", "5", "192.168.65.1"},
                                        {"ping", "-6", "-c", "2", "-i", "0.2", "-W", "5", "fdc4:f303:9324::1"},
                                        {"ping", "-c", "2", "-i", "0.2", "-W", "5", lab->inetAddr},
                                        {"ping", "-c", "2", "-i", "0.2", "-W", "5", "127.0.0.1"}}) {
    bool ok = false;
    auto out = RunIn(lab->vm, ping, &ok);
    EXPECT_TRUE(ok) << ping[ping.size() - 1] << ": " << out;
  }
  bool ok = false;
  auto out = RunIn(lab->vm, {"ping", "-c", "1", "-W", "5", lab->inetAddr}, &ok);
  EXPECT_NE(out.find("ttl=64"), std::string::npos) << out;
}

}  // namespace
}  // namespace norvak::corehost::usernet
namespace norvak::corehost::usernet {
TEST(DebugLab, Inspect) {
  auto network = Network::New([] { return settings{"", "192.168.65.0/24", false}; });
  testing::Lab lab(*network);
  bool ok;
  std::cerr << lab.DHCP(&ok);
  std::cerr << testing::RunIn(lab.vm, {"ip", "-6", "addr"});
  std::cerr << testing::RunIn(lab.vm, {"ip", "addr"});
  std::cerr << testing::RunIn(lab.vm, {"sh", "-c", "(timeout 4 tcpdump -n -i eth0 -c 6 2>&1 &); sleep 1; echo hi | socat -t 2 - UDP:192.168.65.254:9; sleep 2"});
}
}
