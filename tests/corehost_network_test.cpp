// The network a running corehost gives the host and the VM: the VM's Ethernet pipe, the HTTP
// proxy and its PAC script, the proxy control stream and the registry access policy.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/systemproxy/peers_test.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/pipe.h"
#include "tests/corehost_test.h"
#include "tests/free_port.h"

namespace norvak {
namespace {

// The loopback proxy that corehost's backend API starts, by its URL; empty when it failed.
std::string startLoopbackProxy() {
  auto socket = platform::PipeSocketPath(kBackendPipe);
  if (!socket.ok()) return "";
  base::Command startProxy("curl", {"-sS", "-m", "120", "-X", "POST", "--unix-socket", *socket, "http://ipc/http-proxy/localhost"});
  auto [url, err] = startProxy.Output();
  if (err || !base::HasPrefix(url, "\"http://127.0.0.1:")) {
    ADD_FAILURE() << "starting the loopback proxy: " << url;
    return "";
  }
  return url.substr(1, url.find('"', 1) - 1);
}

// What a server on the loopback port answers to `request` until it closes.
std::string rawExchange(const std::string& port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A VM of the test's own on corehost's Ethernet pipe, with its address leased; null (the test
// skips the VM's part) where no namespace lab can run.
std::unique_ptr<corehost::usernet::testing::Lab> leasedVM() {
  namespace lab = corehost::usernet::testing;
  if (!lab::LabAvailable() || !base::LookPath("udhcpc").ok()) return nullptr;
  auto c = platform::DialPipe(base::Context::Background(), R"(\\.\pipe\norvakEthernetTunnelry)");
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  auto vm = std::make_unique<lab::Lab>(std::shared_ptr<netconn::FdConn>(std::move(*c)),
                                       "quarlen");
  bool ok = vm->ok();
  std::string lease = ok ? vm->DHCP(&ok) : "no lab";
  if (!ok) {
    ADD_FAILURE() << lease;
    return nullptr;
  }
  return vm;
}

// The VM's Ethernet link on corehost's pipe: a namespace whose tap device is carried over it leases
// its address from corehost's virtual network and reaches a server on the host's loopback.
TEST_F(CorehostTest, TheVMsEthernetPipeLeasesAnAddressAndReachesTheHostsLoopback) {
  namespace lab = corehost::usernet::testing;
  if (!lab::LabAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
  for (const char* tool : {"udhcpc", "curl", "ip"}) {
    if (!base::LookPath(tool).ok()) GTEST_SKIP() << "needs " << tool;
  }
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  awaitEngineStarting();
  constexpr const char* kEthernetPipe = R"(\\.\pipe\norvakEthernetTunnelry)";
  auto c = platform::DialPipe(base::Context::Background(), kEthernetPipe);
  ASSERT_TRUE(c.ok()) << c.error().Message() << "\n" << out;
  auto vm = std::make_unique<lab::Lab>(std::shared_ptr<netconn::FdConn>(std::move(*c)),
                                       "quarlen");
  ASSERT_TRUE(vm->ok());
  bool ok = false;
  std::string lease = vm->DHCP(&ok);
  ASSERT_TRUE(ok) << lease << "\n" << out;
  EXPECT_NE(lease.find("lease 192.168.65.3/24 router 192.168.65.1"), std::string::npos) << lease;
  {
    lab::WebServer web("", "127.0.0.1", "the host");
    std::string got = lab::RunIn(
        vm->vm, {"curl", "-sS", "--max-time", "20", "http://192.168.65.254:" + std::to_string(web.port) + "/"}, &ok);
    EXPECT_TRUE(ok) << got;
    EXPECT_EQ(got, "hello from the host\n");
  }

  // Stopping corehost ends the link and takes the pipe away.
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
  EXPECT_TRUE(await([&] { return vm->LinkEnded(); }));
  vm.reset();
  auto socket = platform::PipeSocketPath(kEthernetPipe);
  ASSERT_TRUE(socket.ok());
  EXPECT_NE(::access(socket->c_str(), F_OK), 0) << *socket;
}

// The HTTP proxy as the product runs it: the backend API tells which proxy the web site
// takes and starts the loopback proxy, which curl goes through; the VM reaches the proxy at
// its internal address over its Ethernet pipe.
TEST_F(CorehostTest, TheHTTPProxyServesTheHostAndTheVM) {
  namespace lab = corehost::usernet::testing;
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  lab::WebServer web("", "127.0.0.1", "the host");
  auto [none, noneErr] = curl(kBackendPipe, "/http-proxy/norvak-url");
  EXPECT_FALSE(noneErr) << none;
  EXPECT_EQ(none, "\"\"\n\n200") << out;
  const std::string url = startLoopbackProxy();
  ASSERT_NE(url, "") << out;
  base::Command through("curl", {"-sS", "--max-time", "20", "--noproxy", "", "-x", url,
                                 "http://127.0.0.1:" + std::to_string(web.port) + "/"});
  auto [got, err] = through.Output();
  EXPECT_FALSE(err) << got;
  EXPECT_EQ(got, "hello from the host\n") << out;
  // A tunnel to a target nothing answers: the refusal says why the proxy went direct, naming the
  // system's settings, which hold no proxy here.
  auto [closed, closedPort] = e2e::bindAnyPort();
  const std::string target = "127.0.0.1:" + std::to_string(closedPort);
  std::string tunnel = rawExchange(url.substr(url.rfind(':') + 1),
                                   "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_TRUE(base::HasPrefix(tunnel, "HTTP/1.0 403 ")) << tunnel;
  EXPECT_TRUE(base::Contains(tunnel, "host via direct connection because system has no HTTPS proxy")) << tunnel;
  ::close(closed);

  awaitEngineStarting();
  if (auto vm = leasedVM()) {
    bool ok = false;
    std::string viaProxy = lab::RunIn(vm->vm, {"curl", "-sS", "--max-time", "20", "-x", "http://192.168.65.128:3128",
                                               "http://host.norvak.internal:" + std::to_string(web.port) + "/"},
                                      &ok);
    EXPECT_EQ(viaProxy, "hello from the host\n") << out;
    // The registry pull proxy on the gateway answers the registry API's version check itself
    // and refuses what is not the system's own.
    for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
             {"/v2/", "200"}, {"/v2/someone/else/manifests/latest", "404"}}) {
      std::string code = lab::RunIn(vm->vm, {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                             "http://192.168.65.1:5555" + path},
                                    &ok);
      EXPECT_EQ(code, want) << path << "\n" << out;
    }
  }
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// An HTTPS upstream proxy in the settings, trusted through the user's "Root" store: the host's
// requests through the loopback proxy and the VM's through the proxy address reach the origin
// over it, plain GETs and CONNECT tunnels alike.
TEST_F(CorehostTest, AnHTTPSUpstreamProxyCarriesTheHostsAndTheVMsRequests) {
  namespace lab = corehost::usernet::testing;
  namespace peers = corehost::systemproxy::testing;
  peers::peer tiny(peers::peer::tinyproxy);
  ASSERT_EQ(tiny.problem(), "");
  peers::tlsFront front(tiny.addr());
  ASSERT_EQ(front.problem(), "");
  trustAuthority(front.caPEM(), "proxy");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "ProxyHTTPMode": "manual", "OverrideProxyHTTP": ")"
      << front.url() << R"(", "OverrideProxyHTTPS": ")" << front.url() << R"("})";
  // An origin that reads whole requests: tinyproxy writes a request's head in pieces.
  auto origin = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest&) {
    return httpclient::httptest::Reply{200, {}, "hello from the origin\n"};
  });
  ASSERT_TRUE(origin.ok());
  // The upstream proxy runs on the host, so the VM names the origin by the host's address too.
  const std::string originURL = (*origin)->URL() + "/";
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  const std::string url = startLoopbackProxy();
  ASSERT_NE(url, "") << out;
  // tinyproxy names itself on the answers it forwards: the GET went through it.
  base::Command get("curl", {"-sS", "-i", "--max-time", "20", "--noproxy", "", "-x", url, originURL});
  auto [got, getErr] = get.Output();
  EXPECT_FALSE(getErr) << got;
  EXPECT_TRUE(base::Contains(got, "tinyproxy") && base::Contains(got, "hello from the origin")) << got << "\n" << log();
  base::Command tunnel("curl", {"-sS", "--max-time", "20", "--noproxy", "", "-p", "-x", url, originURL});
  auto [tunnelled, tunnelErr] = tunnel.Output();
  EXPECT_FALSE(tunnelErr) << tunnelled;
  EXPECT_EQ(tunnelled, "hello from the origin\n") << log();

