#include "common/cmd/corehost/internal/systemproxy/server.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>

#include "base/process.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/systemproxy/peers_test.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::corehost::systemproxy {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// Counts the prompts it is asked for; answers as told.
struct countingPrompt : reauthenticator {
  base::Error reauthenticate(const base::Context&, const std::string& proxyURL) override {
    ++prompts;
    last = proxyURL;
    return answer;
  }
  std::atomic<int> prompts{0};
  std::string last;
  base::Error answer = base::Error::New("the user closed the prompt");
};

// The proxy server on a loopback port, routed by a manager with the given settings.
// A VM service behind the proxy's listener, as ServeForVM serves one.
struct vmEntry {
  VMService service;
  std::shared_ptr<::norvak::socketforward::OnUserActivity> activity;
  CacheHook cache;
  std::string dialAddr;  // where the VM service is reached
};

class proxyFixture {
 public:
  explicit proxyFixture(Settings s, Limits limits = {}, std::optional<vmEntry> vm = std::nullopt) {
    manager_ = std::make_shared<proxyManager>(proxyManager::Options{
        [] { return ieproxy::ProxyConf{}; },
        [this](const std::string&) -> PerURLFunc {
          return [this](std::string_view target) -> base::Result<std::string> {
            auto it = pac.find(std::string(target));
            return it == pac.end() ? std::string() : it->second;
          };
        }});
    EXPECT_FALSE(manager_->Initialize(s));
    server_.route = [m = manager_](client from, std::string_view scheme, std::string_view xHost,
                                   std::string_view host, int port) {
      return m->routeRequest(from, scheme, xHost, host, port);
    };
    server_.r = prompt;
    server_.limits = limits;
    auto l = platform::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    addr_ = (*l)->Address();
    listener_ = std::move(*l);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    if (vm) {
      server_.dialVM = [addr = vm->dialAddr](const base::Context& ctx, const VMService&) { return dialAddress(ctx, addr); };
      task_ = base::Task("proxy under test", [this, vm = std::move(*vm)] {
        server_.ServeForVM(ctx_, *listener_, vm.service, vm.activity, vm.cache).IgnoreError();
      });
    } else {
      task_ = base::Task("proxy under test", [this] { server_.Serve(ctx_, *listener_).IgnoreError(); });
    }
  }
  ~proxyFixture() { stop(); }
  // Stops the server, as corehost does, with whatever still runs.
  void stop() {
    cancel_();
    if (task_.Joinable()) task_.Join();
  }

  std::string addr() const { return addr_; }
  Server& server() { return server_; }
  proxyManager& manager() { return *manager_; }

  // curl through the proxy: the answer's head and body as curl prints them with -i.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "-i", "--max-time", "60", "--noproxy", "", "-x", "http://" + addr_};
    all.insert(all.end(), args.begin(), args.end());
    base::Command cmd("curl", all);
    std::string out, err;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&err);
    cmd.Run().IgnoreError();
    return out + err;
  }

  // Bytes sent as they are; everything the proxy answers until it closes.
  std::string raw(std::string_view request, bool closeWrite = false) {
    auto c = platform::DialTCP(base::Context::Background(), addr_);
    if (!c.ok()) return "dial: " + c.error().Message();
    if (!request.empty()) (*c)->Write(request.data(), request.size()).IgnoreError();
    if (closeWrite) ::shutdown((*c)->Fd(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof(buf));
      if (!n.ok()) break;
      out.append(buf, *n);
    }
    return out;
  }

  std::map<std::string, std::string> pac;
  std::shared_ptr<countingPrompt> prompt = std::make_shared<countingPrompt>();

 private:
  std::shared_ptr<proxyManager> manager_;
  Server server_;
  std::string addr_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task task_;
};

Settings direct() {
  Settings s;
  s.TunnelryCIDR = "192.168.65.0/24";
  s.ProxyHTTPMode = "disabled";
  return s;
}

Settings via(const std::string& upstream) {
  Settings s = direct();
  s.ProxyHTTPMode = "manual";
  s.OverrideProxyHTTP = upstream;
  s.OverrideProxyHTTPS = upstream;
  return s;
}

