/*
 * Checks the address plan and the proxy rules against literal addresses and error texts, mostly
 * from tables of cases. Addr turns a result or its error into one string, so a failed lookup shows
 * its message in the comparison instead of being dereferenced. The error prefixes name the
 * computation or setting that failed, and rewording them in address.cpp breaks these tests.
 */
#include "common/pkg/netutil/address.h"

#include <gtest/gtest.h>

namespace norvak::netutil {
namespace {

std::string Addr(base::Result<IPv4> r) { return r.ok() ? String(*r) : "error: " + r.error().Message(); }

TEST(AddressPlan, HostNumbersByNetworkType) {
  struct Case {
    std::string type, cidr, gateway, vm, services, http, inference, host;
  } cases[] = {
      {"", "192.168.65.0/24", "192.168.65.1", "192.168.65.3", "192.168.65.7", "192.168.65.128", "192.168.65.129",
       "192.168.65.254"},
      {"qemu", "192.168.65.0/24", "192.168.65.2", "192.168.65.9", "192.168.65.7", "192.168.65.128",
       "192.168.65.129", "192.168.65.2"},
      // Host bits in the text do not move the plan.
      {"", "192.168.65.77/24", "192.168.65.1", "192.168.65.3", "192.168.65.7", "192.168.65.128", "192.168.65.129",
       "192.168.65.254"},
      {"", "10.0.0.0/16", "10.0.0.1", "10.0.0.3", "10.0.0.7", "10.0.0.128", "10.0.0.129", "10.0.0.254"},
  };
  for (const auto& c : cases) {
    AddressParser p{c.type, c.cidr};
    // Names the row in any failure below, since all rows share the same checks.
    SCOPED_TRACE(c.type + " " + c.cidr);
    EXPECT_EQ(Addr(p.GatewayIP()), c.gateway);
    EXPECT_EQ(Addr(p.VMExternalIP()), c.vm);
    EXPECT_EQ(Addr(p.ServicesIP()), c.services);
    EXPECT_EQ(Addr(p.HTTPIP()), c.http);
    EXPECT_EQ(Addr(p.InferenceIP()), c.inference);
    EXPECT_EQ(Addr(p.HostIP()), c.host);
  }
}

TEST(AddressPlan, FailuresNameMethodAndCIDR) {
  AddressParser bad{"", "not-a-cidr"};
  // With position 0, rfind can match only at the start, so this compares a prefix and leaves the
  // text of the wrapped cause open.
  EXPECT_EQ(Addr(bad.GatewayIP()).rfind("error: computing GatewayIP of not-a-cidr: ", 0), 0u);
  EXPECT_EQ(Addr(bad.VMExternalIP()).rfind("error: computing VMIP of not-a-cidr: ", 0), 0u);
  // A host number that does not fit the prefix.
  AddressParser small{"", "192.168.65.0/30"};
  // A /30 has room for host numbers 0 to 3, and HostIP asks for 254 outside qemu.
  EXPECT_EQ(Addr(small.HostIP()).rfind("error: computing HostIP of 192.168.65.0/30: ", 0), 0u);
}

TEST(AddressPlan, Validate) {
  struct Case {
    std::string cidr, http, https, want;
  } cases[] = {
      {"192.168.65.0/24", "", "", ""},
      {"10.0.0.0/16", "", "", "subnet is not a /24"},
      {"nope", "", "", "TunnelryCIDR cannot be parsed: invalid CIDR address: nope"},
      {"192.168.65.0/24", " proxy.local:3128 ", "", ""},
      {"192.168.65.0/24", "http://u:p@proxy:3128", "", "validating HTTP proxy: must not include credentials"},
      {"192.168.65.0/24", "", "http://u@proxy:3128", "validating HTTPS proxy: must not include credentials"},
      {"192.168.65.0/24", "proxy", "", "validating HTTP proxy: proxy http://proxy has no port"},
      {"192.168.65.0/24", "proxy:0123", "", ""},
  };
  for (const auto& c : cases) {
    AddressParser p{"", c.cidr, c.http, c.https};
    auto err = p.Validate();
    // An empty want stands for no error.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.cidr << " " << c.http << " " << c.https;
  }
  auto err = ValidateProxyAddress("proxy:08080", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("parsing port from http://proxy:08080: ", 0), 0u) << err.Message();
  // Credentials that Validate refuses pass when the caller allows them.
  EXPECT_FALSE(ValidateProxyAddress("http://u:p@proxy:1", true));
}

TEST(AddressPlan, NormalizeProxyAddress) {
  EXPECT_EQ(NormalizeProxyAddress("socks5://h:1"), "socks5://h:1");
  EXPECT_EQ(NormalizeProxyAddress("  h:1 "), "http://h:1");
  EXPECT_EQ(NormalizeProxyAddress("   "), "");
}

}  // namespace
}  // namespace norvak::netutil
