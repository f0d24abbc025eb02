#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/guest/guest.h"
#include "common/pkg/proxy/guest/router.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "common/pkg/sealcell/mount-approver/engine.h"
#include "standins/registry/registry.h"
#include "engineclient/enginetest/engine.h"

namespace norvak::proxy::guest {
namespace {

namespace ma = sealcell::mount_approver;

const std::string kSocketName = "norvak.container-proxy.sock";

// A backend with fixed settings whose registry knows one image by name and tag.
class OneImageBackend : public ma::Backend {
 public:
  ma::Settings settings;
  std::string known, digest;
  base::Result<ma::Settings> GetSettings(const base::Context&) override { return settings; }
  base::Result<std::string> GetImageDigestFromRepo(const base::Context&, const std::string& ref) override {
    if (ref != known || digest.empty()) return base::Errorf("no registry serves %s", ref);
    return digest;
  }
  base::Result<std::vector<std::string>> IntegratedDistros(const base::Context&) override {
    return std::vector<std::string>{};
  }
};

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The engine, the isolation mode's approvers over it and the main router in front of it.
struct Stack {
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::shared_ptr<OneImageBackend> backend = std::make_shared<OneImageBackend>();
  std::shared_ptr<ma::MountApprover> approver;
  std::atomic<bool> isolation{false};
  std::unique_ptr<testing::RunningServer> server;
  std::string sock;

  // The path a container mounts to reach the engine through the proxy.
  std::string EngineSocket() const { return engine->Dir() + "/" + kSocketName; }

  base::Error Start() {
    auto cli = ma::newNorvakClient(engine->Host());
    if (!cli.ok()) return cli.error();
    std::ofstream(EngineSocket()) << "";
    approver = std::make_shared<ma::MountApprover>(backend, ma::NewEngine(*cli), false, engine->Dir());
    if (auto err = approver->Init(base::Context::Background())) return err;
    approver->WaitInitDone();
    SealcellGetter on = [this](const base::Context&) -> base::Result<bool> { return isolation.load(); };
    RouterConfig cfg;
    cfg.Dialer = NewSocketDialer(engine->Socket(), "podman");
    cfg.MountApprover = NewSealcellMountApprover(on, approver);
    cfg.BuildApprover = std::make_shared<BuildApprover>(on);
    sock = engine->Dir() + "/guest-proxy.sock";
    server = std::make_unique<testing::RunningServer>(NewRouterGuest(cfg), sock);
    if (!server->ok()) return base::Error::New("cannot listen");
    return {};
  }

  std::string Send(const std::string& method, const std::string& target, const std::string& body) {
    return testing::RawExchange(sock, method + " " + target + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\n" +
                                          "Content-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  size_t Containers() {
    auto ids = engine->Run({"ps", "-a", "-q"});
    if (!ids.ok()) return 0;
    size_t n = 0;
    for (char c : *ids) n += c == '\n';
    return n;
  }
};

// Engine API requests through the main router, with the isolation mode off and on: what the
// mode refuses never reaches the engine, whatever form the path takes; the rest gets the
// engine's own answer.
TEST(MainGuestRouter, ApprovalsInEachIsolationMode) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  Stack s;
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  s.engine = std::move(*engine);
  ASSERT_TRUE(s.engine->ImportBusybox("localhost/busybox:latest").ok());
  s.backend->settings = {true, {"localhost/allowed:1"}, false};
  ASSERT_FALSE(s.Start());

