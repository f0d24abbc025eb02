// Published ports as a user asks for them on the engine pipe: on the host's own address, on
// loopback with a port the host picks, and over UDP.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "engineclient/client/client.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

namespace container = engineclient::api::types::container;

// An IPv4 address of this machine that is not loopback, or "" when it has none.
std::string ownAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  for (ifaddrs* a = all; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    found = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  }
  ::freeifaddrs(all);
  return found;
}

// The reply to one datagram sent to the port, or "" when none came within two seconds.
std::string udpExchange(const std::string& ip, int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(ProductE2ETest, PublishedPortsOnTheHostsAddressOnAPickedPortAndOverUDP) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());
  // A started container publishing one port of the command, as the engine's compatible API
  // takes it; its id.
  auto run = [&](const std::string& port, const std::string& hostIP, const std::string& hostPort,
                 std::vector<std::string> cmd) -> std::string {
    container::Config config;
    config.Image = kImage;
    config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
    config.ExposedPorts = {engineclient::nat::Port(port)};
    container::HostConfig hostConfig;
    hostConfig.PortBindings = engineclient::nat::PortMap{{engineclient::nat::Port(port), {{hostIP, hostPort}}}};
    auto created = (*client)->ContainerCreate(kBg, &config, &hostConfig, nullptr, nullptr, "");
    EXPECT_TRUE(created.ok()) << created.error().Message();
    if (!created.ok()) return "";
    base::Error started = (*client)->ContainerStart(kBg, created->ID, {});
    EXPECT_FALSE(started) << started.Message();
    return started ? "" : created->ID;
  };
  const std::vector<std::string> web = {"httpd", "-f", "-p", "80", "-h", "/www"};

  // On loopback with no host port: the host picks the port, and the container's answers show it.
  {
    const std::string id = run("80/tcp", "127.0.0.1", "", web);
    ASSERT_FALSE(id.empty());
    // The host publishes the port once the engine has told of the start.
    nlohmann::json inspected, bindings;
    ASSERT_TRUE(await([&] {
      inspected = nlohmann::json::parse(curl("/containers/" + id + "/json").first, nullptr, false);
      bindings = inspected["NetworkSettings"]["Ports"]["80/tcp"];
      return bindings.is_array() && bindings.size() == 1;
    })) << inspected.dump();
    EXPECT_EQ(bindings[0]["HostIp"], "127.0.0.1") << inspected.dump();
    const std::string port = bindings[0].value("HostPort", "");
    ASSERT_GT(atoi(port.c_str()), 0) << inspected.dump();
    std::string got;
    EXPECT_TRUE(await([&] { return (got = curlURL("http://127.0.0.1:" + port + "/").first) == kPage; }))
        << got << output();
  }

  // On an address of the host's own, which the engine in the VM cannot bind.
  if (const std::string own = ownAddress(); !own.empty()) {
    const int port = freePort();
    ASSERT_FALSE(run("80/tcp", own, std::to_string(port), web).empty());
    const std::string url = "http://" + own + ":" + std::to_string(port) + "/";
    std::string got;
    EXPECT_TRUE(await([&] { return (got = curlURL(url).first) == kPage; })) << url << ": " << got << output();
  } else {
    std::cout << "this machine has no address beside loopback: the host-address case is left out\n";
  }

  // UDP, to our echo server in the container.
  {
    const int port = freePort();
    ASSERT_FALSE(run("7/udp", "", std::to_string(port), {"udpecho", "7"}).empty());
    std::string got;
    EXPECT_TRUE(await([&] { return (got = udpExchange("127.0.0.1", port, "over udp\n")) == "over udp\n"; }))
        << got << output();
  }
  podman({"rm", "-f", "-a"});
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
