#include "common/cmd/corehost/internal/usernet/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/usernet/lab_testing.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::corehost::usernet {
namespace {

using testing::Defaults;
using testing::Exchange;
using testing::Lab;
using testing::LabTest;
using testing::RunIn;
using testing::SocketIn;
using testing::UDPEcho;
using testing::WebServer;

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
  WebServer loop6("", "::1", "IPv6 loopback");
  WebServer inet(lab->inet, lab->inetAddr, "inet");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://192.168.65.254:" + std::to_string(loop.port) + "/", "hello from loopback"},
      {"http://[fdc4:f303:9324::254]:" + std::to_string(loop6.port) + "/", "hello from IPv6 loopback"},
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

// Accepts every connection, greets it and closes it at once, without reading.
class Greeter : public testing::Served {
 public:
  Greeter(const std::string& ns, const std::string& ip) {
    fd_ = SocketIn(ns, SOCK_STREAM, ip, &port);
    listen(fd_, 1024);  // a burst of connections must not overflow the queue
    t_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ssize_t w = write(c, "hi", 2);
        (void)w;
        close(c);
      }
    });
  }
};

// Moves the calling thread into network namespace `ns`; false when it cannot.
bool EnterNamespace(const std::string& ns) {
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || unshare(CLONE_FS) != 0 || setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) close(target);
    return false;
  }
  close(target);
  return true;
}

// Fills `ss` with `ip`:`port`, IPv4 or IPv6 as the address reads; gives its length.
socklen_t SocketAddress(const std::string& ip, uint16_t port, sockaddr_storage& ss) {
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  return sizeof *a;
}

struct Outcomes {
  int greeted = 0, failed = 0, unfinished = 0;
};

// Opens `n` connections from namespace `ns` to `ip`:`port` all at once and reads each to its end;
// with `abandon` closes each at once instead, before its handshake can complete.
Outcomes ConnectAtOnce(const std::string& ns, const std::string& ip, uint16_t port, int n, bool abandon) {
  Outcomes out;
  std::thread t([&] {
    if (!EnterNamespace(ns)) return;
    sockaddr_storage ss{};
    const socklen_t len = SocketAddress(ip, port, ss);
    std::vector<pollfd> fds;
    std::vector<std::string> got(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
      if (abandon) {
        close(fd);
        continue;
      }
      fds.push_back({fd, POLLIN, 0});
    }
    int open = int(fds.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      if (poll(fds.data(), fds.size(), 200) <= 0) continue;
      for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[16];
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) continue;
        if (r > 0) {
          got[i].append(buf, size_t(r));
          continue;
        }
        (r == 0 && got[i] == "hi" ? out.greeted : out.failed)++;
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
    for (auto& p : fds) {
      if (p.fd >= 0) close(p.fd);
    }
    out.unfinished = open;
  });
  t.join();
  return out;
}

// A burst of connections from the VM to one destination: each is dialled on the host on its
// own, none is answered by another's set-up, and every one releases its state once closed,
// also when the VM gives it up before its handshake completes (it resets the SYN-ACK).
TEST_F(LabTest, ManyConnectionsAtOnceAllCompleteAndReleaseTheirState) {
  Greeter loop("", "127.0.0.1");
  Greeter loop6("", "::1");
  Greeter inet(lab->inet, lab->inetAddr);
  struct Case {
    const char* name;
    std::string ip;
    uint16_t port;
    bool abandon;
  } cases[] = {
      {"outside", lab->inetAddr, inet.port, false},
      {"host address", "192.168.65.254", loop.port, false},
      {"IPv6 host address", "fdc4:f303:9324::254", loop6.port, false},
      {"outside, abandoned", lab->inetAddr, inet.port, true},
      {"IPv6 host address, abandoned", "fdc4:f303:9324::254", loop6.port, true},
  };
  constexpr int kConns = 200;
  for (const auto& c : cases) {
    auto out = ConnectAtOnce(lab->vm, c.ip, c.port, kConns, c.abandon);
    EXPECT_EQ(out.greeted, c.abandon ? 0 : kConns) << c.name << ": " << out.failed << " failed, " << out.unfinished
                                                   << " unfinished";
    EXPECT_TRUE(testmain::WaitUntil([] { return Stats().empty(); }, std::chrono::seconds(20)))
        << c.name << ": " << Stats().size() << " left open";
  }
}