std::unique_ptr<httpclient::httptest::Server> origin() {
  auto o = httpclient::httptest::Server::Start([](const RecordedRequest& r) {
    Reply reply;
    reply.Body = "origin saw " + r.Method + " " + r.Target + " body=" + r.Body;
    return reply;
  });
  EXPECT_TRUE(o.ok());
  return std::move(*o);
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Through each kind of upstream, a plain GET and a CONNECT tunnel reach the origin.
TEST(ProxyServer, EachUpstreamByConnectAndPlainGET) {
  auto o = origin();
  testing::peer tiny(testing::peer::tinyproxy);
  testing::peer basic(testing::peer::tinyproxyBasic);
  testing::peer socks(testing::peer::microsocks);
  testing::peer squid(testing::peer::squid);
  struct Case {
    std::string name;
    const testing::peer* peer;
    std::string upstream;  // "%s" is the peer's address
  };
  for (const Case& c : std::vector<Case>{{"direct", nullptr, ""},
                                         {"tinyproxy", &tiny, "http://%s"},
                                         {"tinyproxy with Basic", &basic, "http://user:secret@%s"},
                                         {"microsocks", &socks, "socks5://%s"},
                                         {"squid", &squid, "http://%s"}}) {
    SCOPED_TRACE(c.name);
    if (c.peer && !c.peer->problem().empty()) {
      ADD_FAILURE() << c.peer->problem();
      continue;
    }
    std::string up = c.peer ? base::Sprintf(c.upstream, c.peer->addr()) : "";
    proxyFixture f(c.peer ? via(up) : direct());
    std::string get = f.curl({o->URL() + "/plain?q=1"});
    EXPECT_TRUE(contains(get, "origin saw GET /plain?q=1")) << get;
    std::string tunnel = f.curl({"-p", "-X", "POST", "-d", "payload", o->URL() + "/tunnel"});
    EXPECT_TRUE(contains(tunnel, "origin saw POST /tunnel body=payload")) << tunnel;
    EXPECT_EQ(f.prompt->prompts, 0);
    EXPECT_TRUE(testmain::WaitUntil([&] { return f.server().InProgress() == 0; })) << f.server().InProgress();
  }
}

// An HTTPS upstream proxy carries plain GETs and CONNECT tunnels only once its certificate
// checks out: issued by a CA the user trusts, for the name the proxy is reached by. Until
// then nothing goes to it and the client is told why.
TEST(ProxyServer, AnHTTPSUpstreamIsUsedOnlyWithATrustedCertificateForItsName) {
  auto o = origin();
  testing::peer tiny(testing::peer::tinyproxy);
  ASSERT_EQ(tiny.problem(), "");
  testing::tlsFront front(tiny.addr());
  ASSERT_EQ(front.problem(), "");
  platform::testing::TempDir stores;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CERTSTORE_DIR", stores.path());
  const std::string port = front.url().substr(front.url().rfind(':') + 1);
  struct Case {
    std::string name;
    bool trusted;
    std::string upstream;
    std::string refusal;  // empty: the origin answers
  };
  for (const Case& c : std::vector<Case>{
           {"untrusted CA", false, front.url(), "TLS connect to localhost:" + port + ": tls: failed to verify certificate"},
           {"trusted CA, another name", true, "https://127.0.0.1:" + port,
            "TLS connect to 127.0.0.1:" + port + ": tls: failed to verify certificate"},
           {"trusted CA", true, front.url(), ""},
       }) {
    SCOPED_TRACE(c.name);
    if (c.trusted) front.trustIn(stores.path());
    // A body longer than this goes on as it comes, on a connection of its own.
    Limits limits;
    limits.bodyLimit = 4;
    proxyFixture f(via(c.upstream), limits);
    std::string get = f.curl({o->URL() + "/plain?q=1"});
    std::string streamed = f.curl({"-X", "POST", "-d", "payload", o->URL() + "/streamed"});
    std::string tunnel = f.curl({"-p", "-X", "POST", "-d", "payload", o->URL() + "/tunnel"});
    if (c.refusal.empty()) {
      EXPECT_TRUE(contains(get, "origin saw GET /plain?q=1")) << get;
      EXPECT_TRUE(contains(streamed, "origin saw POST /streamed body=payload")) << streamed;
      EXPECT_TRUE(contains(tunnel, "origin saw POST /tunnel body=payload")) << tunnel;
    } else {
      EXPECT_TRUE(contains(get, "HTTP/1.0 500") && contains(get, c.refusal)) << get;
      EXPECT_TRUE(contains(streamed, "HTTP/1.0 500") && contains(streamed, c.refusal)) << streamed;
      EXPECT_TRUE(contains(tunnel, "500")) << tunnel;
      EXPECT_TRUE(o->Requests().empty());
    }
    EXPECT_TRUE(testmain::WaitUntil([&] { return f.server().InProgress() == 0; })) << f.server().InProgress();
  }
}

// A proxy that asks for Negotiate gets the user's Kerberos ticket when Windows authentication
// for proxies is on; without a ticket, or with the setting off, the request is refused and no
// password prompt comes up for it.
TEST(ProxyServer, NegotiateToSquidWithTheUsersKerberosTicket) {
  testing::kerberosRealm realm;
  ASSERT_EQ(realm.problem(), "");
  testing::peer squid(testing::peer::squidNegotiate, &realm);
  ASSERT_EQ(squid.problem(), "");
  auto o = origin();
  const std::string upstream = "http://localhost:" + squid.addr().substr(squid.addr().rfind(':') + 1);
  platform::testing::ScopedEnv env;
  env.Set("KRB5_CONFIG", realm.config());
  struct Case {
    std::string name;
    bool windowsAuth;
    bool ticket;
    std::string get, tunnel;
    int prompts;
  } cases[] = {
      // First: the type a proxy asked for is remembered for the process's life.
      {"setting off", false, true, "403", "403", 2},
      {"ticket", true, true, "origin saw GET /plain", "origin saw POST /tunnel body=payload", 0},
      {"no ticket", true, false, "failed to get client token", "failed to get client token", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set("KRB5CCNAME", c.ticket ? realm.ccache() : "FILE:/nonexistent/ccache");
    Settings s = via(upstream);
    s.ProxyEnableKerberosNTLM = c.windowsAuth;
    proxyFixture f(s);
    f.server().windowsAuth = [&f] { return f.manager().KerberosNTLMAuthEnabled(); };
    std::string get = f.curl({o->URL() + "/plain"});
    EXPECT_TRUE(contains(get, c.get)) << get;
    std::string tunnel = f.curl({"-p", "-X", "POST", "-d", "payload", o->URL() + "/tunnel"});
    EXPECT_TRUE(contains(tunnel, c.tunnel)) << tunnel;
    EXPECT_EQ(f.prompt->prompts, c.prompts);
  }
}

// An upstream that asks for NTLM gets the current user's NTLM logon when Windows
// authentication for proxies is on, both legs on one connection; curl's own NTLM against the
// same squid is the peer's baseline. Without credentials the request fails and no prompt
// comes up for it.
TEST(ProxyServer, NTLMToSquidWithTheUsersCredentials) {
  testing::peer squid(testing::peer::squidNTLM);
  ASSERT_EQ(squid.problem(), "");
  auto o = origin();
  const std::string upstream = "http://" + squid.addr();
  base::Command direct("curl", {"-sS", "--max-time", "20", "--proxy-ntlm", "-U", "CORP\\rowan:secret", "-x", upstream,
                                o->URL() + "/plain"});
  EXPECT_TRUE(contains(direct.Output().first, "origin saw GET /plain")) << "curl's own NTLM failed";
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("ntlm")) << "CORP:rowan:secret\n";
  platform::testing::ScopedEnv env;
  struct Case {
    std::string name;
    std::string credentials;
    std::string get, post, tunnel;
  } cases[] = {
      {"credentials", dir.Join("ntlm"), "origin saw GET /plain", "origin saw POST /plain body=form=1",
       "origin saw POST /tunnel body=payload"},
      {"none", "", "no NTLM credentials", "no NTLM credentials", "no NTLM credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.credentials.empty()) {
      env.Unset("NTLM_USER_FILE");
    } else {
      env.Set("NTLM_USER_FILE", c.credentials);
    }
    Settings s = via(upstream);
    s.ProxyEnableKerberosNTLM = true;
    proxyFixture f(s);
    f.server().windowsAuth = [&f] { return f.manager().KerberosNTLMAuthEnabled(); };
    std::string get = f.curl({o->URL() + "/plain"});
    EXPECT_TRUE(contains(get, c.get)) << get;
    // The body goes on both legs alike.
    std::string post = f.curl({"-X", "POST", "-d", "form=1", o->URL() + "/plain"});
    EXPECT_TRUE(contains(post, c.post)) << post;
    std::string tunnel = f.curl({"-p", "-X", "POST", "-d", "payload", o->URL() + "/tunnel"});
    EXPECT_TRUE(contains(tunnel, c.tunnel)) << tunnel;
    EXPECT_EQ(f.prompt->prompts, 0);
  }
}

// A request for a VM service: answered from the resource saver's recording when it can be,
// else sent to the service, with the service's traffic told to the resource saver as user
// activity when it counts as such and the product did not mark the request as its own
// background work.
TEST(ProxyServer, AVMServiceRequestIsAnsweredFromTheCacheOrReportsActivity) {
  auto o = origin();
  class activities : public ::norvak::socketforward::OnUserActivity {
   public:
    base::Error OnTimedActivity(const base::Context&, const ::norvak::socketforward::TimedActivity& a) override {
      std::lock_guard l(m);
      names.push_back(a.Name + " " + base::FormatDuration(a.Duration));
      return {};
    }
    std::vector<std::string> seen() {
      std::lock_guard l(m);
      return names;
    }
    std::mutex m;
    std::vector<std::string> names;
  };
  struct Case {
    std::string name;
    bool cached, userActivity, background;
    std::string answer, firstActivity;
  } cases[] = {
      {"recorded", true, true, false, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"cached\":1}", ""},
      {"user activity", false, true, false, "origin saw GET /volumes", "dial/volume-contents.sock 1m0s"},
      {"not user activity", false, false, false, "origin saw GET /volumes", ""},
      {"background work", false, true, true, "origin saw GET /volumes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<activities>();
    vmEntry vm;
    vm.service = {"npipe:////./pipe/norvakVolumeContents", "volume-contents.sock", c.userActivity};
    vm.activity = seen;
    vm.cache = [cached = c.cached](const proxyRequest& r, recordedResponse& out) {
      if (!cached || r.target != "/volumes") return false;
      out.header.Set("Content-Type", "application/json");
      out.body = R"({"cached":1})";
      return true;
    };
    vm.dialAddr = o->Addr();
    proxyFixture f(direct(), {}, vm);
    std::vector<std::string> args = {"http://ipc/volumes"};
    if (c.background) args.insert(args.begin(), {"-H", "X-Norvak-Desktop-Idle: background"});
    std::string got = f.curl(args);
    EXPECT_TRUE(contains(got, c.answer)) << got;
    auto names = seen->seen();
    if (c.firstActivity.empty()) {
      EXPECT_TRUE(names.empty()) << base::Join(names, ", ");
    } else {
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names[0], c.firstActivity);
      EXPECT_TRUE(std::find(names.begin(), names.end(), "read/volume-contents.sock 1m0s") != names.end())
          << base::Join(names, ", ");
    }
  }
}

// What reaches the origin and the upstream: the client's proxy credentials and
// Proxy-Connection reach neither, its Authorization only the origin, and a chunked body
// arrives with its length.
TEST(ProxyServer, ForwardedHeaders) {
  auto o = origin();
  auto fakeUpstream = httpclient::httptest::Server::Start([](const RecordedRequest& r) {
    Reply reply;
    reply.Body = "upstream saw " + r.Method + " " + r.Target;
    return reply;
  });
  ASSERT_TRUE(fakeUpstream.ok());
  {
    proxyFixture f(direct());
    std::string out = f.curl({"-H", "Proxy-Authorization: Basic Y2xpZW50OnB3", "-H", "Proxy-Connection: keep-alive",
                              "-H", "Authorization: Bearer origin-token", "-H", "Transfer-Encoding: chunked", "-d",
                              "chunky", o->URL() + "/h"});
    EXPECT_TRUE(contains(out, "origin saw POST /h body=chunky")) << out;
    auto reqs = o->Requests();
    ASSERT_FALSE(reqs.empty());
    const auto& h = reqs.back().Header;
    EXPECT_FALSE(h.Has("Proxy-Authorization"));
    EXPECT_FALSE(h.Has("Proxy-Connection"));
    EXPECT_EQ(h.Get("Authorization"), "Bearer origin-token");
    EXPECT_EQ(h.Get("Content-Length"), "6");
    EXPECT_FALSE(h.Has("Transfer-Encoding"));
    EXPECT_EQ(h.Get("Connection"), "close");
  }
  {
    proxyFixture f(via("http://" + (*fakeUpstream)->Addr()));
    std::string out = f.curl({"-H", "Authorization: Bearer origin-token", "-H", "Connection: Upgrade", o->URL() + "/u"});
    // Plain HTTP through an upstream goes as that request, in absolute form.
    EXPECT_TRUE(contains(out, "upstream saw GET " + o->URL() + "/u")) << out;
    auto reqs = (*fakeUpstream)->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_FALSE(reqs.back().Header.Has("Proxy-Authorization"));
    EXPECT_EQ(reqs.back().Header.Get("Authorization"), "Bearer origin-token");
    EXPECT_EQ(reqs.back().Header.Get("Connection"), "Upgrade");
  }
}

// A 407 for Basic without credentials: one prompt; a closed prompt is 403.
TEST(ProxyServer, ProxyLoginPromptOnce) {
  testing::peer basic(testing::peer::tinyproxyBasic);
  ASSERT_EQ(basic.problem(), "");
  auto o = origin();
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "CONNECT" : "GET");
    proxyFixture f(via("http://" + basic.addr()));
    std::vector<std::string> args = {o->URL() + "/x"};
    if (tunnel) args.insert(args.begin(), "-p");
    std::string out = f.curl(args);
    EXPECT_TRUE(contains(out, "403 asking for reauthentication: the user closed the prompt")) << out;
    EXPECT_EQ(f.prompt->prompts, 1);
    EXPECT_EQ(f.prompt->last, "http://" + basic.addr());
  }
}

