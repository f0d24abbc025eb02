#include <gtest/gtest.h>

#include <atomic>

#include "base/process.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/peers_test.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::corehost::systemproxy {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// Connections to a port of the test stand for a container's connections to ip:port, handed
// to transparent HTTPS interception as the VM's dialer hands them.
TEST(Transparent, TLSIsRoutedByItsServerNameAndAnythingElseGoesDirect) {
  testing::peer tiny(testing::peer::tinyproxy);
  ASSERT_EQ(tiny.problem(), "");
  auto cert = httpclient::httptest::MakeCert("localhost");
  ASSERT_TRUE(cert.ok());
  auto tls = std::make_shared<httpclient::TLSConfig>();
  tls->Certificates.push_back(*httpclient::X509KeyPair(cert->CertPEM, cert->KeyPEM));
  httpclient::httptest::Options options;
  options.tls = tls;
  auto secure = httpclient::httptest::Server::Start([](const RecordedRequest& r) { return Reply{200, {}, "tls " + r.Target}; },
                                                     options);
  ASSERT_TRUE(secure.ok());
  auto plain = httpclient::httptest::Server::Start([](const RecordedRequest& r) { return Reply{200, {}, "plain " + r.Target}; });
  ASSERT_TRUE(plain.ok());

  auto m = std::make_shared<proxyManager>(proxyManager::Options{[] { return ieproxy::ProxyConf{}; }, nullptr});
  Settings s;
  s.TunnelryCIDR = "192.168.65.0/24";
  s.ProxyHTTPMode = "disabled";
  s.ContainersProxyHTTPMode = "manual";
  s.ContainersOverrideProxyHTTPS = "http://" + tiny.addr();
  ASSERT_FALSE(m->Initialize(s));
  Server server;
  std::mutex routedM;
  std::vector<std::string> routed;
  server.route = [&](client from, std::string_view scheme, std::string_view xHost, std::string_view host, int port) {
    std::lock_guard l(routedM);
    routed.push_back(std::string(scheme) + " " + std::string(host));
    return m->routeRequest(from, scheme, xHost, host, port);
  };

  // Each case's destination: the TLS origin, or the plain one for text.
  auto l = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
  netconn::SocketListener& listener = **l;
  std::atomic<int> destPort{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task accepting("interceptor", [&, ctx = ctx] {
    base::TaskGroup conns(ctx);
    for (;;) {
      auto c = listener.Accept(ctx);
      if (!c.ok()) return;
      std::shared_ptr<Conn> conn(std::move(*c));
      int dport = destPort;
      conns.Go("intercepted", [&server, conn, dport](const base::Context& cctx) {
        server.tunnelTransparentHTTPS(cctx, std::make_unique<::norvak::netconn::PassThroughConn>(conn),
                                      "127.0.0.1", dport).IgnoreError();
      });
    }
  });
  auto curl = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "-k", "--max-time", "30", "--noproxy", "*"});
    base::Command c("curl", args);
    auto [out, err] = c.CombinedOutput();
    return out;
  };
  auto securePort = std::stoi((*secure)->Addr().substr((*secure)->Addr().rfind(':') + 1));
  auto plainPort = std::stoi((*plain)->Addr().substr((*plain)->Addr().rfind(':') + 1));

  destPort = securePort;
  EXPECT_EQ(curl({"https://localhost:" + port + "/named"}), "tls /named");
  EXPECT_EQ(curl({"https://127.0.0.1:" + port + "/unnamed"}), "tls /unnamed");
  destPort = plainPort;
  EXPECT_EQ(curl({"http://127.0.0.1:" + port + "/text"}), "plain /text");
  cancel();
  listener.Close().IgnoreError();
  accepting.Join();
  std::lock_guard lk(routedM);
  // Routed by the hello's name, by the IP without one; plain text is never routed.
  EXPECT_EQ(routed, (std::vector<std::string>{"https localhost", "https 127.0.0.1"}));
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
