/*
 * Runs both proxy route groups on one pipe server and calls them with curl, as a single long
 * scenario. It reads the web site's upstream proxy under changing settings, then starts the
 * localhost proxy, fetches from a test origin through it, stops it and starts it again, and last
 * sets and clears the lock. A background task serves the localhost proxy throughout, so its
 * context must be cancelled and the task joined before the test returns.
 */
#include "common/cmd/corehost/internal/handlers/httpproxy/httpproxy.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "common/cmd/corehost/internal/proxycontrolstate/proxycontrolstate.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::httpproxy {
namespace {

class ProxyRoutes : public ipc::testing::IPCTest {
 protected:
  // curl on the backend pipe: the body and the status.
  std::pair<std::string, std::string> call(const std::string& method, const std::string& path,
                                           const std::string& body = "") {
    // The -w option makes curl print a space and the status after the body. The request body goes
    // to the shell in single quotes, so it must not contain one.
    std::string out = ipc::testing::RunCommand("curl -sS -w ' %{http_code}' -X " + method + " --unix-socket " +
                                               SocketPath("proxy-routes") + (body.empty() ? "" : " -H 'Content-Type: application/json' -d '" + body + "'") +
                                               " http://ipc" + path);
    // Searched from the right because the body may contain spaces itself: "origin x 200" splits
    // into "origin x" and "200".
    auto space = out.rfind(' ');
    return {out.substr(0, space), out.substr(space + 1)};
  }
};

TEST_F(ProxyRoutes, UpstreamOfTheWebSiteLocalhostProxyAndLock) {
  paths::Init(paths::ModeHost);
  auto manager = std::make_shared<systemproxy::proxyManager>(
      systemproxy::proxyManager::Options{[] { return systemproxy::ieproxy::ProxyConf{}; }, nullptr});
  systemproxy::Settings s;
  s.TunnelryCIDR = "192.168.65.0/24";
  s.ProxyHTTPMode = "disabled";
  ASSERT_FALSE(manager->Initialize(s));
  systemproxy::Server proxy;
  // The lambda holds its own shared pointer, so the manager lives as long as the proxy can route
  // to it.
  proxy.route = [manager](systemproxy::client from, std::string_view scheme, std::string_view xHost,
                          std::string_view host, int port) {
    return manager->routeRequest(from, scheme, xHost, host, port);
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // ServeLocalhost has to run beside the test, which goes on to call the routes; the lambda takes
  // its own copy of ctx.
  base::Task serving("localhost proxy", [&, ctx = ctx] { manager->ServeLocalhost(ctx, proxy).IgnoreError(); });

  Handler handler(manager);
  ProxyHandler lock;
  ipc::Server* server = MakeServer("BackendAPI", "BackendCMD");
  server->DenyAllOnRoutesWithoutMiddleware();
  server->RegisterHandlers({&handler, &lock});
  ServePipe(*server, "proxy-routes");

  auto none = call("GET", "/http-proxy/norvak-url");
  EXPECT_EQ(none.first, "\"\"\n");
  EXPECT_EQ(none.second, "200");
  s.ProxyHTTPMode = "manual";
  s.OverrideProxyHTTPS = "http://corp-proxy:3128";
  ASSERT_FALSE(manager->SetSettings(s));
  // The reply is a JSON string, so the expected text includes the quotes and the closing newline.
  EXPECT_EQ(call("GET", "/http-proxy/norvak-url").first, "\"http://corp-proxy:3128\"\n");
  s.ProxyHTTPMode = "disabled";
  ASSERT_FALSE(manager->SetSettings(s));

  auto first = call("POST", "/http-proxy/localhost");
  // Starting while the proxy already runs must give the same answer as before, with the same URL.
  auto second = call("POST", "/http-proxy/localhost");
  ASSERT_EQ(first.second, "200") << first.first;
  EXPECT_EQ(first, second);
  // Parsed to take off the JSON quotes, as the URL goes on to curl's command line.
  std::string url = base::json::Any::parse(first.first).get<std::string>();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // Echoes the request target, so the text that comes back shows which path reached the origin.
  auto origin = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    reply.Body = "origin " + r.Target;
    return reply;
  });
  ASSERT_TRUE(origin.ok());
  // The --noproxy option overrides a no_proxy setting from the environment, which could otherwise
  // let curl reach the loopback origin without the proxy.
  std::string through = ipc::testing::RunCommand("curl -sS --noproxy '' -x " + url + " " + (*origin)->URL() + "/via");
  EXPECT_EQ(through, "origin /via");
  EXPECT_EQ(call("DELETE", "/http-proxy/localhost").second, "200");
  // Stopping a proxy that is already stopped also succeeds.
  EXPECT_EQ(call("DELETE", "/http-proxy/localhost").second, "200");
  // curl reports a failed connection on standard error, so that stream is merged into the captured
  // output.
  std::string refused = ipc::testing::RunCommand("curl -sS --noproxy '' -x " + url + " " + (*origin)->URL() + " 2>&1");
  EXPECT_NE(refused.find("Failed to connect"), std::string::npos) << refused;
  auto again = call("POST", "/http-proxy/localhost");
  ASSERT_EQ(again.second, "200");
  // Read afresh, since the restarted proxy need not have the URL of the first one.
  std::string url2 = base::json::Any::parse(again.first).get<std::string>();
  EXPECT_EQ(ipc::testing::RunCommand("curl -sS --noproxy '' -x " + url2 + " " + (*origin)->URL() + "/again"),
            "origin /again");

  EXPECT_EQ(call("POST", "/proxy/lock", R"({"timeout":0})").second, "200");
  EXPECT_EQ(call("POST", "/proxy/lock", R"({"timeout":10000000001})").second, "200");
  EXPECT_EQ(call("POST", "/proxy/lock", "{").second, "400");
  EXPECT_EQ(call("POST", "/proxy/unlock").second, "200");
  // The lock state lives outside the fixture, so it is reset here to keep it from reaching other
  // tests.
  proxycontrolstate::Reset();
  // Cancelling comes before Join, because the task is serving until its context ends and Join
  // would otherwise keep waiting.
  cancel();
  serving.Join();
}

}  // namespace
}  // namespace norvak::corehost::handlers::httpproxy