TEST(ProxyServer, RequestsTheProxyAnswersItself) {
  auto o = origin();
  struct Case {
    std::string name;
    std::string request;
    bool closeWrite;
    std::string want;
  };
  std::string port = o->Addr().substr(o->Addr().rfind(':') + 1);
  const std::vector<Case> cases = {
      {"nothing sent", "", true, "HTTP/1.0 400 reading request: EOF\r\nConnection: close\r\n\r\nreading request: EOF"},
      {"port by name", "GET / HTTP/1.1\r\nHost: example.com:http\r\n\r\n", false,
       "HTTP/1.0 400 reading request: parsing port from example.com:http"},
      {"reachability probe", "GET http://http.proxy.norvak.internal:3128/ HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"hex port", "GET /hex HTTP/1.1\r\nHost: 127.0.0.1:0x" + base::Sprintf("%x", std::stoi(port)) + "\r\n\r\n",
       false, "origin saw GET /hex"},
      {"VM-routed on a listener without a VM service",
       "GET /v HTTP/1.1\r\nHost: 127.0.0.1\r\nX-NorvakDesktop-Host: vm.norvak.internal\r\n\r\n", false,
       "HTTP/1.0 502 no VM service behind this proxy entry for 127.0.0.1:80"},
      {"chunked body past the limit",
       "POST http://" + o->Addr() + "/big HTTP/1.1\r\nHost: " + o->Addr() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n",
       false, "HTTP/1.0 413 request body too large"},
      {"a body of known length past the limit streams through",
       "POST http://" + o->Addr() + "/long HTTP/1.1\r\nHost: " + o->Addr() + "\r\nContent-Length: 100\r\n\r\n" +
           std::string(100, 'y'),
       false, "origin saw POST /long body=" + std::string(100, 'y')},
      {"bytes behind CONNECT reach the tunnel first",
       "CONNECT " + o->Addr() + " HTTP/1.1\r\nHost: " + o->Addr() + "\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n" +
           "Connection: close\r\n\r\n",
       false, "origin saw GET /after"},
  };
  Limits limits;
  limits.bodyLimit = 32;
  proxyFixture f(direct(), limits);
  for (const Case& c : cases) {
    std::string got = f.raw(c.request, c.closeWrite);
    EXPECT_TRUE(contains(got, c.want)) << c.name << ":\n" << got;
  }
}