// Connections whose gateway side ends first leave the link in TIME_WAIT, the VM's through the
// host and the host's dials into the VM alike: it keeps the newest, while many more connections
// each still complete.
TEST_F(LabTest, ManyConnectionsTheGatewayEndsFirstKeepOnlyTheNewestInTimeWait) {
  Greeter inet(lab->inet, lab->inetAddr);
  constexpr int kRounds = 5, kConns = 200;
  for (int round = 0; round < kRounds; round++) {
    auto out = ConnectAtOnce(lab->vm, lab->inetAddr, inet.port, kConns, false);
    EXPECT_EQ(out.greeted, kConns) << "round " << round << ": " << out.failed << " failed, " << out.unfinished
                                   << " unfinished";
  }
  size_t waiting = network->Current()->stack->TimeWaitConnections();
  EXPECT_GE(waiting, Stack::kTimeWaitKept);
  EXPECT_LE(waiting, 2 * Stack::kTimeWaitKept + kConns);

  // A server in the VM that closes once the host has.
  uint16_t port = 0;
  int lfd = SocketIn(lab->vm, SOCK_STREAM, "0.0.0.0", &port);
  std::thread server([lfd] {
    for (;;) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      char b[16];
      while (read(c, b, sizeof b) > 0) {
      }
      close(c);
    }
  });
  constexpr int kDials = 2 * int(Stack::kTimeWaitKept) + 100;
  for (int i = 0; i < kDials; i++) {
    auto c = network->DialContextTCP(base::Context::Background(), "192.168.65.3:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << "dial " << i << ": " << c.error().Message();
    EXPECT_FALSE((*c)->Close());
  }
  EXPECT_TRUE(testmain::WaitUntil([&] { return network->Current()->stack->TimeWaitConnections() >= Stack::kTimeWaitKept; }));
  waiting = network->Current()->stack->TimeWaitConnections();
  EXPECT_LE(waiting, 2 * Stack::kTimeWaitKept + kConns);
  shutdown(lfd, SHUT_RDWR);
  server.join();
  close(lfd);
}

// CPU time the process has used so far, in milliseconds: the core's rounds run on the event
// loop's workers, and while the VM is idle nothing else of the process runs.
long ProcessCPUMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A host that ended its side and then reset the connection (the VM wrote after the end) leaves
// the bridge with nothing to wait for: the event task must not spin on the reset while the VM
// is idle.
TEST_F(LabTest, AResetHostConnectionCostsNothingWhileTheVMIsIdle) {
  int lfd = -1;
  uint16_t port = 0;
  lfd = SocketIn("", SOCK_STREAM, "127.0.0.1", &port);
  std::thread server([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    ssize_t w = write(c, "bye", 3);
    (void)w;
    close(c);
  });
  std::string ticks;
  std::thread vm([&] {
    int target = open(("/run/netns/" + lab->vm).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || unshare(CLONE_FS) != 0 || setns(target, CLONE_NEWNET) != 0) return;
    close(target);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "192.168.65.254", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    char buf[16];
    std::string got;
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(r));
    if (got != "bye") return;
    ssize_t w = write(fd, "more", 4);
    (void)w;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the host's reset arrives
    long before = ProcessCPUMillis();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ticks = std::to_string(ProcessCPUMillis() - before);
    close(fd);
  });
  vm.join();
  server.join();
  close(lfd);
  ASSERT_FALSE(ticks.empty());
  EXPECT_LT(std::stol(ticks), 200) << "CPU milliseconds of the process in 1 s";
}

TEST_F(LabTest, UDPLeavesThroughHostSockets) {
  UDPEcho loop("", "127.0.0.1");
  UDPEcho loop6("", "::1");
  UDPEcho inet(lab->inet, lab->inetAddr);
  for (const auto& target : {"192.168.65.254:" + std::to_string(loop.port), "[fdc4:f303:9324::254]:" + std::to_string(loop6.port),
                             lab->inetAddr + ":" + std::to_string(inet.port)}) {
    // socat waits up to 2 s for the answer after its input ends.
    bool ok = false;
    auto out = RunIn(lab->vm, {"sh", "-c", "echo ping over udp | socat -t 2 - UDP:" + target}, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "ping over udp\n") << target;
  }
}

