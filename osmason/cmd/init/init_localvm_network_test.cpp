// init in the local VM on the host's virtual network.
#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "platform/netconn/conn.h"
#include "osmason/cmd/init/localvm_test.h"

namespace initvmtest {
namespace {

// Runs fn on a thread of its own inside the named network namespace.
void InNetns(const std::string& ns, const std::function<void()>& fn) {
  norvak::base::Task t("netns", [&] {
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "entering " << ns << ": " << std::strerror(errno);
      if (target >= 0) ::close(target);
      return;
    }
    ::close(target);
    fn();
  });
}

// Answers every connection of a listening socket with a fixed HTTP response.
class FixedWeb {
 public:
  FixedWeb(int listening, std::string body) : fd_(listening) {
    t_ = std::thread([this, body] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        std::string resp = norvak::base::Sprintf("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s", body.size(), body);
        (void)::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~FixedWeb() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread t_;
};

// A TCP listener on ip (port 0: the system picks); the port comes back in *port.
int ListenTCP(const std::string& ip, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int ListenUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The VM's network end to end: eth0 is a TAP link to the host's virtual network, served here;
// the VM's DNS server answers names through the host's DNS-over-gRPC services, here asking a
// dnsmasq that knows the test's "inet" namespace; the SOCKS relay and the HTTP-proxy port
// carry connections out of the VM.
TEST_F(LocalVM, NetworkThroughTheHostsVirtualNetwork) {
  for (const char* tool : {"udhcpc", "dnsmasq", "unshare", "ip"}) {
    if (!norvak::base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  auto sh = [](std::vector<std::string> argv) {
    std::string name = argv.front();
    argv.erase(argv.begin());
    Command c(name, argv);
    auto [out, err] = c.CombinedOutput();
    return std::make_pair(out, !err);
  };

  // The outside world: a namespace behind a veth pair, with a web server.
  int n = ::getpid() % 100000;
  int sub = (::getpid() * 7) % 250 + 1;
  std::string inet = norvak::base::Sprintf("nvinet%d", n), hostVeth = norvak::base::Sprintf("nvvh%d", n),
              inetVeth = norvak::base::Sprintf("nvvi%d", n), hostAddr = norvak::base::Sprintf("10.232.%d.1", sub),
              inetAddr = norvak::base::Sprintf("10.232.%d.2", sub);
  struct Cleanup {
    std::string ns, veth;
    ~Cleanup() {
      Command("ip", {"link", "del", veth}).Run().IgnoreError();  // gone with the namespace already
      Command("ip", {"netns", "del", ns}).Run().IgnoreError();
    }
  } cleanup{inet, hostVeth};
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", inet},
           {"ip", "-n", inet, "link", "set", "lo", "up"},
           {"ip", "link", "add", hostVeth, "type", "veth", "peer", "name", inetVeth, "netns", inet},
           {"ip", "addr", "add", hostAddr + "/30", "dev", hostVeth},
           {"ip", "link", "set", hostVeth, "up"},
           {"ip", "-n", inet, "addr", "add", inetAddr + "/30", "dev", inetVeth},
           {"ip", "-n", inet, "link", "set", inetVeth, "up"}}) {
    auto [out, ok] = sh(argv);
    ASSERT_TRUE(ok) << argv[1] << " " << argv[2] << ": " << out;
  }
  uint16_t webPort = 0;
  int webFd = -1;
  InNetns(inet, [&] { webFd = ListenTCP(inetAddr, &webPort); });
  ASSERT_GE(webFd, 0);
  FixedWeb web(webFd, "hello from inet");
  uint16_t loopPort = 0;
  int loopFd = ListenTCP("127.0.0.1", &loopPort);
  ASSERT_GE(loopFd, 0);
  FixedWeb loop(loopFd, "hello from the host");

  // The host's name service: dnsmasq knows the web server's name.
  uint16_t dnsPort = 0;
  {
    int probe = ListenTCP("127.0.0.1", &dnsPort);
    ::close(probe);
  }
  auto [dctx, dcancel] = norvak::base::WithCancel(norvak::base::Context::Background());
  Command dnsmasq(dctx, "dnsmasq",
                  {"-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                   "--port=" + std::to_string(dnsPort), "--pid-file=", "--local=/test/",
                   "--host-record=web.inet.test," + inetAddr});
  ASSERT_FALSE(dnsmasq.Start());
  struct StopDnsmasq {
    norvak::base::CancelFunc cancel;
    Command& c;
    ~StopDnsmasq() {
      cancel();
      c.Wait().IgnoreError();  // killed on purpose
    }
  } stopDnsmasq{dcancel, dnsmasq};

  // corehost's side: the virtual network on the VM folder's "usernet" socket, the two DNS
  // services and the HTTP proxy's service.
  auto network = norvak::corehost::usernet::Network::New(
      [] { return norvak::corehost::usernet::settings{"", "192.168.65.0/24", false}; });
  auto [hctx, hcancel] = norvak::base::WithCancel(norvak::base::Context::Background());
  struct StopHost {
    norvak::base::CancelFunc cancel;
    ~StopHost() { cancel(); }
  };
  std::list<norvak::base::Task> host;
  StopHost stopHost{hcancel};  // declared after the tasks: cancelled before they are joined
  auto usernetL = norvak::platform::ListenUnix((dir_ / "sockets" / "usernet.sock").string(), 0600, nullptr);
  ASSERT_TRUE(usernetL.ok());
  std::shared_ptr<norvak::netconn::SocketListener> usernet = std::move(*usernetL);
  host.emplace_back("usernet", [&, usernet, hctx = hctx] {
    std::list<norvak::base::Task> links;
    while (true) {
      auto c = usernet->Accept(hctx);
      if (!c.ok()) break;
      std::shared_ptr<norvak::netconn::Conn> conn = std::move(*c);
      links.emplace_back("link", [&, conn, hctx] { network->HandleLink(hctx, conn, "quarlen", nullptr).IgnoreError(); });
    }
  });
  norvak::grpcdns::Server systemDNS(
      norvak::grpcdns::SystemAnswerer([] { return norvak::grpcdns::Settings{"", "192.168.65.0/24"}; },
                                      norvak::grpcdns::ResolverQuery("127.0.0.1:" + std::to_string(dnsPort))),
      "system");
  norvak::grpcdns::Server internalDNS(
      norvak::grpcdns::InternalAnswerer([] { return norvak::grpcdns::Settings{"", "192.168.65.0/24"}; }), "internal");
  for (auto [server, file] : {std::pair<norvak::grpcdns::Server*, const char*>{&systemDNS, "dns.system.grpc.sock"},
                              {&internalDNS, "dns.internal.grpc.sock"}}) {
    int fd = ListenUnixSocket((dir_ / "sockets" / file).string());
    ASSERT_GE(fd, 0);
    host.emplace_back("dns", [server, fd, hctx = hctx] {
      server->ServeFd(hctx, fd).IgnoreError();
      ::close(fd);
    });
  }
  int proxyFd = ListenUnixSocket((dir_ / "sockets" / "http-proxy-restricted.sock").string());
  ASSERT_GE(proxyFd, 0);
  FixedWeb proxy(proxyFd, "hello from the host's HTTP proxy");

  auto backend = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string(), R"("SocksProxyPort":1080,)");
  // The organisation allows the web server's name, and the VM's DNS server to resolve it.
  const std::string policy = R"({"access":{"allowed":[{"key":"web","value":"web.inet.test"},)"
                             R"({"key":"dns","value":"192.168.65.7/32"})";
  backend->SetRegistryAccess(policy + R"(]},"enabled":true,"times":{}})");
  BootWithoutEngine();
  if (HasFatalFailure()) return;
  std::string pid = std::to_string(pid1_);
  auto inVM = [&](const std::string& script) {
    return sh({"nsenter", "-t", pid, "-n", "-m", "--", "unshare", "-m", "sh", "-c", script});
  };

  // eth0 is the TAP link, configured from the handshake and the address plan.
  std::string addr;
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    addr = inVM("ip addr show eth0").first;
    return addr.find("inet 192.168.65.3/24") != std::string::npos;
  })) << addr;

