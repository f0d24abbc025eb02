/*
 * Checks how a container's port labels and VM bindings become host forwards, which host addresses
 * a starting container claims, and how a swarm service's ports are carried to its node. Container
 * cases are written as JSON and decoded into an inspection record, which then goes through the
 * function under test. Results are compared as text, String() followed by a blank and the forward
 * mode. Where the order of the results is not under test, they are sorted first.
 */
#include "common/pkg/ports/forwards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"

namespace norvak::ports {
namespace {

using engineclient::api::types::container::InspectResponse;

// The arguments are spliced into the text as they are, so each must be a complete JSON object,
// "{}" for none. vm_ports holds the bindings the engine made in the VM, requested those the client
// asked for. A decoding failure is reported but does not stop the test.
InspectResponse Inspect(const std::string& labels, const std::string& vm_ports, const std::string& requested = "{}") {
  std::string text = R"({"Id":"c1","Config":{"Labels":)" + labels + R"(},"NetworkSettings":{"Ports":)" + vm_ports +
                     R"(},"HostConfig":{"PortBindings":)" + requested + "}}";
  InspectResponse c;
  auto err = base::json::Unmarshal(text, c);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return c;
}

// A forward with no mode leaves a trailing blank, which is why some expected texts end in one.
// Sorting frees the comparison from the order in which ports and families are walked.
std::vector<std::string> Texts(const std::vector<PortForward>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.String() + " " + f.ForwardMode);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PortForwardOfContainer, BothSchemes) {
  struct Case {
    std::string name;
    std::string labels, vm_ports;
    std::optional<std::string> v4, v6;
    std::vector<std::string> want;
  };
  // These fragments carry no braces, so a case can join them with a comma into one labels object.
  const std::string v2 = R"("com.norvak.desktop.ports.scheme":"v2")";
  const std::string p80 = R"("com.norvak.desktop.ports/80/tcp")";
  // In the first scheme the range 8000-8002 unfolds into three forwards that share VM port 49153.
  // In the second, ":8080" opens one listener per family, and the IPv6 one falls back to the IPv4
  // container address when the container has no IPv6 address. An empty label port takes the port
  // the engine picked, as 32768 or 55000 here.
  std::vector<Case> cases = {
      {"nothing", "{}", "{}", std::nullopt, std::nullopt, {}},
      {"first scheme, no label", "{}", R"({"80/tcp":[{"HostIp":"","HostPort":"49153"}]})", std::nullopt,
       std::nullopt, {"TCP :49153 -> 192.168.1.5:49153 Dual-stack"}},
      {"first scheme, IPv6 binding skipped", "{}", R"({"80/tcp":[{"HostIp":"::","HostPort":"49153"}]})",
       std::nullopt, std::nullopt, {}},
      {"first scheme, label range", "{" + p80 + R"(:"127.0.0.1:8000-8002"})",
       R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"49153"}]})", std::nullopt, std::nullopt,
       {"TCP 127.0.0.1:8000 -> 127.0.0.1:49153 ", "TCP 127.0.0.1:8001 -> 127.0.0.1:49153 ",
        "TCP 127.0.0.1:8002 -> 127.0.0.1:49153 "}},
      {"capital V2 is the first scheme", R"({"com.norvak.desktop.ports.scheme":"V2"})",
       R"({"53/udp":[{"HostIp":"0.0.0.0","HostPort":"53"}]})", std::nullopt, std::nullopt,
       {"UDP 0.0.0.0:53 -> 192.168.1.5:53 Dual-stack"}},
      {"second scheme, both families", "{" + v2 + "," + p80 + R"(:":8080"})",
       R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}]})", "172.17.0.2",
       std::nullopt, {"TCP 0.0.0.0:8080 -> 172.17.0.2:80 IPv4-only", "TCP [::]:8080 -> 172.17.0.2:80 IPv6-only"}},
      {"second scheme, engine's port", "{" + v2 + "," + p80 + R"(:"127.0.0.1:"})",
       R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"32768"}]})", "172.17.0.2", std::nullopt,
       {"TCP 127.0.0.1:32768 -> 172.17.0.2:80 IPv4-only"}},
      {"second scheme, host address only", "{" + v2 + "," + p80 + R"(:"192.168.1.10:8080"})", "{}", "172.17.0.2",
       std::nullopt, {"TCP 192.168.1.10:8080 -> 172.17.0.2:80 IPv4-only"}},
      {"second scheme, each VM port once", "{" + v2 + "," + p80 + R"(:":8080,:8081"})",
       R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"},)"
       R"({"HostIp":"0.0.0.0","HostPort":"8081"},{"HostIp":"::","HostPort":"8081"}]})",
       "172.17.0.2", "fd00::2",
       {"TCP 0.0.0.0:8080 -> 172.17.0.2:80 IPv4-only", "TCP 0.0.0.0:8081 -> 172.17.0.2:80 IPv4-only",
        "TCP [::]:8080 -> [fd00::2]:80 IPv6-only", "TCP [::]:8081 -> [fd00::2]:80 IPv6-only"}},
      {"second scheme, any port", "{" + v2 + "," + p80 + R"(:":"})",
       R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"55000"}]})", "172.17.0.2", std::nullopt,
       {"TCP 0.0.0.0:55000 -> 172.17.0.2:80 IPv4-only", "TCP [::]:55000 -> 172.17.0.2:80 IPv6-only"}},
      {"second scheme, no container address", "{" + v2 + "," + p80 + R"(:":8080"})", "{}", std::nullopt,
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = PortForwardOfContainer(Inspect(c.labels, c.vm_ports), c.v4, c.v6, "192.168.1.5");
    // A failed assertion ends the whole test, since reading *got without a value would be wrong.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Texts(*got), want) << c.name;
  }
}