// Sends each of `sizes` in turn over one UDP socket of namespace `ns` connected to `ip`:`port`
// and returns the echoes, as received, or what failed; with `burst` sends them all before it
// reads any.
std::vector<std::string> EchoEach(const std::string& ns, const std::string& ip, uint16_t port, const std::vector<size_t>& sizes,
                                  bool burst) {
  std::vector<std::string> got;
  std::thread t([&] {
    if (!EnterNamespace(ns)) return;
    sockaddr_storage ss{};
    const socklen_t len = SocketAddress(ip, port, ss);
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int room = 8 << 20;  // a burst's echoes wait here whole
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    auto receive = [&] {
      std::string in(65536, '\0');
      ssize_t n = recv(fd, in.data(), in.size(), 0);
      got.push_back(n < 0 ? base::Sprintf("recv: %s", std::strerror(errno)) : in.substr(0, size_t(n)));
    };
    for (size_t i = 0; i < sizes.size(); i++) {
      std::string out(sizes[i], char('a' + i % 26));
      if (send(fd, out.data(), out.size(), 0) != ssize_t(out.size())) {
        got.push_back(base::Sprintf("send: %s", std::strerror(errno)));
        continue;
      }
      if (!burst) receive();
    }
    while (burst && got.size() < sizes.size()) receive();
    close(fd);
  });
  t.join();
  return got;
}

TEST_F(LabTest, EveryDatagramOfAFlowArrivesWhole) {
  UDPEcho inet(lab->inet, lab->inetAddr);
  UDPEcho loop6("", "::1");
  // After a flow's first datagram the rest take its endpoint: small and full ones, and ones the
  // VM fragments (which the core reassembles first), one at a time or in a burst that reaches
  // the host together, each whole and in order.
  std::vector<size_t> sizes = {1, 1400, 1472, 3000, 12, 1452, 2000, 64};
  std::vector<size_t> burst;
  for (size_t i = 0; i < 40; i++) burst.push_back(i % 7 == 3 ? 2500 : 1 + (i * 97) % 1472);
  struct Case {
    std::string ip;
    uint16_t port;
    const std::vector<size_t>& sizes;
    bool burst;
  } cases[] = {{lab->inetAddr, inet.port, sizes, false},
               {"fdc4:f303:9324::254", loop6.port, sizes, false},
               {lab->inetAddr, inet.port, burst, true},
               {"fdc4:f303:9324::254", loop6.port, burst, true}};
  for (const auto& c : cases) {
    auto got = EchoEach(lab->vm, c.ip, c.port, c.sizes, c.burst);
    ASSERT_EQ(got.size(), c.sizes.size()) << c.ip;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      EXPECT_EQ(got[i], std::string(c.sizes[i], char('a' + i % 26))) << c.ip << (c.burst ? " burst" : "") << " datagram " << i;
    }
  }
}

