/*
 * Checks link configuration at three levels: parsing command-line text, applying it to a real
 * kernel, and reading DHCP messages. The kernel tests give a thread a fresh network namespace with
 * a veth pair, call startVirtioNet there, then call the run function it returned and inspect the
 * outcome with the ip tool. Namespaces belong to threads, so set-up, the code under test and the
 * inspection have to share one thread or threads started from it. Sysfs, the command line and the
 * gateway directory are replaced by paths in a temporary directory, which the namespaces do not
 * isolate.
 */
#include "osmason/pkg/init/network/ethconfig.h"
#include "osmason/pkg/init/network/dhcp4.h"
#include "base/channel.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/task.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::network {
namespace {

namespace fs = std::filesystem;

TEST(ParseEthConfig, KernelCommandLine) {
  struct Case {
    std::string cmdline;
    std::string want;  // text form, or the error
  } cases[] = {
      {"quiet eth0.IPNet=192.168.65.3/24 eth0.router=192.168.65.1 eth0.mtu=1500 ",
       "192.168.65.3/24 with router 192.168.65.1 mtu 1500"},
      // A later token overrides an earlier one; other links' keys are not ours.
      {"eth0.IPNet=10.0.0.2/8 eth1.IPNet=1.2.3.4/32 eth0.IPNet=192.168.65.3/24 eth0.router=fdc4::1 eth0.mtu=9000",
       "192.168.65.3/24 with router fdc4::1 mtu 9000"},
      {"eth0.dhcp eth0.mtu=1400", "dhcp"},
      {"eth0.dhcp eth0.mtu=big", "parsing mtu: eth0.mtu=big"},
      {"eth0.dhcp eth0.router=nowhere", "parsing router: eth0.router=nowhere"},
      {"eth0.IPNet=192.168.65.3", "parsing IP CIDR eth0.IPNet=192.168.65.3: invalid CIDR address: 192.168.65.3"},
      {"", "need eth0.IPNet=, eth0.router=, eth0.mtu="},
      {"eth0.IPNet=192.168.65.3/24 eth0.router=192.168.65.1 eth0.mtu=0", "need eth0.IPNet=, eth0.router=, eth0.mtu="},
      // Blanks split single: a doubled blank is an empty token, nothing more.
      {"eth0.IPNet=192.168.65.3/24  eth0.router=192.168.65.1  eth0.mtu=1500",
       "192.168.65.3/24 with router 192.168.65.1 mtu 1500"},
      {"eth00.dhcp xeth0.dhcp", "need eth0.IPNet=, eth0.router=, eth0.mtu="},
  };
  for (const auto& c : cases) {
    auto got = parseEthConfig("eth0", c.cmdline);
    EXPECT_EQ(c.want, got.ok() ? got->String() : got.error().Message()) << c.cmdline;
  }
}

// Runs without root or a namespace. The expected error is about the table, not about a missing
// link, so the table has to be chosen before the link is looked up.
TEST(AddRoutes, OnlyEth0AndEth1HaveTables) {
  auto ip = ParseIP("192.168.65.1");
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ("no defined routing table for link eth7", addRoutes("eth7", *ip, 32).Message());
}

// The tool's status is dropped and only its text returned, so a failing ip command shows up as a
// substring that is not found. The child sees the network namespace of the thread that calls this.
std::string Ip(std::vector<std::string> args) {
  base::Command c("ip", args);
  return c.CombinedOutput().first;
}

// Runs fn on a thread of its own in a fresh network namespace holding a link "eth0".
void WithDummyEth0(const std::function<void()>& fn) {
  // unshare moves only the calling thread, hence the separate task: the test's own thread stays in
  // the machine's namespace. The lambda uses fn by reference and callers read results straight
  // afterwards, so the task has to be over when this function returns.
  base::Task t("private network", [&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    // Only the peer is brought up here. eth0 stays down, so that finding it up later proves the
    // code under test did it, while the raised peer lets eth0 get a carrier.
    base::Command add("ip", {"link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer"});
    // An ASSERT inside a lambda leaves just the lambda: fn is not run, but the test body goes on
    // after the call.
    ASSERT_FALSE(add.Run());
    base::Command up("ip", {"link", "set", "eth0peer", "up"});
    ASSERT_FALSE(up.Run());
    fn();
  });
}

class VirtioNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
    // check of their own.
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  }
  // A sysfs stand-in listing eth0 on the given bus.
  std::string SysClassNet(const std::string& bus) {
    // The bus is found by following links: for "virtio", net/eth0/device points to
    // devices/virtio0, whose subsystem link points to bus/virtio. Creating a link that exists
    // throws, so call this once per bus in a test.
    fs::path net = dir_.Join("net"), dev = dir_.Join("devices/" + bus + "0");
    fs::create_directories(net / "eth0");
    fs::create_directories(dev);
    fs::create_directories(dir_.Join("bus/" + bus));
    fs::create_directory_symlink(dir_.Join("bus/" + bus), dev / "subsystem");
    fs::create_directory_symlink(dev, net / "eth0" / "device");
    std::ofstream(net / "eth0" / "ifindex") << "2\n";
    return net.string();
  }
  platform::testing::TempDir dir_;
};

