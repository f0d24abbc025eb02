#include "engineclient/api/types/network/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/json.h"

namespace norvak::engineclient::api::types::network {
namespace {

// A subnet given as an address prefix, e.g. 10.0.0.0/24 (IPv4 compared in its mapped form).
class PrefixSubnet : public NetworkSubnet {
 public:
  PrefixSubnet(const std::string& base, int bits, bool is_static) : bits_(bits), static_(is_static) {
    in_addr v4{};
    if (::inet_pton(AF_INET, base.c_str(), &v4) == 1) {
      base_.s6_addr[10] = base_.s6_addr[11] = 0xff;
      std::memcpy(&base_.s6_addr[12], &v4, 4);
      bits_ += 96;
    } else {
      ::inet_pton(AF_INET6, base.c_str(), &base_);
    }
  }
  bool Contains(const in6_addr& addr) const override {
    for (int i = 0; i < bits_; i++) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((addr.s6_addr[byte] >> bit) & 1) != ((base_.s6_addr[byte] >> bit) & 1)) return false;
    }
    return true;
  }
  bool IsStatic() const override { return static_; }

 private:
  in6_addr base_{};
  int bits_;
  bool static_;
};

std::shared_ptr<NetworkSubnet> Subnet(const std::string& base, int bits, bool is_static) {
  return std::make_shared<PrefixSubnet>(base, bits, is_static);
}

TEST(EndpointIPAMConfig, Validate) {
  struct Case {
    EndpointIPAMConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{"10.0.0.2", "fd00::2", std::vector<std::string>{"fe80::1", "169.254.0.1"}}, ""},
      {{"10.0.0.300", "10.0.0.1", std::vector<std::string>{"fe80::1", ""}},
       "* invalid IPv4 address: 10.0.0.300\n* invalid IPv6 address: 10.0.0.1\n* invalid link-local IP address: "},
      {{"::ffff:10.0.0.1", "::ffff:10.0.0.1", std::nullopt}, "invalid IPv6 address: ::ffff:10.0.0.1"},
      {{"0.0.0.0", "::", std::vector<std::string>{"::"}},
       "* invalid IPv4 address: 0.0.0.0\n* invalid IPv6 address: ::\n* invalid link-local IP address: ::"},
      {{"fd00::1", "", std::nullopt}, "invalid IPv4 address: fd00::1"},
  };
  for (const Case& c : cases) {
    base::Error err = c.cfg.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.cfg.IPv4Address;
  }
  EXPECT_FALSE(Validate(std::nullopt));
}

TEST(EndpointIPAMConfig, AddressRange) {
  const std::string kNoSubnet = "no configured subnet or ip-range contain the IP address ";
  const std::string kNotStatic =
      "user specified IP address is supported only when connecting to networks with user configured subnets";
  struct Case {
    std::string addr;
    std::vector<std::shared_ptr<NetworkSubnet>> subnets;
    std::string want;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"10.0.0.5", {Subnet("10.0.0.0", 24, true)}, ""},
      {"10.0.1.5", {Subnet("10.0.0.0", 24, true)}, kNoSubnet + "10.0.1.5"},
      {"10.0.0.5", {Subnet("10.0.0.0", 24, false)}, kNotStatic},
      {"10.0.0.5", {}, kNotStatic},
      {"10.0.0.5", {Subnet("10.0.0.0", 24, false), Subnet("10.0.0.0", 16, true)}, ""},
      {"not-an-ip", {Subnet("10.0.0.0", 24, true)}, kNoSubnet + "not-an-ip"},
  };
  for (const Case& c : cases) {
    base::Error err = validateEndpointIPAddress(c.addr, c.subnets);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.addr;
  }

  EndpointIPAMConfig cfg{"10.0.1.5", "fd00::5"};
  base::Error both = cfg.IsInRange({Subnet("10.0.0.0", 24, true)}, {});
  EXPECT_EQ(both.Message(), "* " + kNoSubnet + "10.0.1.5\n* " + kNotStatic);
  EXPECT_FALSE(cfg.IsInRange({Subnet("10.0.0.0", 16, true)}, {Subnet("fd00::", 64, true)}));
}

TEST(EndpointSettings, CopyKeepsAbsenceAndSharesNothing) {
  EndpointSettings src;
  src.Aliases = std::vector<std::string>{};
  src.DNSNames = std::vector<std::string>{};
  src.IPAMConfig = EndpointIPAMConfig{"10.0.0.2"};
  EndpointSettings copy = src.Copy();
  EXPECT_FALSE(copy.Links.has_value());
  ASSERT_TRUE(copy.Aliases.has_value());
  EXPECT_TRUE(copy.Aliases->empty());
  EXPECT_TRUE(copy.DNSNames.has_value());
  ASSERT_TRUE(copy.IPAMConfig && copy.IPAMConfig->LinkLocalIPs);
  EXPECT_TRUE(copy.IPAMConfig->LinkLocalIPs->empty());
  copy.Aliases->push_back("x");
  EXPECT_TRUE(src.Aliases->empty());
}

TEST(NetworkJSON, Forms) {
  EXPECT_EQ(*base::json::Marshal(EndpointSettings{}),
            R"({"IPAMConfig":null,"Links":null,"Aliases":null,"MacAddress":"","DriverOpts":null,"GwPriority":0,)"
            R"("NetworkID":"","EndpointID":"","Gateway":"","IPAddress":"","IPPrefixLen":0,"IPv6Gateway":"",)"
            R"("GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"DNSNames":null})");
  EXPECT_EQ(*base::json::Marshal(EndpointIPAMConfig{}), "{}");

  CreateRequest req;
  req.Driver = "bridge";
  req.Name = "n";
  req.IPAM = IPAM{"default", std::nullopt, std::vector<IPAMConfig>{{"10.0.0.0/24", "", "", {{"a", "10.0.0.9"}}}}};
  EXPECT_EQ(*base::json::Marshal(req),
            R"({"Driver":"bridge","Scope":"","IPAM":{"Driver":"default","Options":null,"Config":[{"Subnet":"10.0.0.0/24",)"
            R"("AuxiliaryAddresses":{"a":"10.0.0.9"}}]},"Internal":false,"Attachable":false,"Ingress":false,)"
            R"("ConfigOnly":false,"ConfigFrom":null,"Options":null,"Labels":null,"Name":"n"})");
  req.CheckDuplicate = true;
  EXPECT_NE(base::json::Marshal(req)->find(R"("CheckDuplicate":true)"), std::string::npos);

  Inspect in;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"name":"bridge","Id":"abc","Created":"2024-01-02T03:04:05.123456789Z","IPAM":{"Config":[{"Subnet":"10.88.0.0/16"}]},)"
      R"("Containers":{"c1":{"Name":"web","IPv4Address":"10.88.0.2/16"}},"Unknown":1})",
      in));
  EXPECT_EQ(in.Name, "bridge");
  EXPECT_EQ(in.ID, "abc");
  EXPECT_EQ(base::FormatRFC3339Nano(*in.Created.t), "2024-01-02T03:04:05.123456789Z");
  EXPECT_EQ(in.IPAM.Config->at(0).Subnet, "10.88.0.0/16");
  EXPECT_EQ(in.Containers->at("c1").IPv4Address, "10.88.0.2/16");
  std::string back = *base::json::Marshal(in);
  EXPECT_EQ(back.find("Peers"), std::string::npos);
  EXPECT_NE(back.find(R"("ConfigFrom":{"Network":""})"), std::string::npos);
}

}  // namespace
}  // namespace norvak::engineclient::api::types::network
