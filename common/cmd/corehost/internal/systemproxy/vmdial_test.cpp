#include "common/cmd/corehost/internal/systemproxy/vmdial.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::corehost::systemproxy {
namespace {

using usernet::testing::RunIn;

// The VM of a network lab reaches the proxy at its internal address, through the virtual
// network's outbound TCP.
TEST(VMDial, TheVMReachesTheProxyAtItsInternalAddress) {
  if (!usernet::testing::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
  auto m = std::make_shared<proxyManager>(proxyManager::Options{[] { return ieproxy::ProxyConf{}; }, nullptr});
  Settings s;
  s.TunnelryCIDR = "192.168.65.0/24";
  s.ProxyHTTPMode = "disabled";
  s.ContainersOverrideProxyTransparentPorts = "80,443";
  ASSERT_FALSE(m->Initialize(s));
  Server server;
  std::atomic<int> fromContainers{0};
  server.route = [m, &fromContainers](client from, std::string_view scheme, std::string_view xHost,
                                      std::string_view host, int port) {
    if (from == clientContainer) ++fromContainers;
    return m->routeRequest(from, scheme, xHost, host, port);
  };
  auto dialer = std::make_shared<vmDialer>(m, server);
  usernet::Network::Options options{std::chrono::seconds(2)};
  options.interceptTCP = [dialer](const usernet::IPAddr& ip, uint16_t port) {
    return dialer->intercepts(ip.String(), port);
  };
  options.dialTCP = [dialer](const base::Context& ctx, const usernet::IPAddr& ip, uint16_t port) {
    return dialer->DialTCP(ctx, ip.String(), port);
  };
  auto network = usernet::Network::New([] { return usernet::settings{"", "192.168.65.0/24", false}; },
                                       std::move(options));
  auto lab = std::make_unique<usernet::testing::Lab>(*network);
  ASSERT_TRUE(lab->ok());
  bool ok = false;
  std::string lease = lab->DHCP(&ok);
  ASSERT_TRUE(ok) << lease;

  auto origin = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    reply.Body = "origin " + r.Target;
    return reply;
  });
  ASSERT_TRUE(origin.ok());
  std::string port = (*origin)->Addr().substr((*origin)->Addr().rfind(':') + 1);
  std::string out = RunIn(lab->vm, {"curl", "-sS", "--max-time", "20", "-x", "http://192.168.65.128:3128",
                                    "http://host.norvak.internal:" + port + "/through"},
                          &ok);
  EXPECT_EQ(out, "origin /through");
  EXPECT_EQ(fromContainers, 1);
  out = RunIn(lab->vm, {"curl", "-sS", "-i", "--max-time", "20", "-H", "Host: http.proxy.norvak.internal:3128",
                        "http://192.168.65.128:3128/"},
              &ok);
  EXPECT_NE(out.find("HTTP/1.0 200 OK"), std::string::npos) << out;
  // The host's address on a port that is not intercepted is the host's loopback.
  out = RunIn(lab->vm, {"curl", "-sS", "--max-time", "20", "http://192.168.65.254:" + port + "/plain"}, &ok);
  EXPECT_EQ(out, "origin /plain");
  EXPECT_EQ(fromContainers, 1);
  auto refused = dialer->DialTCP(base::Context::Background(), "192.168.65.129", 80);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "inference engines not supported on this platform");
  lab.reset();
  network.reset();
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