TEST(ProxyServer, ASilentClientIsDroppedAfterTheHeadTimeLimit) {
  Limits limits;
  limits.headTimeout = std::chrono::milliseconds(200);
  proxyFixture f(direct(), limits);
  std::string got = f.raw("GET /slow HTTP/1.1\r\n");
  EXPECT_TRUE(contains(got, "HTTP/1.0 400 reading request: ")) << got;
  EXPECT_TRUE(contains(got, "timeout")) << got;
}

TEST(ProxyServer, PACRejectAndRoutingErrors) {
  auto o = origin();
  Settings s = direct();
  s.ProxyHTTPMode = "manual";
  s.OverrideProxyPAC = "http://wpad/p.pac";
  proxyFixture f(s);
  std::string port = o->Addr().substr(o->Addr().rfind(':') + 1);
  f.pac["http://127.0.0.1:" + port] = "reject.proxy.norvak.internal:1";
  f.pac["https://127.0.0.1:" + port] = "http://[bad";
  std::string get = f.curl({o->URL() + "/r"});
  EXPECT_TRUE(contains(get, "403 rejecting 127.0.0.1:" + port +
                                " because your administrator has blocked connections to http://127.0.0.1:" + port))
      << get;
  std::string tunnel = f.curl({"-p", o->URL() + "/r"});
  EXPECT_TRUE(contains(tunnel, "500 routing request to 127.0.0.1:" + port + ": parsing per-URL proxy URL")) << tunnel;
}