TEST_F(LabTest, EchoOfGatewayAndOutsideWithARelayThatHoldsNoThreadBetweenEchoes) {
  // The gateway's own addresses answer from the stack; outside addresses through the host's ICMP
  // sockets, which wait on the event loop between replies.
  for (std::vector<std::string> ping : {std::vector<std::string>{"ping", "-c", "2", "-i", "0.2", "-W", "5", "192.168.65.1"},
                                        {"ping", "-6", "-c", "2", "-i", "0.2", "-W", "5", "fdc4:f303:9324::1"},
                                        {"ping", "-c", "2", "-i", "0.2", "-W", "5", lab->inetAddr},
                                        {"ping", "-c", "2", "-i", "0.2", "-W", "5", "127.0.0.1"}}) {
    bool ok = false;
    auto out = RunIn(lab->vm, ping, &ok);
    EXPECT_TRUE(ok) << ping[ping.size() - 1] << ": " << out;
  }
  auto holders = [] { return testmain::ThreadsNamed({"icmp", "usernet icmp"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  bool ok = false;
  auto out = RunIn(lab->vm, {"ping", "-c", "1", "-W", "5", lab->inetAddr}, &ok);
  EXPECT_NE(out.find("ttl=64"), std::string::npos) << out;
}

TEST_F(LabTest, PortExposure) {
  WebServer web(lab->vm, "0.0.0.0", "vm");
  UDPEcho echo(lab->vm, "0.0.0.0");
  backend::ports::PortForward tcp;
  tcp.Proto = "tcp";
  tcp.OutIp = "127.0.0.1";
  tcp.OutPort = 0;
  tcp.InIp = "0.0.0.0";
  tcp.InPort = web.port;
  ASSERT_FALSE(network->Expose(base::Context::Background(), tcp));
  auto listed = network->ListExposed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].OutPort, 0);
  EXPECT_EQ(listed[0].InIp, "192.168.65.3");
  bool ok = false;
  auto out = testing::Run({"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(listed[0].OutPort) + "/"}, &ok);
  EXPECT_NE(out.find("hello from vm"), std::string::npos) << out;

  // UDP: a fixed free port, datagrams echoed from inside the VM.
  uint16_t free = 0;
  int probe = SocketIn("", SOCK_DGRAM, "127.0.0.1", &free);
  close(probe);
  backend::ports::PortForward udp = tcp;
  udp.Proto = "udp";
  udp.OutPort = free;
  udp.InPort = echo.port;
  ASSERT_FALSE(network->Expose(base::Context::Background(), udp));
  out = testing::Run({"sh", "-c", "echo exposed | socat -t 2 - UDP:127.0.0.1:" + std::to_string(free)}, &ok);
  EXPECT_EQ(out, "exposed\n");

  // Unexposing while datagrams keep arriving finishes: closing the port does not wait on a dial
  // that waits on the manager.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(free);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    while (!stop) {
      // New source ports make the proxy dial new flows while it is being closed.
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1) ++sent;
      close(s);
    }
    close(fd);
  });
  // The close must meet a proxy busy with new flows: wait until the flood is well under way.
  EXPECT_TRUE(testmain::WaitUntil([&] { return sent.load() >= 1000; }));
  std::atomic<bool> done{false};
  // Ports are keyed by the forward as settled (target and bound port filled in).
  auto exposed = network->ListExposed();
  ASSERT_EQ(exposed.size(), 2u);
  std::thread unexpose([&] {
    for (const auto& f : exposed) EXPECT_FALSE(network->Unexpose(base::Context::Background(), f));
    done = true;
  });
  EXPECT_TRUE(testmain::WaitUntil([&] { return done.load(); }));
  stop = true;
  flood.join();
  unexpose.join();
  EXPECT_TRUE(network->ListExposed().empty());
}

