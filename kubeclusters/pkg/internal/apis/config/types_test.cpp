/*
 * Pins down the defaults, the validation messages and the two yes-or-no questions of the cluster
 * configuration. Each Cluster comes from defaulted(), which applies a case's edit first and the
 * defaults afterwards, so a case names only the fields that matter to it. Expected strings are
 * whole messages, so wording, order and the brackets around several problems are all fixed here.
 * Node checks that need full control of the fields call Validate on a Node directly, without
 * defaults.
 */
#include "kubeclusters/pkg/internal/apis/config/types.h"

#include <gtest/gtest.h>

#include <functional>

namespace norvak::kubeclusters::pkg::internal::apis::config {
namespace {

// The edit has to run before SetDefaultsCluster: the subnets depend on the family it chooses, and
// nodes it adds still get their image. An empty function leaves the Cluster as constructed.
Cluster defaulted(std::function<void(Cluster&)> edit = {}) {
  Cluster c;
  if (edit) edit(c);
  SetDefaultsCluster(c);
  return c;
}

TEST(Defaults, FamiliesGiveTheirAddressesAndSubnetsAndGivenValuesStay) {
  Cluster c = defaulted();
  EXPECT_EQ(c.Name, "kubox");
  ASSERT_EQ(c.Nodes.size(), 1u);
  EXPECT_EQ(c.Nodes[0].Role, "control-plane");
  EXPECT_EQ(c.Nodes[0].Image, v1alpha4::DefaultImage);
  EXPECT_EQ(c.Networking.APIServerAddress, "127.0.0.1");
  EXPECT_EQ(c.Networking.PodSubnet, "10.244.0.0/16");
  EXPECT_EQ(c.Networking.ServiceSubnet, "10.96.0.0/16");
  EXPECT_EQ(c.Networking.KubeProxyMode, "iptables");
  EXPECT_EQ(c.Networking.APIServerPort, 0);
  Cluster v6 = defaulted([](Cluster& c) { c.Networking.IPFamily = "ipv6"; });
  EXPECT_EQ(v6.Networking.APIServerAddress, "::1");
  EXPECT_EQ(v6.Networking.PodSubnet, "fd00:10:244::/56");
  EXPECT_EQ(v6.Networking.ServiceSubnet, "fd00:10:96::/112");
  Cluster dual = defaulted([](Cluster& c) {
    c.Networking.IPFamily = "dual";
    // A given subnet is kept as it stands: no IPv6 half is added to it, while the unset pod subnet
    // gets one range of each family.
    c.Networking.ServiceSubnet = "10.0.0.0/16";
    c.Networking.DNSSearch = std::vector<std::string>{};
    c.Nodes.push_back(Node{.Role = "worker"});
  });
  EXPECT_EQ(dual.Networking.APIServerAddress, "127.0.0.1");
  EXPECT_EQ(dual.Networking.PodSubnet, "10.244.0.0/16,fd00:10:244::/56");
  EXPECT_EQ(dual.Networking.ServiceSubnet, "10.0.0.0/16");
  EXPECT_EQ(dual.Nodes[0].Role, "worker");
  EXPECT_EQ(dual.Nodes[0].Image, v1alpha4::DefaultImage);
  // An empty search list that was given differs from none given, so the optional must stay engaged
  // through the defaults and through a copy.
  ASSERT_TRUE(dual.Networking.DNSSearch.has_value());
  Cluster copy = dual;
  EXPECT_TRUE(copy.Networking.DNSSearch && copy.Networking.DNSSearch->empty());
}

// An Error without problems has the message "<nil>", which an empty want stands for. One problem
// is reported bare, several are joined by commas inside brackets.
TEST(Validate, CollectsEveryProblemInOrder) {
  struct Case {
    std::string name;
    std::function<void(Cluster&)> edit;
    std::string want;  // empty: valid
  } cases[] = {
      {"defaults", {}, ""},
      {"name", [](Cluster& c) { c.Name = "My_cluster"; },
       "'My_cluster' is not a valid cluster name, cluster names must match `^[a-z0-9.-]+$`"},
      {"good name", [](Cluster& c) { c.Name = "a.b-1"; }, ""},
      {"port -1", [](Cluster& c) { c.Networking.APIServerPort = -1; }, ""},
      {"port 65535", [](Cluster& c) { c.Networking.APIServerPort = 65535; }, ""},
      {"port 65536", [](Cluster& c) { c.Networking.APIServerPort = 65536; }, "invalid apiServerPort: invalid port number: 65536"},
      {"port -2", [](Cluster& c) { c.Networking.APIServerPort = -2; }, "invalid apiServerPort: invalid port number: -2"},
      {"ipv5 workers",
       [](Cluster& c) {
         // Two problems at once show the joined form; the unknown family adds no complaint about
         // the subnets.
         c.Networking.IPFamily = "ipv5";
         c.Nodes = {Node{.Role = "worker"}};
       },
       "[invalid ipFamily: ipv5, must have at least one control-plane node]"},
      {"dual one cidr",
       [](Cluster& c) {
         c.Networking.IPFamily = "dual";
         c.Networking.PodSubnet = "10.244.0.0/16";
         c.Networking.ServiceSubnet = "10.96.0.0/16";
       },
       ""},
      {"dual two v4",
       [](Cluster& c) {
         // Dual-stack takes one CIDR or one of each family, so two IPv4 ranges fail. The single
         // service range is valid and adds no second message.
         c.Networking.IPFamily = "dual";
         c.Networking.PodSubnet = "10.244.0.0/16,10.245.0.0/16";
         c.Networking.ServiceSubnet = "10.96.0.0/16";
       },
       "invalid pod subnet expected one (IPv4 or IPv6) CIDR or two CIDRs from each family for dual-stack networking"},
      {"v4 with v6", [](Cluster& c) { c.Networking.PodSubnet = "fd00::/64"; },
       "invalid pod subnet expected IPv4 CIDR for IPv4 family"},
      {"v6 with v4",
       [](Cluster& c) {
         // The pod subnet is unset and gets its IPv6 default, which leaves the service subnet as
         // the only mismatch.
         c.Networking.IPFamily = "ipv6";
         c.Networking.ServiceSubnet = "10.96.0.0/16";
       },
       "invalid service subnet expected IPv6 CIDR for IPv6 family"},
      {"two single stack", [](Cluster& c) { c.Networking.PodSubnet = "10.1.0.0/16,10.2.0.0/16"; },
       "invalid pod subnet only one CIDR allowed for single-stack networking"},
      {"bad cidr", [](Cluster& c) { c.Networking.PodSubnet = "10.1.0.0"; },
       "invalid pod subnet failed to parse cidr value:\"10.1.0.0\" with error: invalid CIDR address: 10.1.0.0"},
      {"proxy mode", [](Cluster& c) { c.Networking.KubeProxyMode = "userspace"; }, "invalid kubeProxyMode: userspace"},
      {"two workers", [](Cluster& c) { c.Nodes = {Node{.Role = "worker"}, Node{.Role = "worker"}}; },
       "must have at least one control-plane node"},
      {"role case", [](Cluster& c) { c.Nodes = {Node{.Role = "control-plane"}, Node{.Role = "Worker"}}; },
       "invalid configuration for node 1: \"Worker\" is not a valid node role"},
  };
  for (const auto& c : cases) {
    Cluster cl = defaulted(c.edit);
    EXPECT_EQ(Validate(cl).Message(), c.want.empty() ? "<nil>" : c.want) << c.name;
  }
  // SetDefaultsCluster would fill in the image, so the missing field shows only on a Node
  // validated by itself.
  Node noImage{.Role = "worker"};
  EXPECT_EQ(Validate(noImage).Message(), "image is a required field");
}

TEST(Validate, DuplicatePortMappings) {
  auto pm = [](int32_t port, std::string addr, std::string proto) {
    return PortMapping{.ContainerPort = 80, .HostPort = port, .ListenAddress = addr, .Protocol = proto};
  };
  // The text ends with the later mapping of the clashing pair, as address:port/protocol; an empty
  // address prints as <nil>.
  const std::string dup = "invalid portMapping: port mapping with same listen address, port and protocol already configured: ";
  struct Case {
    std::vector<PortMapping> mappings;
    std::string want;
  } cases[] = {
      {{pm(80, "127.0.0.1", "TCP"), pm(80, "0.0.0.0", "TCP")}, dup + "0.0.0.0:80/TCP"},
      {{pm(80, "127.0.0.1", "TCP"), pm(80, "127.0.0.1", "UDP")}, ""},
      {{pm(80, "0.0.0.0", "TCP"), pm(80, "::", "TCP")}, dup + ":::80/TCP"},
      {{pm(0, "", "TCP"), pm(0, "", "TCP")}, ""},
      {{pm(80, "", ""), pm(80, "", "")}, dup + "<nil>:80/"},
      {{pm(70000, "", "TCP")}, "invalid hostPort: invalid port number: 70000"},
  };
  for (const auto& c : cases) {
    Node n{.Role = "worker", .Image = "i", .ExtraPortMappings = c.mappings};
    EXPECT_EQ(Validate(n).Message(), c.want.empty() ? "<nil>" : c.want);
  }
}

TEST(Questions, IPv6AndTheImplicitLoadBalancer) {
  // Three nodes but one control plane: workers do not count towards the load balancer.
  Cluster c = defaulted([](Cluster& c) { c.Nodes = {Node{.Role = "control-plane"}, Node{.Role = "worker"}, Node{.Role = "worker"}}; });
  EXPECT_FALSE(ClusterHasImplicitLoadBalancer(c));
  c.Nodes.push_back(Node{.Role = "control-plane"});
  EXPECT_TRUE(ClusterHasImplicitLoadBalancer(c));
  EXPECT_FALSE(ClusterHasIPv6(c));
  c.Networking.IPFamily = "dual";
  EXPECT_TRUE(ClusterHasIPv6(c));
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::internal::apis::config
