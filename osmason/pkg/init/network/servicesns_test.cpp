#include "osmason/pkg/init/network/servicesns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "base/task.h"
#include "osmason/pkg/init/network/rtnl.h"
#include "osmason/pkg/init/network/netns_testing.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::network {
namespace {

void InPrivateNetwork(const std::function<void()>& fn) { network::testing::InPrivateNetwork(fn, false); }

bool LinkIsUp(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
  bool up = ::ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP);
  ::close(s);
  return up;
}

class ServicesNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    ns_.netnsDir = dir_.Join("netns");
    ns_.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string("192.168.65.0/24")); };
  }
  void TearDown() override {
    if (std::filesystem::exists(ns_.Path())) ::umount2(ns_.Path().c_str(), MNT_DETACH);
  }
  platform::testing::TempDir dir_;
  ServicesNamespace ns_;
};

TEST_F(ServicesNamespaceTest, ListenerInsideIsReachedFromRoot) {
  for (bool ipv6 : {true, false}) {
    TearDown();
    std::filesystem::remove_all(ns_.netnsDir);
    ns_.ipv6Supported = ipv6;
    InPrivateNetwork([&] {
      auto init = startServicesNamespace(base::Context::Background(), ns_);
      ASSERT_FALSE(init.err) << init.err.Message();
      ASSERT_TRUE(std::filesystem::exists(ns_.Path()));
      // The pair is there, down, until the run function.
      ASSERT_TRUE(LinkIndex("services1").ok());
      EXPECT_FALSE(LinkIsUp("services1"));
      EXPECT_FALSE(LinkIndex("services0").ok());
      ASSERT_FALSE(init.run(base::Context::Background())) << "ipv6=" << ipv6;
      EXPECT_TRUE(LinkIsUp("services1"));

      auto exit = enterServicesNamespace(ns_);
      ASSERT_TRUE(exit.ok()) << exit.error().Message();
      EXPECT_TRUE(LinkIsUp("lo"));
      EXPECT_TRUE(LinkIsUp("services0"));
      EXPECT_FALSE(LinkIndex("services1").ok());
      int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5353);
      ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(l, 4), 0);
      (*exit)();
      // Back in the root namespace; the listener stays in the services one.
      EXPECT_TRUE(LinkIndex("services1").ok());
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::inet_pton(AF_INET, "192.168.65.7", &a.sin_addr);
      EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      ::close(c);
      ::close(l);
    });
  }
}

TEST_F(ServicesNamespaceTest, Failures) {
  InPrivateNetwork([&] {
    auto exit = enterServicesNamespace(ns_);
    ASSERT_FALSE(exit.ok());
    EXPECT_TRUE(exit.error().Message().starts_with("finding network namespace name services: "))
        << exit.error().Message();
    ASSERT_FALSE(createServicesNamespace(ns_));
    // A second namespace of the same name is refused.
    auto again = createServicesNamespace(ns_);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.Message().starts_with("creating network namespace: ")) << again.Message();
    // A network that is no network stops the run before anything changes.
    ns_.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string("not a network")); };
    auto err = setServicesIPs(base::Context::Background(), ns_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("parsing services IP: ")) << err.Message();
    EXPECT_FALSE(LinkIsUp("services1"));
  });
}

}  // namespace
}  // namespace norvak::osmason::init::network