TEST_F(LabTest, RoutesToContainerSubnets) {
  RunIn(lab->vm, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  RunIn(lab->vm, {"ip", "addr", "add", "172.31.77.1/32", "dev", "lo"});
  WebServer web(lab->vm, "172.31.77.1", "container");
  auto subnet = *IPAddr::Parse("172.31.77.0");
  auto inside = *IPAddr::Parse("172.31.77.1");
  std::string addr = "172.31.77.1:" + std::to_string(web.port);
  EXPECT_FALSE(network->HasRouteTo(inside));
  EXPECT_TRUE(network->HasRouteTo(*IPAddr::Parse("192.168.65.3")));
  EXPECT_FALSE(network->HasRouteTo(*IPAddr::Parse("8.8.8.8")));
  EXPECT_EQ(network->AddRouteViaVM(*IPAddr::Parse("172.31.77.1"), 24).Message(),
            "subnet address has bits set outside the mask");
  ASSERT_FALSE(network->AddRouteViaVM(subnet, 24));
  ASSERT_FALSE(network->AddRouteViaVM(subnet, 24));
  EXPECT_TRUE(network->HasRouteTo(inside));
  auto c = network->DialContextTCP(base::Context::Background(), addr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_NE(Exchange(**c, "GET / HTTP/1.0\r\n\r\n").find("hello from container"), std::string::npos);
  // One removal removes both equal routes.
  ASSERT_FALSE(network->RemoveRoutesViaVM(subnet, 24));
  EXPECT_FALSE(network->HasRouteTo(inside));
  EXPECT_FALSE(network->RemoveRoutesViaVM(*IPAddr::Parse("172.31.78.0"), 24));
}

TEST_F(LabTest, CaptureReadBackByTcpdump) {
  EXPECT_EQ(network->GetCapturedPackets().error().Message(), "capturing is not enabled");
  ASSERT_FALSE(network->StartPacketCapture());
  bool ok = false;
  auto out = RunIn(lab->vm, {"ping", "-c", "2", "-i", "0.2", "-W", "5", "192.168.65.1"}, &ok);
  ASSERT_TRUE(ok) << out;
  ASSERT_FALSE(network->StopPacketCapture());
  auto pcap = network->GetCapturedPackets();
  ASSERT_TRUE(pcap.ok());
  std::string path = "/tmp/" + lab->vm + ".pcap";
  std::ofstream(path) << *pcap;
  auto text = testing::Run({"tcpdump", "-n", "-r", path}, &ok);
  unlink(path.c_str());
  EXPECT_TRUE(ok) << text;
  // Both directions of the stream framing are in the file.
  EXPECT_NE(text.find("ICMP echo request"), std::string::npos) << text;
  EXPECT_NE(text.find("ICMP echo reply"), std::string::npos) << text;
}

TEST_F(LabTest, IdleUDPFlowIsServedAgain) {
  UDPEcho loop("", "127.0.0.1");
  std::string target = "192.168.65.254:" + std::to_string(loop.port);
  // The same source port both times: the same flow, before and after its idle end.
  for (int round = 0; round < 2; round++) {
    bool ok = false;
    auto out = RunIn(lab->vm, {"sh", "-c", "echo again | socat -t 1 - UDP:" + target + ",sourceport=40000,reuseaddr"}, &ok);
    EXPECT_EQ(out, "again\n") << "round " << round;
    EXPECT_TRUE(testmain::WaitUntil([&] { return network->Current()->stack->UDPFlows() == 0; })) << "round " << round;
  }
}

TEST_F(LabTest, EndOfOneLinkKeepsTheOther) {
  auto second = std::make_unique<Lab>(*network);
  ASSERT_TRUE(second->ok());
  bool ok = false;
  second->DHCP(&ok);
  ASSERT_TRUE(ok);
  WebServer web(second->vm, "0.0.0.0", "second vm");
  auto current = network->Current();
  lab.reset();  // the first link ends
  EXPECT_EQ(network->Current(), current);
  auto c = network->DialContextTCP(base::Context::Background(), "192.168.65.3:" + std::to_string(web.port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_NE(Exchange(**c, "GET / HTTP/1.0\r\n\r\n").find("hello from second vm"), std::string::npos);
  second.reset();
  EXPECT_EQ(network->Current(), nullptr);
}

// Sends one data byte and `fd` over the connected Unix socket `via`.
bool PassDescriptor(int via, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(via, &msg, MSG_NOSIGNAL) == 1;
}

// The link handed over on the pipe is the datagram socket passed with it: a frame sent on it as
// one message is answered on it, and the stream that carried it is closed after the hand-over.
TEST(ReceiveFD, TheLinkIsTheDatagramSocketHandedOver) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("norvakEthernet");
  auto pl = platform::ListenUnix(path, 0600, nullptr);
  ASSERT_TRUE(pl.ok()) << pl.error().Message();
  netconn::SocketListener& l = **pl;
  auto network = Network::New(Defaults);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error served;
  std::thread serve([&, ctx = ctx] { served = network->ServeReceiveFD(ctx, l, nullptr); });

  int link[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, link), 0);
  int carrier = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(carrier, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_TRUE(PassDescriptor(carrier, link[1]));
  close(link[1]);
  pollfd pfd{carrier, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 60000), 1) << "no acknowledgement of the hand-over";
  uint8_t ack = 0;
  EXPECT_EQ(read(carrier, &ack, 1), 1);
  EXPECT_EQ(ack, 0xFD);
  ASSERT_EQ(poll(&pfd, 1, 60000), 1) << "the carrying stream stays open";
  EXPECT_EQ(read(carrier, &ack, 1), 0);
  close(carrier);

  // Who has the gateway's address, from the VM's address; one frame per message.
  const uint8_t vmMAC[6] = {0x02, 0x50, 0x00, 0x00, 0x00, 0x01};
  std::vector<uint8_t> arp(42, 0);
  std::memset(arp.data(), 0xff, 6);
  std::memcpy(&arp[6], vmMAC, 6);
  const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::memcpy(&arp[12], head, sizeof head);
  std::memcpy(&arp[22], vmMAC, 6);
  const uint8_t vmIP[4] = {192, 168, 65, 3}, gwIP[4] = {192, 168, 65, 1};
  std::memcpy(&arp[28], vmIP, 4);
  std::memcpy(&arp[38], gwIP, 4);
  std::vector<uint8_t> reply(2048);
  ssize_t n = -1;
  // The link's network is built as the hand-over is accepted; frames before it are not seen.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    if (send(link[0], arp.data(), arp.size(), MSG_NOSIGNAL) != ssize_t(arp.size())) return false;
    pollfd r{link[0], POLLIN, 0};
    if (poll(&r, 1, 200) != 1) return false;
    n = recv(link[0], reply.data(), reply.size(), 0);
    return n >= 42 && reply[12] == 0x08 && reply[13] == 0x06;
  })) << "no ARP reply on the handed-over socket";
  ASSERT_GE(n, 42);
  EXPECT_EQ(reply[21], 2) << "an ARP reply";
  EXPECT_EQ(0, std::memcmp(&reply[22], kGatewayMAC.data(), 6));
  EXPECT_EQ(0, std::memcmp(&reply[28], gwIP, 4));
  EXPECT_NE(network->Current(), nullptr);

  close(link[0]);
  cancel();
  serve.join();
  EXPECT_FALSE(served) << served.Message();
}