// A VM without such a card is no failure: the result carries neither an error nor a run function.
// Only the sysfs path is set here; the other members keep their defaults.
TEST_F(VirtioNetTest, NoVirtioLinkNoTask) {
  auto init = startVirtioNet(base::Context::Background(), VirtioNet{SysClassNet("pci")});
  EXPECT_FALSE(init.err);
  EXPECT_FALSE(init.run);
}

TEST_F(VirtioNetTest, StaticLinkFromTheCommandLine) {
  std::string cmdline = dir_.Join("cmdline");
  std::ofstream(cmdline) << "console=hvc0 eth0.IPNet=192.168.65.3/24 eth0.router=192.168.65.1 eth0.mtu=1400\n";
  VirtioNet v;
  v.sysClassNet = SysClassNet("virtio");
  v.cmdlinePath = cmdline;
  v.gatewayDir = dir_.Join("run/network");
  v.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string("192.168.65.0/24")); };
  bool ready = false;
  v.eth0Ready = [&] { ready = true; };
  // Each round gets a new namespace, so addresses and rules start empty, but the gateway file of
  // the first round is still there and the second has to cope with it.
  for (bool ipv6 : {true, false}) {
    v.ipv6Supported = ipv6;
    ready = false;
    WithDummyEth0([&] {
      auto init = startVirtioNet(base::Context::Background(), v);
      ASSERT_FALSE(init.err) << init.err.Message();
      ASSERT_TRUE(init.run);
      // Checked before run is called: startVirtioNet itself raises the link. The comma matters,
      // because LOWER_UP in the same flag list only reports the carrier.
      EXPECT_NE(std::string::npos, Ip({"link", "show", "eth0"}).find(",UP"));
      auto err = init.run(base::Context::Background());
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(ready);
      std::string addr = Ip({"addr", "show", "eth0"});
      EXPECT_NE(std::string::npos, addr.find("inet 192.168.65.3/24")) << addr;
      // Comparing with the flag checks both directions: the IPv6 address must be there in the
      // first round and absent in the second.
      EXPECT_EQ(ipv6, addr.find("inet6 fdc4:f303:9324::3/64") != std::string::npos) << addr;
      // The 1400 of eth0.mtu is expected as a metric on the subnet's route in the main table.
      EXPECT_NE(std::string::npos, Ip({"route", "show", "table", "main"}).find("192.168.65.0/24 dev eth0 scope link mtu 1400"))
          << Ip({"route", "show", "table", "main"});
      // Table 2 is kTableEth0. It needs a route to the router itself besides the default route,
      // since the kernel refuses a gateway it can't reach.
      std::string t2 = Ip({"route", "show", "table", "2"});
      EXPECT_NE(std::string::npos, t2.find("default via 192.168.65.1 dev eth0")) << t2;
      EXPECT_NE(std::string::npos, t2.find("192.168.65.1 dev eth0")) << t2;
      if (ipv6) {
        std::string t6 = Ip({"-6", "route", "show", "table", "2"});
        EXPECT_NE(std::string::npos, t6.find("default via fdc4:f303:9324::1 dev eth0")) << t6;
      }
      std::string rules = Ip({"rule"});
      EXPECT_NE(std::string::npos, rules.find("32866:\tfrom all to 192.168.65.254 lookup 2")) << rules;
      EXPECT_NE(std::string::npos, rules.find("33066:\tfrom all lookup 2")) << rules;
    });
    std::ifstream gw(v.gatewayDir + "/eth0.gateway");
    std::string text((std::istreambuf_iterator<char>(gw)), std::istreambuf_iterator<char>());
    EXPECT_EQ("192.168.65.1", text);
    struct stat st {};
    ASSERT_EQ(0, ::stat((v.gatewayDir + "/eth0.gateway").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
  }
}

// The parse error has to come from run, after startVirtioNet has returned a task. tunnelryCIDR is
// left empty and calling it would throw, so parsing must fail before the network setting is asked
// for.
TEST_F(VirtioNetTest, BadCommandLineEndsTheTask) {
  std::string cmdline = dir_.Join("cmdline");
  std::ofstream(cmdline) << "eth0.dhcp eth0.mtu=x1500\n";
  VirtioNet v;
  v.sysClassNet = SysClassNet("virtio");
  v.cmdlinePath = cmdline;
  bool ready = false;
  v.eth0Ready = [&] { ready = true; };
  WithDummyEth0([&] {
    auto init = startVirtioNet(base::Context::Background(), v);
    ASSERT_TRUE(init.run);
    EXPECT_EQ("parsing mtu: eth0.mtu=x1500", init.run(base::Context::Background()).Message());
  });
  EXPECT_FALSE(ready);
}

// A real DHCP server on the other end of eth0: the lease, its MTU and router are applied,
// readiness follows the lease, and the task ends with its context.
TEST_F(VirtioNetTest, DHCPLinkLeasesFromDnsmasq) {
  if (!base::LookPath("dnsmasq").ok()) GTEST_SKIP() << "needs dnsmasq";
  std::string cmdline = dir_.Join("cmdline");
  std::ofstream(cmdline) << "eth0.dhcp\n";
  VirtioNet v;
  v.sysClassNet = SysClassNet("virtio");
  v.cmdlinePath = cmdline;
  v.gatewayDir = dir_.Join("run/network");
  v.ipv6Supported = false;
  v.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string("10.77.0.0/24")); };
  base::Task ns("private network", [&] {
    ASSERT_EQ(0, ::unshare(CLONE_NEWNET)) << std::strerror(errno);
    // The server's end needs its address before dnsmasq starts, because dnsmasq leases a range
    // only on an interface whose subnet contains it.
    for (auto args : std::vector<std::vector<std::string>>{{"link", "add", "eth0", "type", "veth", "peer", "name", "dhcpsrv"},
                                                           {"addr", "add", "10.77.0.1/24", "dev", "dhcpsrv"},
                                                           {"link", "set", "dhcpsrv", "up"}}) {
      base::Command ip("ip", args);
      ASSERT_FALSE(ip.Run()) << args[0] << " " << args[1];
    }
    auto [sctx, scancel] = base::WithCancel(base::Context::Background());
    // -k keeps dnsmasq in the foreground, so the process started here is the one that cancelling
    // stops. Port 0 turns DNS off; option 3 is the router and option 26 the MTU, which the command
    // line above leaves out.
    base::Command dnsmasq(sctx, "dnsmasq",
                          {"-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--port=0", "--interface=dhcpsrv",
                           "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m",
                           "--dhcp-option=3,10.77.0.1", "--dhcp-option=26,1400", "--pid-file=",
                           "--dhcp-leasefile=" + dir_.Join("leases")});
    ASSERT_FALSE(dnsmasq.Start());
    // Runs on every way out of the lambda, a failed ASSERT included. Cancelling comes first, or
    // Wait would block on a server that never exits.
    struct Stop {
      base::CancelFunc cancel;
      base::Command& c;
      ~Stop() {
        cancel();
        c.Wait().IgnoreError();  // killed on purpose
      }
    } stopServer{scancel, dnsmasq};

    base::Channel<bool> ready;
    v.eth0Ready = [&] { ready.Close(); };
    auto init = startVirtioNet(base::Context::Background(), v);
    ASSERT_TRUE(init.run);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err;
    {
      // err is written on this task's thread and read after the enclosing block, whose end joins
      // the task. The copy of ctx is needed because C++17 lambdas can't capture a structured
      // binding.
      base::Task run("virtio-net", [&, ctx = ctx] {
        // The run function's thread joins this namespace: its netlink and packet sockets live here.
        err = init.run(ctx);
      });
      auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
      ready.Recv(wctx);
      wcancel();
      // Recv returns on the close or on the timeout, and Closed tells which. From here to cancel()
      // use EXPECT only: an ASSERT would return with the task still waiting for its context.
      EXPECT_TRUE(ready.Closed()) << "no lease";
      std::string addr = Ip({"addr", "show", "eth0"});
      EXPECT_NE(std::string::npos, addr.find("/24 scope global eth0")) << addr;
      EXPECT_NE(std::string::npos, addr.find("inet 10.77.0.")) << addr;
      std::string main = Ip({"route", "show", "table", "main"});
      EXPECT_NE(std::string::npos, main.find("10.77.0.0/24 dev eth0 scope link mtu 1400")) << main;
      std::string t2 = Ip({"route", "show", "table", "2"});
      EXPECT_NE(std::string::npos, t2.find("default via 10.77.0.1 dev eth0")) << t2;
      std::string rules = Ip({"rule"});
      EXPECT_NE(std::string::npos, rules.find("32866:\tfrom all to 10.77.0.254 lookup 2")) << rules;
      cancel();
    }
    // Ending the context is the normal way to stop, so it must not surface as an error.
    EXPECT_FALSE(err) << err.Message();
  });
  ns.Join();
  std::ifstream gw(v.gatewayDir + "/eth0.gateway");
  std::string text((std::istreambuf_iterator<char>(gw)), std::istreambuf_iterator<char>());
  EXPECT_EQ("10.77.0.1", text);
}