// The allow-list holds for restricted requests, CONNECT and plain alike, before either is
// told apart; the same requests on an unrestricted listener are not tested against it.
TEST(ProxyServer, TheAllowListRefusesRestrictedRequestsOnly) {
  auto o = origin();
  proxyFixture f(direct());
  f.server().applyRAMPolicy = [&f](std::string_view host) { return f.manager().applyRAMPolicy(host); };
  auto l = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string restrictedAddr = (*l)->Address();
  netconn::SocketListener& listener = **l;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serving("restricted proxy", [&, ctx = ctx] { f.server().ServeRestricted(ctx, listener).IgnoreError(); });
  auto curlVia = [](const std::string& proxy, std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "-i", "--max-time", "60", "--noproxy", "", "-x", "http://" + proxy};
    all.insert(all.end(), args.begin(), args.end());
    base::Command cmd("curl", all);
    std::string out, err;
    cmd.Stdout = base::Stdio::Capture(&out);
    cmd.Stderr = base::Stdio::Capture(&err);
    cmd.Run().IgnoreError();
    return out + err;
  };
  const std::string port = o->Addr().substr(o->Addr().rfind(':') + 1);
  const std::string byName = "http://localhost:" + port + "/r";
  const std::string byAddress = o->URL() + "/r";
  registryaccesstypes::Download policy;
  policy.Enabled = true;
  policy.Access.Allow = {registryaccesstypes::ParseValue("127.0.0.1/32")};
  ASSERT_FALSE(f.manager().SetRAM(policy));
  const std::string refused = "403 Access to localhost has been restricted by your administrators.";
  struct Case {
    std::string proxy;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {restrictedAddr, {byName}, refused},
      {restrictedAddr, {"-p", byName}, refused},
      {restrictedAddr, {byAddress}, "origin saw GET /r"},
      {restrictedAddr, {"-p", byAddress}, "origin saw GET /r"},
      {f.addr(), {byName}, "origin saw GET /r"},
      {f.addr(), {"-p", byName}, "origin saw GET /r"},
  };
  for (const auto& c : cases) {
    std::string got = curlVia(c.proxy, c.args);
    EXPECT_TRUE(contains(got, c.want)) << c.proxy << " " << c.args.back() << ":\n" << got;
  }
  // A policy that is not enabled allows everything; a new policy replaces the old whole.
  policy.Enabled = false;
  ASSERT_FALSE(f.manager().SetRAM(policy));
  EXPECT_TRUE(contains(curlVia(restrictedAddr, {byName}), "origin saw GET /r"));
  cancel();
  serving.Join();
}

