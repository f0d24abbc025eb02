#include "osmason/pkg/init/network/ethconfig.h"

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

TEST(AddRoutes, OnlyEth0AndEth1HaveTables) {
  auto ip = ParseIP("192.168.65.1");
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ("no defined routing table for link eth7", addRoutes("eth7", *ip, 32).Message());
}

std::string Ip(std::vector<std::string> args) {
  base::Command c("ip", args);
  return c.CombinedOutput().first;
}

// Runs fn on a thread of its own in a fresh network namespace holding a dummy link "eth0".
void WithDummyEth0(const std::function<void()>& fn) {
  base::Task t("private network", [&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    base::Command add("ip", {"link", "add", "eth0", "type", "dummy"});
    ASSERT_FALSE(add.Run());
    fn();
  });
}

class VirtioNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  }
  // A sysfs stand-in listing eth0 on the given bus.
  std::string SysClassNet(const std::string& bus) {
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
  for (bool ipv6 : {true, false}) {
    v.ipv6Supported = ipv6;
    ready = false;
    WithDummyEth0([&] {
      auto init = startVirtioNet(base::Context::Background(), v);
      ASSERT_FALSE(init.err) << init.err.Message();
      ASSERT_TRUE(init.run);
      EXPECT_NE(std::string::npos, Ip({"link", "show", "eth0"}).find(",UP"));
      auto err = init.run(base::Context::Background());
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(ready);
      std::string addr = Ip({"addr", "show", "eth0"});
      EXPECT_NE(std::string::npos, addr.find("inet 192.168.65.3/24")) << addr;
      EXPECT_EQ(ipv6, addr.find("inet6 fdc4:f303:9324::3/64") != std::string::npos) << addr;
      EXPECT_NE(std::string::npos, Ip({"route", "show", "table", "main"}).find("192.168.65.0/24 dev eth0 proto boot scope link mtu 1400"))
          << Ip({"route", "show", "table", "main"});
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

}  // namespace
}  // namespace norvak::osmason::init::network
