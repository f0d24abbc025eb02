// corehost's virtual network as its assembly builds it, with a network namespace playing the VM:
// the VM's tap device is carried over corehost's Ethernet pipes, its real DHCP client, curl and
// dig run inside, and its DNS server is the VM's own, asking corehost's DNS services.
#include "common/cmd/corehost/internal/config/network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <list>

#include "base/channel.h"
#include "base/process.h"
#include "base/task.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socketforward/proxy.h"
#include "osmason/pkg/init/dns/grpcunix.h"
#include "osmason/pkg/init/dns/server.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::config {
namespace {

namespace lab = usernet::testing;
namespace eng = engines;

class CorehostNetwork : public ::testing::Test {
 protected:
  CorehostNetwork() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void SetUp() override {
    if (!lab::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
    for (const char* tool : {"udhcpc", "dig", "curl", "ip"}) {
      if (!base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
    }
    paths::Init(paths::ModeHost);
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    parts_ = NewNetwork(factory_, ::norvak::socketforward::NewVirtualListeners());
    for (auto& [name, init] : parts_.tasks) {
      auto r = init(ctx_);
      ASSERT_FALSE(r.err) << name << ": " << r.err.Message();
      if (r.start) {
        // Served from the event loop, as the supervisor does.
        auto finished = std::make_shared<base::Channel<base::Error>>(1);
        r.start(ctx_, [finished](base::Error err) { (void)finished->TrySend(std::move(err)); });
        finished_.push_back(finished);
      } else {
        tasks_.emplace_back(name, [run = r.run, ctx = ctx_] { (void)run(ctx); });
      }
    }
  }
  void TearDown() override {
    cancel_();
    relays_.Stop();
    tasks_.clear();
    for (auto& f : finished_) (void)f->Recv();
  }

  // The VM on one of corehost's Ethernet pipes.
  std::unique_ptr<lab::Lab> VMOn(const std::string& pipe, const std::string& protocol) {
    auto c = platform::DialPipe(ctx_, services::HostPipe(pipe));
    if (!c.ok()) {
      ADD_FAILURE() << pipe << ": " << c.error().Message();
      return nullptr;
    }
    return std::make_unique<lab::Lab>(std::shared_ptr<netconn::FdConn>(std::move(*c)),
                                      protocol);
  }

  // The VM on its own path, the forwarded service "usernet", its connection carried over a
  // socket pair as the socket forwarder carries it.
  std::unique_ptr<lab::Lab> VMOnForwarded() {
    auto c = ::norvak::socketforward::DialLocal("usernet");
    if (!c.ok()) {
      ADD_FAILURE() << "usernet: " << c.error().Message();
      return nullptr;
    }
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return nullptr;
    std::shared_ptr<netconn::Conn> host = std::move(*c);
    auto near = std::make_shared<netconn::FdConn>(sp[1], netconn::Addr{"unix", "vm"}, netconn::Addr{"unix", "usernet"});
    relays_.Go("forwarded link", [host, near](const base::Context& ctx) {
      ::norvak::socketforward::ProxyStream(ctx, *host, *near);
    });
    return std::make_unique<lab::Lab>(
        std::make_shared<netconn::FdConn>(sp[0], netconn::Addr{"unix", "vm"}, netconn::Addr{"unix", "usernet"}),
        "quarlen");
  }

  // The VM leases its address and reaches a web server and a UDP echo on the host's loopback
  // through the host's address.
  void ReachesTheHost(lab::Lab& vm) {
    bool ok = false;
    std::string lease = vm.DHCP(&ok);
    ASSERT_TRUE(ok) << lease;
    EXPECT_NE(lease.find("lease 192.168.65.3/24 router 192.168.65.1"), std::string::npos) << lease;
    lab::WebServer web("", "127.0.0.1", "the host");
    std::string got = lab::RunIn(
        vm.vm, {"curl", "-sS", "--max-time", "20", "http://192.168.65.254:" + std::to_string(web.port) + "/"}, &ok);
    EXPECT_TRUE(ok) << got;
    EXPECT_EQ(got, "hello from the host\n");

    lab::UDPEcho echo("", "127.0.0.1");
    uint16_t local = 0;
    int fd = lab::SocketIn(vm.vm, SOCK_DGRAM, "0.0.0.0", &local);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(echo.port);
    inet_pton(AF_INET, "192.168.65.254", &to.sin_addr);
    std::string back;
    // A datagram may be lost while the VM's neighbour entry for the gateway is made.
    EXPECT_TRUE(testmain::WaitUntil([&] {
      if (sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) != 1) return false;
      char buf[64];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      back.assign(buf, n > 0 ? size_t(n) : 0);
      return true;
    })) << "no UDP echo from the host's loopback";
    EXPECT_EQ(back, "ping");
    close(fd);
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<app::contentLoader> loader_ = std::make_shared<app::contentLoader>();
  std::shared_ptr<component::Factory> factory_ = component::NewFactory(loader_);
  NetworkParts parts_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::list<base::Task> tasks_;
  std::vector<std::shared_ptr<base::Channel<base::Error>>> finished_;
  base::TaskGroup relays_{ctx_};
};

TEST_F(CorehostNetwork, TheVMOnEitherEthernetPipeLeasesAndReachesTheHostsLoopback) {
  struct Case {
    const char* pipe;
    const char* protocol;
  };
  // No pipe: the VM's own path, the forwarded service.
  for (const Case& c : {Case{"norvakEthernetTunnelry", "quarlen"}, Case{"norvakEthernetQemu", "qemu"},
                        Case{nullptr, "quarlen"}}) {
    SCOPED_TRACE(c.pipe ? c.pipe : "usernet");
    auto vm = c.pipe ? VMOn(c.pipe, c.protocol) : VMOnForwarded();
    ASSERT_TRUE(vm && vm->ok());
    ReachesTheHost(*vm);
    vm.reset();
    // One link at a time per pipe: the next VM is accepted once this one's link has ended.
    EXPECT_TRUE(testmain::WaitUntil([&] { return parts_.network->Current() == nullptr; }));
  }
}

// The VM's DNS server forwards every question to one of corehost's two DNS services, as the
// socket forwarder carries its connections to them. A connection that waits for its next
// question holds no thread of corehost's: the server reads the VM's socket itself.
TEST_F(CorehostNetwork, TheVMsDNSServerAnswersThroughCorehostsDNSServicesAndAnIdleOneHoldsNoThread) {
  auto vm = VMOn("norvakEthernetTunnelry", "quarlen");
  ASSERT_TRUE(vm && vm->ok());
  // The forwarder's end of a connection to a service, as the VM's init dials it.
  auto forwarded = [](std::string service) -> osmason::init::dns::Dialer {
    return [service]() -> base::Result<int> {
      auto c = ::norvak::socketforward::DialLocal(service);
      if (!c.ok()) return c.error();
      auto* socket = dynamic_cast<netconn::FdConn*>(c->get());
      if (!socket) return base::Error::New("the forwarded connection is no socket");
      return ::fcntl(socket->Fd(), F_DUPFD_CLOEXEC, 0);
    };
  };
  osmason::init::dns::GRPCUnix system(forwarded("dns.system/grpc")), internal(forwarded("dns.internal/grpc"));
  osmason::init::dns::ServeMux mux;
  ASSERT_FALSE(mux.Handle(".", &system));
  ASSERT_FALSE(mux.Handle("norvak.internal.", &internal));
  uint16_t port = 0;
  int fd = lab::SocketIn(vm->vm, SOCK_DGRAM, "127.0.0.1", &port);
  ASSERT_GE(fd, 0);
  base::Task dns("vm dns", [&, ctx = ctx_] { osmason::init::dns::ServeUDP(ctx, fd, mux).IgnoreError(); });

  struct Case {
    const char* name;
    const char* answer;
  };
  for (const Case& c : {Case{"host.norvak.internal", "192.168.65.254\n"}, Case{"gateway.norvak.internal", "192.168.65.1\n"},
                        Case{"host.norvak.localhost", "192.168.65.254\n"}, Case{"norvak-vm", "192.168.65.3\n"}}) {
    bool ok = false;
    std::string got = lab::RunIn(vm->vm, {"dig", "+short", "+time=10", "+tries=1", "-p", std::to_string(port),
                                          "@127.0.0.1", c.name, "A"},
                                 &ok);
    EXPECT_TRUE(ok) << got;
    EXPECT_EQ(got, c.answer) << c.name;
  }
  auto holders = [] { return testmain::ThreadsNamed({"dns relay", "proxy-to"}); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  // Woken again, the idle connections still answer.
  bool ok = false;
  EXPECT_EQ(lab::RunIn(vm->vm, {"dig", "+short", "+time=10", "+tries=1", "-p", std::to_string(port), "@127.0.0.1",
                                "host.norvak.internal", "A"},
                       &ok),
            "192.168.65.254\n");
  EXPECT_TRUE(ok);
  cancel_();
  dns.Join();
  close(fd);
}

// Around a VM start the engine dependencies cut the link of the VM that was; the Windows mode,
// which has no VM, leaves it. The next VM is served and dials into it go through.
TEST_F(CorehostNetwork, EngineDependenciesCutTheLinkBeforeTheNextVM) {
  eng::enginedeps::Collaborators c;
  c.network = eng::enginedeps::NetworkOf(parts_.network);
  auto deps = eng::enginedeps::New(std::move(c));
  auto vm = VMOn("norvakEthernetTunnelry", "quarlen");
  ASSERT_TRUE(vm && vm->ok());
  bool ok = false;
  ASSERT_TRUE((vm->DHCP(&ok), ok));
  ASSERT_NE(parts_.network->Current(), nullptr);

  deps->CloseAllConnections(eng::engine::kModeWindows);
  EXPECT_NE(parts_.network->Current(), nullptr);
  EXPECT_FALSE(vm->LinkEnded());

  deps->CloseAllConnections(eng::engine::kModeWSL);
  EXPECT_TRUE(testmain::WaitUntil([&] { return vm->LinkEnded(); })) << "the VM's link stays open";
  EXPECT_EQ(parts_.network->Current(), nullptr);
  vm.reset();

  auto next = VMOn("norvakEthernetTunnelry", "quarlen");
  ASSERT_TRUE(next && next->ok());
  ASSERT_TRUE((next->DHCP(&ok), ok));
  deps->StartForwardingDials(eng::engine::kModeWSL);
  lab::WebServer web(next->vm, "0.0.0.0", "the next vm");
  auto conn = parts_.network->DialContextTCP(ctx_, "192.168.65.3:" + std::to_string(web.port));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE((*conn)->Write(req.data(), req.size()).ok());
  std::string resp;
  char buf[1024];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    resp.append(buf, *n);
  }
  EXPECT_NE(resp.find("hello from the next vm"), std::string::npos) << resp;
}

}  // namespace
}  // namespace norvak::corehost::config