TEST(GatewayLab, InProcessListenersAndStackListeners) {
  if (!testing::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
  auto network = Network::New(Defaults);
  auto vl = socketforward::NewVirtualListeners();
  auto l = vl->Listen("5555");
  ASSERT_TRUE(l.ok());
  auto lab = std::make_unique<Lab>(*network, "quarlen", vl);
  bool ok = false;
  ASSERT_TRUE((lab->DHCP(&ok), ok));

  // The gateway's port 5555 is corehost's in-process listener of that name; while the connection
  // is open it is in the table of forwarded connections.
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context::Background());
    if (!c.ok()) return;
    char buf[1024];
    (*c)->Read(buf, sizeof buf).IgnoreError();
    auto stats = Stats();
    std::string body = "in-process";
    for (const auto& [key, conn] : stats) body += " " + key.substr(0, key.rfind(':'));
    body += "\n";
    std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (*c)->Write(resp.data(), resp.size()).IgnoreError();
    (*c)->Close().IgnoreError();
  });
  auto out = RunIn(lab->vm, {"curl", "-sS", "--max-time", "20", "http://192.168.65.1:5555/"}, &ok);
  server.join();
  EXPECT_EQ(out, "in-process 192.168.65.1:5555 <- 192.168.65.3\n");
  EXPECT_TRUE(testmain::WaitUntil([] { return Stats().empty(); }));

  // A listener on the stack itself takes the VM's connections to its address.
  auto sl = network->Current()->Listen("tcp", "192.168.65.1:4567");
  ASSERT_TRUE(sl.ok()) << sl.error().Message();
  std::thread stackServer([&] {
    auto c = (*sl)->Accept(base::Context::Background());
    if (!c.ok()) return;
    char buf[1024];
    (*c)->Read(buf, sizeof buf).IgnoreError();
    std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nstack\n";
    (*c)->Write(resp.data(), resp.size()).IgnoreError();
    (*c)->Close().IgnoreError();
  });
  out = RunIn(lab->vm, {"curl", "-sS", "--max-time", "20", "http://192.168.65.1:4567/"}, &ok);
  stackServer.join();
  EXPECT_EQ(out, "stack\n");
  EXPECT_FALSE((*sl)->Close());
  lab.reset();
  (*l)->Close().IgnoreError();
}

}  // namespace
}  // namespace norvak::corehost::usernet
