// The plug-in calls on a fixture engine: the exact requests, the install and upgrade flows with
// their privileges, and the stream an install hands back.
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {
namespace {

namespace plugin = api::types::plugin;

using testing::CloseStream;
using testing::Fixture;
using testing::JSONReply;
using testing::PathOf;
using testing::RecordedRequest;

const base::Context kBg = base::Context::Background();


// Everything the stream carries and the error that ended it (none for a normal end).
std::pair<std::string, base::Error> Drain(const httpclient::Body& body) {
  std::string out;
  char buf[7];  // small reads, so the copy has to wait for the reader more than once
  for (;;) {
    auto n = body->Read(buf, sizeof(buf));
    if (!n.ok()) {
      body->Close().IgnoreError();
      if (n.error() == base::ErrEOF) return {out, {}};
      return {out, n.error()};
    }
    out.append(buf, *n);
  }
}

std::vector<std::string> MethodsAndTargets(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.Method + " " + r.Target);
  return out;
}

TEST(PluginOps, EachCallSendsItsRequest) {
  struct Case {
    std::string name;
    std::function<base::Error(Client&)> call;
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;  // value "" = present and empty
  };
  api::types::filters::Args enabled;
  enabled.Add("enabled", "true");
  const Case cases[] = {
      {"list", [](Client& c) { return c.PluginList(kBg, {}).error(); }, "GET", "/v1.48/plugins", "", {}},
      {"list with filters", [&](Client& c) { return c.PluginList(kBg, enabled).error(); }, "GET",
       "/v1.48/plugins?filters=%7B%22enabled%22%3A%7B%22true%22%3Atrue%7D%7D", "", {}},
      {"inspect trims", [](Client& c) { return std::get<1>(c.PluginInspectWithRaw(kBg, " p ")); }, "GET",
       "/v1.48/plugins/p/json", "", {}},
      {"enable sends a zero time-out", [](Client& c) { return c.PluginEnable(kBg, "p", {}); }, "POST",
       "/v1.48/plugins/p/enable?timeout=0", "", {}},
      {"enable with a time-out", [](Client& c) { return c.PluginEnable(kBg, "p", {30}); }, "POST",
       "/v1.48/plugins/p/enable?timeout=30", "", {}},
      {"disable without force sends no query", [](Client& c) { return c.PluginDisable(kBg, "p", {}); }, "POST",
       "/v1.48/plugins/p/disable", "", {}},
      {"disable with force", [](Client& c) { return c.PluginDisable(kBg, "p", {true}); }, "POST",
       "/v1.48/plugins/p/disable?force=1", "", {}},
      {"remove", [](Client& c) { return c.PluginRemove(kBg, "\tp", {}); }, "DELETE", "/v1.48/plugins/p", "", {}},
      {"remove with force", [](Client& c) { return c.PluginRemove(kBg, "p", {true}); }, "DELETE",
       "/v1.48/plugins/p?force=1", "", {}},
      {"set", [](Client& c) { return c.PluginSet(kBg, "p", std::vector<std::string>{"DEBUG=1", "x"}); }, "POST",
       "/v1.48/plugins/p/set", "[\"DEBUG=1\",\"x\"]\n", {}},
      {"set of no list sends null", [](Client& c) { return c.PluginSet(kBg, "p", std::nullopt); }, "POST",
       "/v1.48/plugins/p/set", "null\n", {}},
      {"create sends the archive and the name unchanged",
       [](Client& c) { return c.PluginCreate(kBg, httpclient::StringBody("tar bytes"), {" my/plugin:1 "}); },
       "POST", "/v1.48/plugins/create?name=+my%2Fplugin%3A1+", "tar bytes", {{"Content-Type", "application/x-tar"}}},
      {"push carries the credentials", [](Client& c) { return CloseStream(c.PluginPush(kBg, "p", "creds")); }, "POST",
       "/v1.48/plugins/p/push", "", {{"X-Registry-Auth", "creds"}}},
      {"push carries empty credentials too", [](Client& c) { return CloseStream(c.PluginPush(kBg, "p", "")); }, "POST",
       "/v1.48/plugins/p/push", "", {{"X-Registry-Auth", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([](const RecordedRequest& r) {
      if (r.Method == "GET" && PathOf(r) == "/v1.48/plugins") return JSONReply(200, "[]");
      return JSONReply(200, "{}");
    }, {WithVersion("1.48")});
    ASSERT_TRUE(f.client);
    base::Error err = c.call(*f.client);
    EXPECT_FALSE(err) << err.Message();
    testing::ExpectOneRequest(f.Requests(), c.method, c.target, c.headers, c.body);
  }
}

// Blank names, version gates and bad references end a call before any request.
TEST(PluginOps, ArgumentErrorsSendNothing) {
  plugin::PluginInstallOptions good;
  good.RemoteRef = "example/fsdriver:latest";
  plugin::PluginInstallOptions upper;
  upper.RemoteRef = "Example/FSDRIVER";
  plugin::PluginInstallOptions empty_ref;
  const std::string blank = "invalid plugin name or ID: value is empty";
  testing::ExpectRefusedBeforeSending({
      {"inspect", "1.48", [](Client& c) { return std::get<1>(c.PluginInspectWithRaw(kBg, " ")); }, blank, true},
      {"enable", "1.48", [](Client& c) { return c.PluginEnable(kBg, "", {}); }, blank, true},
      {"disable", "1.48", [](Client& c) { return c.PluginDisable(kBg, "\n", {true}); }, blank, true},
      {"remove", "1.48", [](Client& c) { return c.PluginRemove(kBg, " ", {}); }, blank, true},
      {"set", "1.48", [](Client& c) { return c.PluginSet(kBg, " ", std::nullopt); }, blank, true},
      {"push", "1.48", [](Client& c) { return CloseStream(c.PluginPush(kBg, "", "creds")); }, blank, true},
      {"upgrade checks the name before the version", "1.25",
       [&](Client& c) { return CloseStream(c.PluginUpgrade(kBg, " ", good)); }, blank, true},
      {"upgrade needs 1.26", "1.25", [&](Client& c) { return CloseStream(c.PluginUpgrade(kBg, "p", good)); },
       "\"plugin upgrade\" requires API version 1.26, but the Norvak daemon API version is 1.25", false},
      {"install of an upper-case reference", "1.48", [&](Client& c) { return CloseStream(c.PluginInstall(kBg, "", upper)); },
       "invalid remote reference: invalid reference format: repository name (FSDRIVER) must be lowercase", false},
      {"install of no reference", "1.48", [&](Client& c) { return CloseStream(c.PluginInstall(kBg, "n", empty_ref)); },
       "invalid remote reference: invalid reference format", false},
      {"upgrade of a bad reference", "1.48", [&](Client& c) { return CloseStream(c.PluginUpgrade(kBg, "p", upper)); },
       "invalid remote reference: invalid reference format: repository name (FSDRIVER) must be lowercase", false},
  });
}

TEST(PluginOps, Answers) {
  const std::string record =
      R"({"Id":"abc","Name":"example/fsdriver:latest","Enabled":true,"Settings":{"Args":[],"Env":["DEBUG=0"]},)"
      R"("Config":{"Interface":{"Socket":"fsdriver.sock","Types":["norvak.volumedriver/1.0"]},"rootfs":{"type":"layers"}}})";
  Fixture f([&](const RecordedRequest& r) {
    const std::string path = PathOf(r);
    if (path == "/v1.48/plugins") return JSONReply(200, "[" + record + ",null]");
    if (path == "/v1.48/plugins/missing/json") return JSONReply(404, R"({"message":"plugin \"missing\" not found"})");
    return JSONReply(200, record);
  }, {WithVersion("1.48")});
  ASSERT_TRUE(f.client);

  auto listed = f.client->PluginList(kBg, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  const auto& list = *listed;
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0]);
  EXPECT_FALSE(list[1]);
  EXPECT_EQ(list[0]->ID, "abc");
  EXPECT_TRUE(list[0]->Enabled);
  ASSERT_TRUE(list[0]->Config.Interface.Types);
  ASSERT_EQ(list[0]->Config.Interface.Types->size(), 1u);
  EXPECT_EQ((*list[0]->Config.Interface.Types)[0], (plugin::PluginInterfaceType{"volumedriver", "norvak", "1.0"}));
  ASSERT_TRUE(list[0]->Config.Rootfs);
  EXPECT_EQ(list[0]->Config.Rootfs->Type, "layers");

  auto [p_got, err] = f.client->PluginInspectWithRaw(kBg, "example/fsdriver:latest");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(p_got.record);
  EXPECT_EQ(p_got.record->Settings.Env, std::vector<std::string>{"DEBUG=0"});
  EXPECT_EQ(p_got.raw, record);

  auto [none_got, missing] = f.client->PluginInspectWithRaw(kBg, "missing");
  EXPECT_FALSE(none_got.record);
  EXPECT_TRUE(none_got.raw.empty());
  EXPECT_TRUE(errdefs::IsNotFound(missing));
  EXPECT_EQ(missing.Message(), "Error response from daemon: plugin \"missing\" not found");
}

// The install flow against an engine whose answers each case chooses.
struct InstallEngine {
  std::string privileges = R"([{"Name":"network","Description":"","Value":["host"]}])";
  bool unauthorized_unless_fresh = false;  // the privileges query answers 401 unless the credentials are "fresh"
  bool name_header = true;
  int set_status = 200;
  int enable_status = 200;

  Fixture Start() const {
    return Fixture([*this](const RecordedRequest& r) {
      const std::string path = PathOf(r);
      if (path == "/v1.48/plugins/privileges") {
        if (unauthorized_unless_fresh && r.Header.Get("X-Registry-Auth") != "fresh") {
          return JSONReply(401, R"({"message":"authentication required"})");
        }
        return JSONReply(200, privileges);
      }
      if (path == "/v1.48/plugins/pull" || base::HasSuffix(path, "/upgrade")) {
        testing::Reply reply = JSONReply(200, "{\"status\":\"Pulling\"}\n{\"status\":\"Download complete\"}\n");
        if (name_header) reply.Headers.emplace_back("Norvak-Plugin-Name", "example/fsdriver:latest");
        return reply;
      }
      if (base::HasSuffix(path, "/set")) return JSONReply(set_status, R"({"message":"bad setting"})");
      if (base::HasSuffix(path, "/enable")) return JSONReply(enable_status, R"({"message":"cannot enable"})");
      return JSONReply(404, R"({"message":"unexpected"})");
    }, {WithVersion("1.48")});
  }
};

TEST(PluginOps, Install) {
  const std::string progress = "{\"status\":\"Pulling\"}\n{\"status\":\"Download complete\"}\n";
  const std::string privileges_q = "GET /v1.48/plugins/privileges?remote=example%2Ffsdriver";
  const std::string pull_q = "POST /v1.48/plugins/pull?name=fsdriver&remote=example%2Ffsdriver";
  const std::string enable_q = "POST /v1.48/plugins/example/fsdriver:latest/enable?timeout=0";
  const std::string set_q = "POST /v1.48/plugins/example/fsdriver:latest/set";
  struct Case {
    std::string name;
    InstallEngine engine;
    std::function<void(plugin::PluginInstallOptions&)> options;
    std::optional<bool> accept;  // the answer of AcceptPermissionsFunc; no function when absent
    std::string call_error;      // the install call's own error; "" = it returns a stream
    std::string stream_error;    // the stream's last read error; "" = a normal end
    std::vector<std::string> want_requests;
    int want_accept_calls;
  };
  InstallEngine normal;
  InstallEngine no_privileges;
  no_privileges.privileges = "[]";
  InstallEngine null_privileges;
  null_privileges.privileges = "null";
  InstallEngine unauthorized;
  unauthorized.unauthorized_unless_fresh = true;
  InstallEngine enable_fails;
  enable_fails.enable_status = 500;
  InstallEngine set_fails;
  set_fails.set_status = 500;
  InstallEngine nameless;
  nameless.name_header = false;
  auto none = [](plugin::PluginInstallOptions&) {};
  auto fresh = [](plugin::PluginInstallOptions& o) {
    o.PrivilegeFunc = [](const base::Context&) -> base::Result<std::string> { return std::string("fresh"); };
  };
  const Case cases[] = {
      {"accepted privileges, then enabled", normal, none, true, "", "", {privileges_q, pull_q, enable_q}, 1},
      {"an empty privilege list is not shown", no_privileges, none, true, "", "", {privileges_q, pull_q, enable_q},
       0},
      {"no privilege list at all", null_privileges, none, true, "", "", {privileges_q, pull_q, enable_q}, 0},
      {"accept all does not ask", normal, [](plugin::PluginInstallOptions& o) { o.AcceptAllPermissions = true; },
       false, "", "", {privileges_q, pull_q, enable_q}, 0},
      {"no accept function does not ask", normal, none, std::nullopt, "", "", {privileges_q, pull_q, enable_q}, 0},
      {"a refusal sends no pull", normal, none, false, "permission denied while installing plugin example/fsdriver", "",
       {privileges_q}, 1},
      {"unauthorized without a privilege function", unauthorized, none, true,
       "Error response from daemon: authentication required", "", {privileges_q}, 0},
      {"unauthorized asks once more with fresh credentials", unauthorized, fresh, true, "", "",
       {privileges_q, privileges_q, pull_q, enable_q}, 1},
      {"disabled without arguments is never enabled", normal,
       [](plugin::PluginInstallOptions& o) { o.Disabled = true; }, true, "", "", {privileges_q, pull_q}, 1},
      {"arguments are set before enabling", normal,
       [](plugin::PluginInstallOptions& o) { o.Args = {"DEBUG=1"}; }, true, "", "",
       {privileges_q, pull_q, set_q, enable_q}, 1},
      {"an enable failure is the stream's error", enable_fails, none, true, "",
       "Error response from daemon: cannot enable", {privileges_q, pull_q, enable_q}, 1},
      {"a set failure skips enabling", set_fails, [](plugin::PluginInstallOptions& o) { o.Args = {"X=1"}; }, true, "",
       "Error response from daemon: bad setting", {privileges_q, pull_q, set_q}, 1},
      {"a pull without the plug-in's name", nameless, none, true, "", "invalid plugin name or ID: value is empty",
       {privileges_q, pull_q}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = c.engine.Start();
    ASSERT_TRUE(f.client);
    plugin::PluginInstallOptions options;
    options.RemoteRef = "example/fsdriver";
    options.RegistryAuth = "caller";
    c.options(options);
    auto accept_calls = std::make_shared<std::atomic<int>>(0);
    if (c.accept) {
      options.AcceptPermissionsFunc = [accept_calls, answer = *c.accept](
                                          const base::Context&,
                                          const plugin::PluginPrivileges& p) -> base::Result<bool> {
        EXPECT_EQ(p.items.at(0).Name, "network");
        ++*accept_calls;
        return answer;
      };
    }
    auto stream = f.client->PluginInstall(kBg, "fsdriver", options);
    if (!c.call_error.empty()) {
      ASSERT_FALSE(stream.ok());
      EXPECT_EQ(stream.error().Message(), c.call_error);
    } else {
      ASSERT_TRUE(stream.ok()) << stream.error().Message();
      auto [got, err] = Drain(*stream);
      EXPECT_EQ(got, progress);
      EXPECT_EQ(err ? err.Message() : "", c.stream_error);
    }
    if (base::HasPrefix(c.call_error, "Error response")) {
      EXPECT_TRUE(errdefs::IsUnauthorized(stream.error()));
    }
    EXPECT_EQ(*accept_calls, c.want_accept_calls);
    auto reqs = f.Requests();
    EXPECT_EQ(MethodsAndTargets(reqs), c.want_requests);
    for (const auto& r : reqs) {
      if (PathOf(r) == "/v1.48/plugins/pull") {
        // The credentials from the privilege function served the privileges query only.
        EXPECT_EQ(r.Header.Get("X-Registry-Auth"), "caller");
        EXPECT_EQ(r.Body, c.engine.privileges + "\n");
      }
      if (PathOf(r) == "/v1.48/plugins/example/fsdriver:latest/set") {
        EXPECT_EQ(r.Body, "[\"" + options.Args.at(0) + "\"]\n");
      }
    }
  }
}

// A caller's own accept error and privilege-function error come back unchanged.
TEST(PluginOps, CallbackErrorsComeBackUnchanged) {
  InstallEngine unauthorized;
  unauthorized.unauthorized_unless_fresh = true;
  const base::Error mine = base::Error::New("no terminal to ask");
  struct Case {
    std::string name;
    InstallEngine engine;
    std::function<void(plugin::PluginInstallOptions&)> options;
  };
  const Case cases[] = {
      {"accept", InstallEngine{},
       [&](plugin::PluginInstallOptions& o) {
         o.AcceptPermissionsFunc = [&](const base::Context&, const plugin::PluginPrivileges&) -> base::Result<bool> {
           return mine;
         };
       }},
      {"privilege function", unauthorized,
       [&](plugin::PluginInstallOptions& o) {
         o.PrivilegeFunc = [&](const base::Context&) -> base::Result<std::string> { return mine; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = c.engine.Start();
    ASSERT_TRUE(f.client);
    plugin::PluginInstallOptions options;
    options.RemoteRef = "example/fsdriver";
    c.options(options);
    auto stream = f.client->PluginInstall(kBg, "fsdriver", options);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), mine);
    for (const auto& r : f.Requests()) EXPECT_NE(PathOf(r), "/v1.48/plugins/pull");
  }
}

TEST(PluginOps, Upgrade) {
  Fixture f = InstallEngine{}.Start();
  ASSERT_TRUE(f.client);
  plugin::PluginInstallOptions options;
  options.RemoteRef = "example/fsdriver:2";
  options.RegistryAuth = "caller";
  options.AcceptAllPermissions = true;
  options.Args = {"ignored"};
  auto stream = f.client->PluginUpgrade(kBg, " fsdriver ", options);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  auto [got, err] = Drain(*stream);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "{\"status\":\"Pulling\"}\n{\"status\":\"Download complete\"}\n");
  auto reqs = f.Requests();
  EXPECT_EQ(MethodsAndTargets(reqs), (std::vector<std::string>{
                                         "GET /v1.48/plugins/privileges?remote=example%2Ffsdriver%3A2",
                                         "POST /v1.48/plugins/fsdriver/upgrade?remote=example%2Ffsdriver%3A2",
                                     }));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header.Get("X-Registry-Auth"), "caller");
  EXPECT_EQ(reqs[1].Body, "[{\"Name\":\"network\",\"Description\":\"\",\"Value\":[\"host\"]}]\n");
}

}  // namespace
}  // namespace norvak::engineclient::client
