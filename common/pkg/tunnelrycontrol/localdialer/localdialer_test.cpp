#include "common/pkg/tunnelrycontrol/localdialer/localdialer.h"

#include <gtest/gtest.h>

namespace norvak::tunnelrycontrol::localdialer {
namespace {

// A listener takes the whole host only when the forward leaves its outer address open; a
// given address is never widened, and an address outside the family is refused.
TEST(LocalDialer, BindsWhereTheForwardSays) {
  struct Case {
    std::string out_ip;
    backend::ports::PortForwardMode mode;
    std::string want_host;  // empty: refused
  };
  const Case cases[] = {
      {"", backend::ports::kDualStack, "[::]"},
      {"", backend::ports::kIPv4Only, "0.0.0.0"},
      {"", backend::ports::kIPv6Only, "[::]"},
      {"127.0.0.1", backend::ports::kDualStack, "127.0.0.1"},
      {"127.0.0.1", backend::ports::kIPv4Only, "127.0.0.1"},
      {"::1", backend::ports::kIPv6Only, "[::1]"},
      {"127.0.0.1", backend::ports::kIPv6Only, ""},
      {"::1", backend::ports::kIPv4Only, ""},
      {"not-an-ip", backend::ports::kDualStack, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_ip + " " + c.mode.String());
    backend::ports::PortForward f{.Mode = c.mode, .OutIp = c.out_ip, .OutPort = 0, .Proto = "tcp"};
    auto tcp = ListenTCP(f);
    auto udp = ListenUDP(f);
    if (c.want_host.empty()) {
      EXPECT_FALSE(tcp.ok());
      EXPECT_FALSE(udp.ok());
      continue;
    }
    ASSERT_TRUE(tcp.ok()) << tcp.error().Message();
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    auto addr = (*tcp)->Addr().String();
    EXPECT_EQ(addr.substr(0, addr.rfind(':')), c.want_host);
    EXPECT_GT(ListenerPort(**tcp), 0);
    auto uaddr = (*udp)->LocalAddress();
    EXPECT_EQ(uaddr.substr(0, uaddr.rfind(':')), c.want_host);
    EXPECT_GT((*udp)->LocalPort(), 0);
  }
}

TEST(LocalDialer, PortInUseIsReported) {
  backend::ports::PortForward f{.Mode = backend::ports::kIPv4Only, .OutIp = "127.0.0.1", .Proto = "tcp"};
  auto first = ListenTCP(f);
  ASSERT_TRUE(first.ok());
  f.OutPort = ListenerPort(**first);
  auto second = ListenTCP(f);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Message().find("address already in use"), std::string::npos) << second.error().Message();
}

}  // namespace
}  // namespace norvak::tunnelrycontrol::localdialer