  awaitEngineStarting();
  if (auto vm = leasedVM()) {
    bool ok = false;
    for (bool connect : {false, true}) {
      std::vector<std::string> args = {"curl", "-sS", "-i", "--max-time", "20", "-x", "http://192.168.65.128:3128"};
      if (connect) args.push_back("-p");
      args.push_back(originURL);
      std::string viaProxy = lab::RunIn(vm->vm, args, &ok);
      EXPECT_TRUE(base::Contains(viaProxy, "hello from the origin")) << connect << ": " << viaProxy << "\n" << log();
      if (!connect) {
        EXPECT_TRUE(base::Contains(viaProxy, "tinyproxy")) << viaProxy;
      }
    }
  }
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The PAC script of the settings runs in corehost's own evaluator child, and its answers route
// what the host sends through the loopback proxy and through the Dashboard's pipe alike.
TEST_F(CorehostTest, ThePACScriptOfTheSettingsRoutesTheHostsRequests) {
  namespace lab = corehost::usernet::testing;
  lab::WebServer origin("", "127.0.0.1", "the origin");
  lab::WebServer upstream("", "127.0.0.1", "the upstream");
  const std::string script = "function FindProxyForURL(url, host) {\n"
                             "  if (host == 'via-pac.example') return 'PROXY 127.0.0.1:" +
                             std::to_string(upstream.port) +
                             "';\n"
                             "  if (host == 'refused.example') return 'PROXY reject.proxy.norvak.internal:1';\n"
                             "  return 'DIRECT';\n"
                             "}\n";
  auto pacServer = httpclient::httptest::Server::Start([&](const httpclient::httptest::RecordedRequest& r) {
    if (r.Target != "/proxy.pac") return httpclient::httptest::Reply{404, {}, ""};
    return httpclient::httptest::Reply{200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}}, script};
  });
  ASSERT_TRUE(pacServer.ok());
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "ProxyHTTPMode": "manual", "OverrideProxyPAC": ")"
      << (*pacServer)->URL() << R"(/proxy.pac"})";
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  awaitEngineStarting();  // the VM services' pipes are listened on again by then
  const std::string url = startLoopbackProxy();
  ASSERT_NE(url, "") << out;
  auto dashboard = platform::PipeSocketPath(R"(\\.\pipe\norvakHTTPProxy)");
  ASSERT_TRUE(dashboard.ok());
  auto volumeContents = platform::PipeSocketPath(R"(\\.\pipe\norvakVolumeContents)");
  ASSERT_TRUE(volumeContents.ok());
  const std::string originURL = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
  struct Case {
    std::string name;
    std::vector<std::string> how;
    std::string want;
  } cases[] = {
      {"loopback proxy, PAC names a proxy", {"-x", url, "http://via-pac.example/"}, "hello from the upstream\n200"},
      {"loopback proxy, PAC says direct", {"-x", url, originURL}, "hello from the origin\n200"},
      {"loopback proxy, PAC refuses", {"-x", url, "http://refused.example/"}, "403"},
      {"Dashboard pipe, PAC names a proxy", {"--unix-socket", *dashboard, "http://via-pac.example/"},
       "hello from the upstream\n200"},
      {"Dashboard pipe, PAC says direct", {"--unix-socket", *dashboard, originURL}, "hello from the origin\n200"},
      // A request for the VM leads into it only from the pipes of VM services.
      {"Dashboard pipe, a request for the VM", {"--unix-socket", *dashboard, "http://ipc/volumes"}, "502"},
      // No VM runs here: the volume-contents service is dialled, and that fails.
      {"volume-contents pipe, a request for the VM", {"--unix-socket", *volumeContents, "http://ipc/volumes"}, "403"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-sS", "--max-time", "30", "--noproxy", "", "-w", "%{http_code}"};
    args.insert(args.end(), c.how.begin(), c.how.end());
    base::Command through("curl", args);
    auto [got, err] = through.Output();
    // A refusal is told by its status alone.
    if (c.want.size() == 3) got = got.substr(got.size() >= 3 ? got.size() - 3 : 0);
    EXPECT_EQ(got, c.want) << c.name << "\n" << out;
  }
  // Fetched once, kept for the later lookups.
  EXPECT_EQ((*pacServer)->Requests().size(), 1u) << out;
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The proxy control servers in the VM follow the engine API proxy's lock on this stream.
TEST_F(CorehostTest, TheProxyControlStreamIsServed) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // An open stream: its head, then curl's own time-out.
  base::Command follow("curl", {"-sS", "-N", "-m", "2", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                                *socket, "http://ipc/proxy-control"});
  auto [code, err] = follow.Output();
  err.IgnoreError();  // curl ends the stream itself, with its time-out status
  EXPECT_EQ(code, "200") << out;
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

// The VM's DNS filter reads the registry access policy here: with no organisation policy it
// allows everything, and the private ranges and the VM network's range are always allowed.
TEST_F(CorehostTest, TheRegistryAccessPolicyIsServed) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto [answer, err] = curl(kBackendPipe, "/registry/access");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  ASSERT_TRUE(answer.ends_with("\n200")) << answer;
  auto policy = base::json::Any::parse(answer.substr(0, answer.rfind("\n200")));
  EXPECT_FALSE(policy["enabled"].get<bool>());
  std::vector<std::string> allowed;
  for (const auto& v : policy["access"]["allowed"]) allowed.push_back(v["value"].get<std::string>());
  ASSERT_GE(allowed.size(), 5u) << answer;
  EXPECT_EQ(std::vector<std::string>(allowed.end() - 5, allowed.end() - 1),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8"}));
  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