TEST(DHCPMessage, MarshalParseAndLease) {
  DHCPMessage ack;
  ack.op = 2;
  ack.xid = 0xdeadbeef;
  ack.yiaddr = {192, 168, 65, 3};
  ack.chaddr = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xee};
  ack.options[kOptMessageType] = std::string(1, char(kDHCPAck));
  ack.options[kOptSubnetMask] = std::string("\xff\xff\xff\x00", 4);
  ack.options[kOptRouter] = std::string("\xc0\xa8\x41\x01", 4);
  ack.options[kOptLeaseTime] = std::string("\x00\x00\x0e\x10", 4);
  std::string wire = MarshalDHCP(ack);
  auto back = ParseDHCP(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ack.options, back->options);
  // The lease time is among the options but not in the summary, which shows the message type by
  // name.
  EXPECT_EQ("DHCPACK xid=0xdeadbeef yiaddr=192.168.65.3 opt1=255.255.255.0 opt3=192.168.65.1", back->Summary());
  auto lease = LeaseFromConversation({*back});
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(24, lease->prefix);
  EXPECT_EQ(std::chrono::seconds(3600), lease->valid);
  ASSERT_EQ(1u, lease->routers.size());

  ack.options[kOptSubnetMask] = std::string("\xff\x00\xff\x00", 4);
  wire = MarshalDHCP(ack);
  back = ParseDHCP(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  EXPECT_EQ("DHCP subnet mask 255.0.255.0 is not a prefix", LeaseFromConversation({*back}).error().Message());
  // An option that claims more bytes than follow.
  wire = wire.substr(0, wire.size() - 1) + std::string("\x0c\x10" "abc", 5);
  // The appended option has code 12 and claims 16 bytes, but only the three of "abc" follow, so
  // the whole message is refused.
  EXPECT_FALSE(ParseDHCP(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()).ok());
}

}  // namespace
}  // namespace norvak::osmason::init::network
