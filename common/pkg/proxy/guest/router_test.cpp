#include "common/pkg/proxy/guest/router.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "platform/env_testing.h"

namespace norvak::proxy::guest {
namespace {

// While the route lock is held, container starts, build sessions and builds wait for the
// unlock; everything else goes on.
TEST(ContainerSocketRouter, LockedRoutesWaitForTheUnlock) {
  platform::testing::TempDir tmp;  // removed also when an assertion ends the test early
  const std::string dir = tmp.path();
  auto engine = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest&) { return httpclient::httptest::Reply{200, {}, "ok"}; },
      {.unix_path = dir + "/engine.sock"});
  ASSERT_TRUE(engine.ok());
  auto locker = std::make_shared<lock::Handler>();
  RouterConfig cfg;
  cfg.Dialer = NewSocketDialer(dir + "/engine.sock", "fixture");
  cfg.RouteLocker = locker;
  testing::RunningServer server(NewRouterGuestContainerNorvakSocket(cfg), dir + "/proxy.sock");
  ASSERT_TRUE(server.ok());
  auto ask = [&](const std::string& method, const std::string& target) {
    return testing::RawExchange(dir + "/proxy.sock",
                                method + " " + target + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
  };
  locker->Lock();
  struct Held {
    const char* method;
    const char* target;
  } held[] = {{"POST", "/v1.47/containers/abc/start"}, {"POST", "/session"}, {"POST", "/v1.47/build"}};
  std::atomic<int> done{0};
  std::vector<std::thread> waiting;
  for (const auto& h : held)
    waiting.emplace_back([&, h] {
      EXPECT_TRUE(ask(h.method, h.target).starts_with("HTTP/1.1 200"));
      done++;
    });
  EXPECT_TRUE(ask("GET", "/v1.47/containers/json").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(done.load(), 0);
  // The held requests reach neither the engine nor their answer before the unlock.
  for (const auto& r : (*engine)->Requests()) EXPECT_EQ(r.Target, "/v1.47/containers/json");
  locker->Unlock();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(done.load(), 3);
  (*engine)->Close();
}

// A recording engine behind a guest router, both on sockets in a temporary folder.
class GuestRouterFixture {
 public:
  explicit GuestRouterFixture(std::function<Handler(RouterConfig)> make, RouterConfig cfg = {},
                              std::string reply = "{}", std::map<std::string, std::string> replies = {}) {
    char tmpl[] = "/tmp/guest-router-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A target in replies gets its own answer (404 when that is empty); any other gets reply.
    auto engine = httpclient::httptest::Server::Start(
        [reply, replies](const httpclient::httptest::RecordedRequest& r) {
          auto it = replies.find(r.Target);
          if (it == replies.end()) return httpclient::httptest::Reply{201, {}, reply};
          if (it->second.empty()) return httpclient::httptest::Reply{404, {}, R"({"message":"no such volume"})"};
          return httpclient::httptest::Reply{200, {}, it->second};
        },
        {.unix_path = dir_ + "/engine.sock"});
    if (!engine.ok()) return;
    engine_ = std::move(*engine);
    cfg.Dialer = NewSocketDialer(dir_ + "/engine.sock", "fixture");
    server_ = std::make_unique<testing::RunningServer>(make(std::move(cfg)), dir_ + "/proxy.sock");
  }
  ~GuestRouterFixture() {
    server_.reset();
    if (engine_) engine_->Close();
    ::unlink((dir_ + "/engine.sock").c_str());
    ::unlink((dir_ + "/proxy.sock").c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return engine_ && server_ && server_->ok(); }
  std::string Send(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::RawExchange(dir_ + "/proxy.sock", method + " " + target +
                                                          " HTTP/1.1\r\nHost: api\r\nConnection: close\r\n"
                                                          "Content-Type: application/json\r\nContent-Length: " +
                                                          std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::vector<httpclient::httptest::RecordedRequest> Seen() const { return engine_->Requests(); }
  int EngineConnections() const { return engine_->Connections(); }

 private:
  std::string dir_;
  std::unique_ptr<httpclient::httptest::Server> engine_;
  std::unique_ptr<testing::RunningServer> server_;
};

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Refuses every mount: shows whether a router asks the approver at all.
class RefuseAll : public proxy::MountApprover {
 public:
  base::Error Approve(const base::Context&, const MountApproval&) override { return base::Error::New("refused"); }
};

class RefuseRequest : public RequestRewriter {
 public:
  base::Error RequestRewrite(Request&) override { return base::Error::New("build refused"); }
};

// The CRI shim's containers always get the plain runtime and are never refused for their
// mounts; builds through it are not approved either.
TEST(CriShimRouter, PlainRuntimeAndNoApprovals) {
  RouterConfig cfg;
  cfg.RuntimeRewriter = std::make_shared<criNorvakdRuntimeRewriter>();
  cfg.MountApprover = std::make_shared<RefuseAll>();
  cfg.BuildApprover = std::make_shared<RefuseRequest>();
  GuestRouterFixture f(NewRouterGuestCriNorvakdSocket, cfg);
  ASSERT_TRUE(f.ok());
  struct Case {
    const char* target;
    const char* body;
    const char* runtime;  // what the engine must get; null: the body goes unchanged
  } cases[] = {
      {"/v1.41/containers/create", R"({"Image":"a","HostConfig":{"Runtime":"sysbox-runc","Binds":["/var/run/norvak.sock:/s"]}})",
       R"("Runtime":"runc")"},
      {"/v1.46.9/containers/create?name=x", R"({"Image":"a"})", R"("Runtime":"runc")"},
      {"/containers/create", R"({"Image":"a","HostConfig":{"Privileged":true}})", R"("Runtime":"runc")"},
      {"/v1.41/build?networkmode=host", "", nullptr},
      {"/v1.41/containers/abc/start", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer = f.Send("POST", c.target, c.body);
    EXPECT_EQ(Status(answer), "HTTP/1.1 201 Created") << answer;
    auto seen = f.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Target, c.target);
    if (c.runtime) {
      EXPECT_NE(seen.back().Body.find(c.runtime), std::string::npos) << seen.back().Body;
      EXPECT_EQ(seen.back().Body.find("sysbox"), std::string::npos) << seen.back().Body;
    } else {
      EXPECT_EQ(seen.back().Body, c.body);
    }
  }
}

// The isolation runtime, the image the approver pinned and the approver's refusals, as the
// engine gets them through the main router.
TEST(MainGuestRouter, CreateBodyCarriesRuntimeAndPinnedImage) {
  const std::string pinned = "registry.test/team/app@sha256:" + std::string(64, 'a');
  std::vector<std::string> asked;
  std::mutex mu;
  PinningMountApproverConfig pc;
  pc.IsolationEnabled = [](const base::Context&) -> base::Result<bool> { return true; };
  pc.IsAllowed = [&](std::string& image, const std::vector<std::string>& sources) -> base::Error {
    std::lock_guard l(mu);
    asked.push_back(image);
    if (sources.empty()) return {};
    if (image == "registry.test/team/app:1") {
      image = pinned;
      return {};
    }
    if (image == "ghost") return base::Error::New("No such image: ghost");
    return base::Error::New("sealcell: Norvak socket mount denied");
  };
  RouterConfig cfg;
  cfg.MountApprover = std::make_shared<PinningMountApprover>(pc);
  cfg.RuntimeRewriter = std::make_shared<runtimeRewriter>(
      [](const base::Context&) -> base::Result<bool> { return true; });
  GuestRouterFixture f(NewRouterGuest, cfg);
  ASSERT_TRUE(f.ok());
  const std::string sock = R"("HostConfig":{"Binds":["/run/guest-services/norvak.container-proxy.sock:/s"]})";
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    std::vector<std::string> engineGets;  // fragments of the body the engine gets; empty: it gets nothing
  } cases[] = {
      {"listed image pinned", R"({"Image":"registry.test/team/app:1",)" + sock + "}", "HTTP/1.1 201 Created",
       {R"("Image":")" + pinned + "\"", R"("Runtime":"sysbox-runc")"}},
      {"no engine mount keeps its image", R"({"Image":"registry.test/team/app:1"})", "HTTP/1.1 201 Created",
       {R"("Image":"registry.test/team/app:1")", R"("Runtime":"sysbox-runc")"}},
      {"privileged gets the system-container mode", R"({"Image":"b","Env":["A=1"],"HostConfig":{"Privileged":true}})",
       "HTTP/1.1 201 Created", {R"("Env":["A=1","SYSBOX_SYSCONT_MODE=TRUE"])", R"("Runtime":"sysbox-runc")"}},
      {"unlisted image refused", R"({"Image":"other",)" + sock + "}", "HTTP/1.1 500 Internal Server Error", {}},
      {"missing image is not found", R"({"Image":"ghost",)" + sock + "}", "HTTP/1.1 404 Not Found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = f.Seen().size();
    std::string answer = f.Send("POST", "/v1.47/containers/create", c.body);
    EXPECT_EQ(Status(answer), c.status) << answer;
    auto seen = f.Seen();
    if (c.engineGets.empty()) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    for (const auto& frag : c.engineGets) EXPECT_NE(seen.back().Body.find(frag), std::string::npos) << seen.back().Body;
  }
}

// Builds and image loads meet their approvers only on their own paths, in any path form.
TEST(MainGuestRouter, RoutesReachTheirApprovers) {
  RouterConfig cfg;
  cfg.BuildApprover = std::make_shared<RefuseRequest>();
  cfg.ImageLoadApprover = std::make_shared<RefuseRequest>();
  GuestRouterFixture f(NewRouterGuest, cfg);
  ASSERT_TRUE(f.ok());
  struct Case {
    const char* method;
    const char* target;
    const char* status;
  } cases[] = {
      {"POST", "/build?networkmode=host", "HTTP/1.1 500 Internal Server Error"},
      {"POST", "/v1.46.9/build/prune", "HTTP/1.1 500 Internal Server Error"},
      {"POST", "/v1.41/images/load", "HTTP/1.1 500 Internal Server Error"},
      {"POST", "/v1.41/%62uild", "HTTP/1.1 500 Internal Server Error"},
      {"POST", "//build", "HTTP/1.1 301 Moved Permanently"},
      {"POST", "/v1.41/images/../build", "HTTP/1.1 301 Moved Permanently"},
      {"POST", "/v1.41/builds", "HTTP/1.1 201 Created"},
      {"POST", "/v1.41/build/cancel", "HTTP/1.1 201 Created"},
      {"GET", "/desktop-diagnostics/ping", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    size_t before = f.Seen().size();
    std::string answer = f.Send(c.method, c.target);
    EXPECT_EQ(Status(answer), c.status) << answer;
    const bool reached = std::string(c.status).find("201") != std::string::npos;
    EXPECT_EQ(f.Seen().size(), before + (reached ? 1 : 0));
  }
}

// Container inspection through the main router shows no secret mounts; other paths that end
// in "/json" are not inspections and come back as the engine sent them.
TEST(MainGuestRouter, InspectionHidesSecretMounts) {
  const std::string inspect =
      R"({"Id":"c1","HostConfig":{"Mounts":[{"Type":"bind","Source":"/run/jfs/db","Target":"/db"},)"
      R"({"Type":"bind","Source":"/var/lib/data","Target":"/data"}]},)"
      R"("Mounts":[{"Type":"bind","Source":"/run/jfs/db","Destination":"/db"},)"
      R"({"Type":"bind","Source":"/var/lib/data","Destination":"/data"}]})";
  GuestRouterFixture f(NewRouterGuest, {}, inspect);
  ASSERT_TRUE(f.ok());
  struct Case {
    const char* target;
    bool hidden;
  } cases[] = {
      {"/v1.41/containers/c1/json", true},
      {"/containers/c1/json?size=1", true},
      {"/v1.41/images/c1/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer = f.Send("GET", c.target);
    EXPECT_NE(answer.find("/var/lib/data"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("/run/jfs") == std::string::npos, c.hidden) << answer;
  }
}

// With kept engine connections, each client's short calls (on connections of their own) share
// one engine connection; what may not be sent twice, and a stream the engine keeps open, takes
// a new one.
TEST(MainGuestRouter, ShortCallsShareAKeptEngineConnection) {
  RouterConfig cfg;
  cfg.IdleEngineConnections = 2;
  GuestRouterFixture f(NewRouterGuest, cfg);
  ASSERT_TRUE(f.ok());
  struct Step {
    const char* method;
    const char* target;
    const char* body;
    int newConnections;  // the engine's connections this call opens
  } steps[] = {
      {"GET", "/v1.41/_ping", "", 1},
      {"GET", "/v1.41/containers/json", "", 0},
      {"GET", "/v1.41/containers/c1/json", "", 0},
      {"HEAD", "/_ping", "", 0},
      {"POST", "/v1.41/containers/create", R"({"Image":"b"})", 1},
      {"GET", "/v1.41/events", "", 1},
      {"GET", "/v1.41/_ping", "", 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.target);
    const int before = f.EngineConnections();
    const size_t seen = f.Seen().size();
    std::string answer = f.Send(step.method, step.target, step.body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
    EXPECT_EQ(f.EngineConnections() - before, step.newConnections);
    ASSERT_EQ(f.Seen().size(), seen + 1) << "each call reaches the engine once";
    // The client's "Connection: close" speaks of its own connection, not the engine's.
    if (step.newConnections == 0) EXPECT_EQ(f.Seen().back().Header.Get("Connection"), "");
  }
}

// Refuses a bind whose source is "/swapped": a link put there since the create.
class RefuseSwapped : public MountRewriter {
 public:
  base::Result<RewriteMountResult> RewriteMount(const base::Context&, const Mount& m) override {
    if (m.Type == "bind" && m.Source == "/swapped") return base::Error::New("leads through a link");
    return RewriteMountResult{};
  }
};

// A start is judged on the binds the engine holds for the container, in every form it keeps
// them, through both APIs; a container without such a bind starts.
TEST(MainGuestRouter, AStartIsRefusedWhenABindNowLeadsElsewhere) {
  struct Case {
    const char* target;
    const char* inspect;
    bool refused;
  } cases[] = {
      {"/v1.41/containers/abc/start", R"({"Id":"abc","Mounts":[{"Type":"bind","Source":"/swapped","Destination":"/x"}]})", true},
      {"/v4.0.0/libpod/containers/abc/start", R"({"Id":"abc","Mounts":[{"Type":"bind","Source":"/swapped","Destination":"/x"}]})", true},
      {"/containers/abc/start", R"({"Id":"abc","Mounts":[],"HostConfig":{"Binds":["/swapped:/x:ro"]}})", true},
      {"/containers/abc/start", R"({"Id":"abc","Mounts":[{"Type":"bind","Source":"/fine","Destination":"/x"},{"Type":"volume","Name":"v","Source":"/swapped"}]})", false},
      {"/libpod/containers/abc/start", R"({"Id":"abc"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.inspect);
    RouterConfig cfg;
    cfg.MountRewriters = {std::make_shared<RefuseSwapped>()};
    GuestRouterFixture f(NewRouterGuest, cfg, c.inspect);
    ASSERT_TRUE(f.ok());
    std::string answer = f.Send("POST", c.target);
    auto seen = f.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].Method + " " + seen[0].Target, "GET /containers/abc/json");
    if (c.refused) {
      EXPECT_EQ(Status(answer), "HTTP/1.1 500 Internal Server Error") << answer;
      EXPECT_NE(answer.find("leads through a link"), std::string::npos) << answer;
      EXPECT_EQ(seen.size(), 1u);
    } else {
      EXPECT_EQ(Status(answer), "HTTP/1.1 201 Created") << answer;
      // A volume among the mounts is inspected in between.
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen.back().Method + " " + seen.back().Target, std::string("POST ") + c.target);
    }
  }
}

// A local volume that binds its device is judged on the device the engine holds for it, in
// every form a container names the volume; other volumes, and ones the engine does not know,
// leave the start to the engine.
TEST(MainGuestRouter, AStartIsRefusedWhenABindVolumesDeviceNowLeadsElsewhere) {
  const std::map<std::string, std::string> volumes = {
      {"/volumes/swapdev", R"({"Name":"swapdev","Driver":"local","Options":{"type":"none","o":"bind","device":"/swapped"}})"},
      {"/volumes/rbind", R"({"Name":"rbind","Driver":"local","Options":{"o":"ro, rbind","device":"/swapped"}})"},
      {"/volumes/plain", R"({"Name":"plain","Driver":"local","Options":{"device":"/swapped","type":"tmpfs"}})"},
      {"/volumes/other", R"({"Name":"other","Driver":"nfs","Options":{"o":"bind","device":"/swapped"}})"},
      {"/volumes/fine", R"({"Name":"fine","Driver":"local","Options":{"o":"bind","device":"/fine"}})"},
      {"/volumes/gone", ""},
      {"/volumes/broken", "not json"},
  };
  struct Case {
    const char* target;
    const char* inspect;
    std::vector<std::string> asked;  // the volumes inspected, in order
    const char* refusal;             // empty: the start reaches the engine
  } cases[] = {
      {"/v1.41/containers/abc/start", R"({"Id":"abc","Mounts":[{"Type":"volume","Name":"swapdev","Source":"/var/lib/v/_data"}]})",
       {"swapdev"}, "leads through a link"},
      {"/v4.0.0/libpod/containers/abc/start", R"({"Id":"abc","HostConfig":{"Binds":["rbind:/x:ro"]}})", {"rbind"},
       "leads through a link"},
      {"/containers/abc/start",
       R"({"Id":"abc","Mounts":[{"Type":"volume","Name":"fine"}],"HostConfig":{"Mounts":[{"Type":"volume","Source":"fine"},{"Type":"volume","Source":"swapdev"}]}})",
       {"fine", "swapdev"}, "leads through a link"},
      {"/containers/abc/start", R"({"Id":"abc","Mounts":[{"Type":"volume","Name":"broken"}]})", {"broken"},
       "Failed to inspect volume broken"},
      {"/containers/abc/start",
       R"({"Id":"abc","Mounts":[{"Type":"volume","Name":"plain"},{"Type":"volume","Name":"other"},{"Type":"volume","Name":"fine"},{"Type":"volume","Name":"gone"}]})",
       {"plain", "other", "fine", "gone"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.inspect);
    RouterConfig cfg;
    cfg.MountRewriters = {std::make_shared<RefuseSwapped>()};
    GuestRouterFixture f(NewRouterGuest, cfg, c.inspect, volumes);
    ASSERT_TRUE(f.ok());
    std::string answer = f.Send("POST", c.target);
    auto seen = f.Seen();
    std::vector<std::string> asked;
    for (const auto& r : seen)
      if (r.Target.starts_with("/volumes/")) asked.push_back(r.Target.substr(9));
    EXPECT_EQ(asked, c.asked);
    ASSERT_FALSE(seen.empty());
    const bool started = seen.back().Method == "POST";
    if (*c.refusal) {
      EXPECT_EQ(Status(answer), "HTTP/1.1 500 Internal Server Error") << answer;
      EXPECT_NE(answer.find(c.refusal), std::string::npos) << answer;
      EXPECT_FALSE(started);
    } else {
      EXPECT_EQ(Status(answer), "HTTP/1.1 201 Created") << answer;
      EXPECT_TRUE(started);
    }
  }
}

}  // namespace
}  // namespace norvak::proxy::guest