  // The virtual network's DHCP server answers the VM's real client.
  auto [lease, leased] = inVM("udhcpc -i eth0 -n -q -f -t 5 -T 1 -s /bin/true 2>&1");
  EXPECT_TRUE(leased) << lease;
  EXPECT_NE(std::string::npos, lease.find("lease of 192.168.65.3 obtained")) << lease;

  // Names through the VM's DNS server, which listens on the services address.
  std::string resolv = "mount --bind /tmp/e2e-resolv.conf /etc/resolv.conf && ";
  {
    std::ofstream out(root_ + "/tmp/e2e-resolv.conf");
    out << "nameserver 192.168.65.7\n";
  }
  std::string url = norvak::base::Sprintf("http://web.inet.test:%d/", webPort);
  std::pair<std::string, bool> got;
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    got = inVM(resolv + "curl -sS --max-time 20 " + url + " 2>&1");
    return got.second;
  })) << got.first;
  EXPECT_EQ("hello from inet", got.first);

  // The SOCKS relay on the VM's loopback, published on the host.
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] {
    got = inVM(resolv + "curl -sS --max-time 20 --socks5 127.0.0.1:1080 " + url + " 2>&1");
    return got.second;
  })) << got.first;
  EXPECT_EQ("hello from inet", got.first);
  std::string forwards = backend->Forwards();
  EXPECT_NE(std::string::npos, forwards.find("PUT {")) << forwards;
  for (const char* member : {R"("in_ip":"127.0.0.1")", R"("in_port":1080)", R"("out_ip":"127.0.0.1")",
                             R"("out_port":1080)", R"("proto":"tcp")"}) {
    EXPECT_NE(std::string::npos, forwards.find(member)) << forwards;
  }

  // Host services: the host's loopback behind the host's address, and the HTTP proxy's
  // service behind port 3128 of the services address.
  got = inVM(norvak::base::Sprintf("curl -sS --max-time 20 http://192.168.65.254:%d/ 2>&1", loopPort));
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("hello from the host", got.first);
  got = inVM("curl -sS --max-time 20 http://192.168.65.7:3128/ 2>&1");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("hello from the host's HTTP proxy", got.first);

  // The registry allow-list on the engine's restricted cgroup: the allowed name's address is
  // reached, the host's is not, until the organisation allows it and corehost refreshes the
  // VM's list through its control API.
  auto restricted = [&](const std::string& target, const char* limit) {
    return inVM(resolv + "echo $$ > /sys/fs/cgroup/unified/restricted/cgroup.procs && curl -sS --max-time " + limit +
                " " + target + " 2>&1");
  };
  got = restricted(url, "20");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("hello from inet", got.first);
  std::string hostURL = norvak::base::Sprintf("http://192.168.65.254:%d/", loopPort);
  EXPECT_FALSE(restricted(hostURL, "3").second) << "the host's address is outside the list";
  backend->SetRegistryAccess(policy + R"(,{"key":"host","value":"192.168.65.254/32"}]},"enabled":true,"times":{}})");
  std::string forwarder = (dir_ / "sockets" / "dns-forwarder.sock").string();
  EXPECT_EQ("200", Curl(forwarder, "POST", "/refresh").second);
  got = restricted(hostURL, "20");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("hello from the host", got.first);
  EXPECT_EQ("200", Curl(forwarder, "POST", "/diagnostics").second);

  auto [body, code] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", code);
  auto [ctx, cancel] = norvak::base::WithTimeout(norvak::base::Context::Background(), kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_EQ("power-off", ending->String());
  // The SOCKS port's publication was withdrawn on the way down.
  EXPECT_NE(std::string::npos, backend->Forwards().find("DELETE {")) << backend->Forwards();
  usernet->Close().IgnoreError();
  hcancel();
}

}  // namespace
}  // namespace initvmtest