  const std::string bind = R"(,"HostConfig":{"Binds":[")" + s.EngineSocket() + R"(:/var/run/norvak.sock"]})";
  const std::string busybox = R"({"Image":"localhost/busybox:latest","Cmd":["true"])";
  const char* kDenied = "sealcell: Norvak socket mount denied";
  const char* kEntitlement = "granting entitlement 'network-host' is not allowed by build daemon configuration";
  const char* kSecurityOpt = "security options are not supported by build daemon on this platform";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string off;      // the status without the isolation mode
    const char* refusal;  // with it: the refusal the client gets instead; null: as without
    std::string refusedStatus = "HTTP/1.1 500 Internal Server Error";
  } cases[] = {
      {"POST", "/v1.41/containers/create", busybox + "}", "HTTP/1.1 201 Created", nullptr},
      {"POST", "/v1.41/containers/create", busybox + bind + "}", "HTTP/1.1 201 Created", kDenied},
      {"POST", "/v1.46.9/containers/create", busybox + bind + "}", "HTTP/1.1 201 Created", kDenied},
      {"POST", "/containers/create?name=plain", busybox + bind + "}", "HTTP/1.1 201 Created", kDenied},
      // The engine does not take this for a create, but the router does and approves it.
      {"POST", "/v1.41/containers%2Fcreate", busybox + bind + "}", "HTTP/1.1 404 Not Found", kDenied},
      // Forms the router leaves to the engine, which creates nothing for them either.
      {"POST", "/v1.41/containers/create/", busybox + bind + "}", "HTTP/1.1 404 Not Found", nullptr},
      {"POST", "/V1.41/containers/create", busybox + bind + "}", "HTTP/1.1 404 Not Found", nullptr},
      {"POST", "//containers/create", busybox + bind + "}", "HTTP/1.1 301 Moved Permanently", nullptr},
      {"POST", "/v1.41/images/../containers/create", busybox + bind + "}", "HTTP/1.1 301 Moved Permanently",
       nullptr},
      {"POST", "/v1.41/containers/create", R"({"Image":"localhost/ghost:1")" + bind + "}", "HTTP/1.1 404 Not Found",
       "No such image: localhost/ghost:1", "HTTP/1.1 404 Not Found"},
      {"POST", "/v1.41/build?networkmode=host", "", "", kEntitlement},
      {"POST", "/v1.46.9/build?securityopt=seccomp%3Dunconfined", "", "", kSecurityOpt},
      {"GET", "/desktop-diagnostics/ping", "", "HTTP/1.1 200 OK", nullptr},
      {"GET", "/v1.41/containers/json?all=1", "", "HTTP/1.1 200 OK", nullptr},
  };
  for (bool on : {false, true}) {
    s.isolation = on;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(on ? "isolation on: " : "isolation off: ") + c.method + " " + c.target);
      size_t before = s.Containers();
      std::string answer = s.Send(c.method, c.target, c.body);
      const bool refused = on && c.refusal;
      if (refused) {
        EXPECT_EQ(Status(answer), c.refusedStatus) << answer;
        EXPECT_NE(answer.find(c.refusal), std::string::npos) << answer;
      } else {
        if (!c.off.empty()) {
          EXPECT_EQ(Status(answer), c.off) << answer;
        }
        // Without the mode, builds reach the engine, which answers for itself.
        for (const char* text : {kEntitlement, kSecurityOpt, kDenied})
          EXPECT_EQ(answer.find(text), std::string::npos) << answer;
      }
      const bool created = !refused && c.off == "HTTP/1.1 201 Created";
      EXPECT_EQ(s.Containers(), before + (created ? 1 : 0));
    }
  }
}

// A listed image named by its tag is pinned to the registry's digest: the engine creates the
// container from exactly that digest.
TEST(MainGuestRouter, PinnedDigestReachesTheEngine) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto registry = standins::registry::Server::Start();
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  Stack s;
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  s.engine = std::move(*engine);
  auto& e = *s.engine;
  const std::string app = (*registry)->Host() + "/team/app:1";
  ASSERT_TRUE(e.ImportBusybox("localhost/busybox:latest").ok());
  auto pushed = e.Run({"push", "--tls-verify=false", "localhost/busybox:latest", app});
  ASSERT_TRUE(pushed.ok()) << pushed.error().Message();
  auto pulled = e.Run({"pull", "--tls-verify=false", app});
  ASSERT_TRUE(pulled.ok()) << pulled.error().Message();
  s.backend->known = app;
  s.backend->digest = (*registry)->ManifestDigest("team/app", "1");
  ASSERT_FALSE(s.backend->digest.empty());
  s.backend->settings = {true, {app}, false};
  ASSERT_FALSE(s.Start());
  s.isolation = true;
  const std::string pinned = (*registry)->Host() + "/team/app@" + s.backend->digest;

  struct Case {
    std::string body;
    std::string image;  // as the engine recorded it
  } cases[] = {
      {R"({"Image":")" + app + R"(","Cmd":["true"],"HostConfig":{"Binds":[")" + s.EngineSocket() + R"(:/s"]}})",
       pinned},
      // Without the engine socket nothing is pinned.
      {R"({"Image":")" + app + R"(","Cmd":["true"]})", app},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string answer = s.Send("POST", "/v1.41/containers/create", c.body);
    ASSERT_EQ(Status(answer), "HTTP/1.1 201 Created") << answer;
    auto id = answer.substr(answer.find("\"Id\":\"") + 6, 64);
    auto image = e.Run({"inspect", "--format", "{{.ImageName}}", id});
    ASSERT_TRUE(image.ok()) << image.error().Message();
    EXPECT_EQ(*image, c.image + "\n");
  }
}

}  // namespace
}  // namespace norvak::proxy::guest