TEST(PortForwardOfContainer, Refusals) {
  // The scheme label is absent here, so this shows that the port label is parsed in the first
  // scheme too. "8080" has no colon and is therefore no binding.
  auto bad = PortForwardOfContainer(Inspect(R"({"com.norvak.desktop.ports/80/tcp":"8080"})", "{}"), {}, {}, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "label \"8080\" has invalid format, should be [<ip>]:[port]");
  // The service label alone is enough for the refusal; callers can tell it from other errors by
  // comparing with ErrSwarmServiceTask.
  auto swarm = PortForwardOfContainer(Inspect(R"({"com.norvak.swarm.service.id":"s"})", "{}"), {}, {}, "");
  ASSERT_FALSE(swarm.ok());
  EXPECT_EQ(swarm.error(), ErrSwarmServiceTask);
  EXPECT_FALSE(LocalAddressesOfStartingContainer(Inspect(R"({"com.norvak.desktop.ports/80/tcp":"8080"})", "{}")).ok());
}

TEST(LocalAddressesOfStartingContainer, BothSchemes) {
  auto texts = [](const std::vector<Address>& as) {
    std::vector<std::string> out;
    for (const auto& a : as) out.push_back(a.String() + " " + a.ForwardMode);
    return out;
  };
  // No VM ports and no requested bindings are given, so both addresses come from the label alone:
  // ":8080" claims port 8080 on both wildcard addresses.
  auto v2 = LocalAddressesOfStartingContainer(
      Inspect(R"({"com.norvak.desktop.ports.scheme":"v2","com.norvak.desktop.ports/80/tcp":":8080"})", "{}"));
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(texts(*v2), (std::vector<std::string>{"TCP 0.0.0.0:8080 IPv4-only", "TCP [::]:8080 IPv6-only"}));
  auto v1 = LocalAddressesOfStartingContainer(
      Inspect("{}", "{}", R"({"80/tcp":[{"HostIp":"","HostPort":"8080"}],"53/udp":[{"HostIp":"::1","HostPort":"53"}]})"));
  ASSERT_TRUE(v1.ok());
  auto got = texts(*v1);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"TCP 0.0.0.0:8080 Dual-stack", "UDP [::1]:53 Dual-stack"}));
}

// A swarm service's published ports open on every host address, each to the same port of
// the node; a service without an endpoint specification publishes nothing.
TEST(PortForwardOfService, PortsOfTheEndpointSpecification) {
  engineclient::api::types::swarm::Node node;
  node.Status.Addr = "192.168.65.3";
  engineclient::api::types::swarm::Service svc;
  // EndpointSpec is still unset at this point, so the service publishes nothing.
  EXPECT_TRUE(PortForwardOfService(svc, node).empty());
  // The target ports differ from the published ones to show that only the published port counts:
  // 8080 leads to 8080 on the node, not to 80. PortForward knows only TCP or not, so the sctp port
  // reads as UDP.
  svc.Spec.EndpointSpec = engineclient::api::types::swarm::EndpointSpec{
      .Ports = {{.Protocol = "tcp", .TargetPort = 80, .PublishedPort = 8080},
                {.Protocol = "udp", .TargetPort = 53, .PublishedPort = 5353},
                {.Protocol = "sctp", .TargetPort = 9, .PublishedPort = 9999}}};
  std::vector<std::string> got;
  for (const auto& f : PortForwardOfService(svc, node)) got.push_back(f.String() + " " + f.ForwardMode);
  // Not sorted: the forwards must keep the order of the specification's ports.
  EXPECT_EQ(got, (std::vector<std::string>{"TCP 0.0.0.0:8080 -> 192.168.65.3:8080 ", "UDP 0.0.0.0:5353 -> 192.168.65.3:5353 ",
                                           "UDP 0.0.0.0:9999 -> 192.168.65.3:9999 "}));
}

}  // namespace
}  // namespace norvak::ports