// corehost's own client goes through the proxy: plain HTTP in absolute form and HTTPS
// through a tunnel, the proxy's routing deciding for both.
TEST(ProxyServer, TheSharedTransportHandsEveryRequestToTheProxy) {
  auto o = origin();
  auto m = std::make_shared<proxyManager>(proxyManager::Options{[] { return ieproxy::ProxyConf{}; }, nullptr});
  ASSERT_FALSE(m->Initialize(direct()));
  Server s;
  std::atomic<int> routed{0};
  std::atomic<bool> restricted{false};
  s.route = [&](client from, std::string_view scheme, std::string_view xHost, std::string_view host, int port) {
    ++routed;
    EXPECT_EQ(from, clientHost);
    return m->routeRequest(from, scheme, xHost, host, port);
  };
  s.Reset();
  httpclient::Client c;
  c.Transport = transport(s);
  for (bool restrict : {false, true}) {
    base::Context ctx = restrict ? RestrictedContext(base::Context::Background()) : base::Context::Background();
    auto req = httpclient::NewRequestWithContext(ctx, "GET", o->URL() + "/own");
    ASSERT_TRUE(req.ok());
    auto res = c.Do(*req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    auto body = httpclient::ReadAll(*(*res)->Body);
    EXPECT_EQ(body.value_or(""), "origin saw GET /own body=");
    (void)restricted;
  }
  EXPECT_EQ(routed, 2);
  EXPECT_TRUE(IsRestricted(RestrictedContext(base::Context::Background())));
  EXPECT_FALSE(IsRestricted(base::Context::Background()));
  std::dynamic_pointer_cast<httpclient::Transport>(c.Transport)->CloseIdleConnections();
  EXPECT_TRUE(testmain::WaitUntil([&] { return s.InProgress() == 0; })) << s.InProgress();
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections that wait for their request wait on the event loop, not on a thread each, and a
// stop ends them and a running tunnel at once.
TEST(ProxyServer, IdleClientsHoldNoThreadAndTheStopEndsATunnel) {
  auto o = origin();
  proxyFixture f(direct());
  // One request first, so that the pool has what it needs for a request.
  EXPECT_TRUE(contains(f.curl({o->URL() + "/warm"}), "origin saw GET /warm"));
  ASSERT_TRUE(testmain::WaitUntil([&] { return f.server().InProgress() == 0; })) << f.server().InProgress();
  const size_t before = threads();
  constexpr int kIdle = 200;
  std::vector<std::unique_ptr<netconn::FdConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = platform::DialTCP(base::Context::Background(), f.addr());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    idle.push_back(std::move(*c));
  }
  auto tunnel = platform::DialTCP(base::Context::Background(), f.addr());
  ASSERT_TRUE(tunnel.ok());
  std::string connect = "CONNECT " + o->Addr() + " HTTP/1.1\r\nHost: " + o->Addr() + "\r\n\r\n";
  ASSERT_TRUE((*tunnel)->Write(connect.data(), connect.size()).ok());
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && (*tunnel)->Read(&ch, 1).ok()) head += ch;
  ASSERT_TRUE(contains(head, "200 OK")) << head;
  ASSERT_TRUE(testmain::WaitUntil([&] { return f.server().InProgress() == kIdle + 1; })) << f.server().InProgress();
  // A tunnel holds its worker and one more for its other direction; the idle ones hold none.
  // Workers the burst of accepts woke end once idle for a while: the count is taken after.
  EXPECT_TRUE(testmain::WaitUntil([&] { return threads() < before + 8; }, std::chrono::seconds(30)))
      << "threads before: " << before << ", now: " << threads();

  f.stop();
  EXPECT_EQ(f.server().InProgress(), 0);
  char buf[64];
  EXPECT_FALSE((*tunnel)->Read(buf, sizeof buf).ok()) << "the tunnel outlived the stop";
  for (auto& c : idle) EXPECT_FALSE(c->Read(buf, sizeof buf).ok()) << "an idle connection outlived the stop";
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
