// Sign-in through a running corehost against the cloud stand-in, and what the organisation's
// settings and policies bring about once signed in.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/auth/authentication/authentication.h"
#include "common/cmd/corehost/internal/systemproxy/peers_test.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/wardholdclient/client.h"
#include "platform/pipe.h"
#include "standins/cloud/cloud.h"
#include "standins/wardhold/wardhold_testing.h"
#include "standins/registry/layout.h"
#include "standins/registry/registry.h"
#include "tests/corehost_test.h"
#include "tests/tiny_model.h"

namespace norvak {
namespace {

// Sign-in against the cloud stand-in: the user interface opens the login page, the browser
// stand-in (the system's URL handler) signs in there and posts the callback link as the
// URL-scheme handler does; the tokens land in the user's credential store, the state stream
// tells each step, the token refreshes, and signing out clears the store.
class SignInTest : public CorehostTest {
 protected:
  void SetUp() override {
    CorehostTest::SetUp();
    auto s = standins::cloud::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    cloud_ = std::move(*s);
    trustAuthority(cloud_->CACertPEM(), "cloud");
    e2e::installProgram(NORVAK_BROWSER_STANDIN_PATH, root_ + "/.local/windows/System32/rundll32");
    std::ofstream(root_ + "/.config/Norvak/settings-store.json")
        << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "CredentialHelper": "plaintext"})";
  }

  base::Command& startSignedOut(std::string* out, const std::string& origin = "") {
    base::Command& c = start({"run", "-unattended"}, out,
                             {"HOME=" + root_, "NORVAK_CLOUD_ORIGIN=" + (origin.empty() ? cloud_->URL() : origin)});
    ping();
    return c;
  }

  // startSignedOut on a machine without the privileged service, where corehost downloads the
  // organisation's policy itself: the service goes once the engine's start has asked it what it
  // needed.
  base::Command& startSignedOutWithoutService(std::string* out) {
    base::Command& c = startSignedOut(out);
    awaitEngineStarting();
    service_.reset();
    return c;
  }

  std::string store() { return readFile(root_ + "/.norvak/plaintext-passwords.json"); }
  std::string familyFile() { return root_ + "/.config/Norvak/auth-token-family-creation-time.txt"; }

  // The body of a 200 answer.
  std::string ok(const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kBackendPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(answer.ends_with("\n200")) << path << ": " << answer;
    std::string got = answer.substr(0, answer.rfind('\n'));
    while (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  }

  // The type of the state stream's next record.
  static std::string nextState(ipc::testing::StreamingCurl& stream, base::json::Any* record = nullptr) {
    for (std::string line = stream.Line(); !line.empty(); line = stream.Line()) {
      if (!line.starts_with("data:")) continue;
      auto v = base::json::Any::parse(line.substr(5));
      if (record) *record = v;
      return v["type"].get<std::string>();
    }
    return "<end of stream>";
  }

  // Opens the login page and waits for the stand-in browser's sign-in to finish.
  void signInThroughTheBrowser() {
    ok("/registry/open-login", "{}");
    ASSERT_TRUE(e2e::await([&] { return ok("/registry/is-logged-in") == "true"; }, std::chrono::seconds(60)));
  }

  std::unique_ptr<standins::cloud::Server> cloud_;
};

// The sign-in survives a restart through the stored refresh token; a start without network
// keeps the stored sign-in for later instead of signing out.
TEST_F(SignInTest, TheSignInIsRestoredAtStartWithNetworkAndKeptWithout) {
  std::string out;
  {
    base::Command& corehost = startSignedOut(&out);
    signInThroughTheBrowser();
    terminate(corehost);
  }
  const std::string signedIn = store();
  const size_t refreshes = cloud_->RequestsTo("/oauth/token").size();
  {
    // The cloud's host does not resolve: nothing is refreshed, nothing erased.
    base::Command& corehost = startSignedOut(&out, "https://signin.invalid");
    ASSERT_TRUE(e2e::await([&] { return base::Contains(log(), "failed to fetch new access token"); })) << out;
    EXPECT_EQ(ok("/registry/is-logged-in"), "false");
    EXPECT_EQ(store(), signedIn);
    EXPECT_EQ(terminate(corehost), 0) << out;
  }
  base::Command& corehost = startSignedOut(&out);
  // Signed in once the organisations are listed, the last step of the restoration.
  base::json::Any info;
  ASSERT_TRUE(e2e::await(
      [&] {
        info = base::json::Any::parse(ok("/registry/info"));
        return info.contains("organizations");
      },
      std::chrono::seconds(60)))
      << out;
  EXPECT_EQ(ok("/registry/is-logged-in"), "true");
  EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size(), refreshes + 1);
  EXPECT_EQ(info["id"], "rowan");
  EXPECT_EQ(info["organizations"], base::json::Any::array({"acme"}));
  // The restored tokens were stored again: the old refresh token was used up.
  EXPECT_NE(store(), signedIn);
  EXPECT_EQ(terminate(corehost), 0) << out;
}

// An organisation that allows only its members: a user of another one ends signed out with
// nothing stored, and the state stream names the allowed organisations.
TEST_F(SignInTest, AUserOutsideTheAllowedOrganisationsIsSignedOut) {
  std::filesystem::create_directories(root_ + "/.local/programdata/NorvakDesktop");
  std::ofstream(root_ + "/.local/programdata/NorvakDesktop/registry.json") << R"({"allowedOrgs":["initech"]})";
  std::string out;
  base::Command& corehost = startSignedOut(&out);
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  ipc::testing::StreamingCurl stream(*socket, "/registry/state", {"-m", "60"});
  base::json::Any record;
  EXPECT_EQ(nextState(stream, &record), "LoggedOutRestricted");
  EXPECT_EQ(record["orgNames"], base::json::Any::array({"initech"}));
  EXPECT_EQ(base::json::Any::parse(ok("/registry/info"))["mustLogIn"], true);
  ok("/registry/open-login", "{}");
  // The user's data arrives, then the restriction ends the sign-in.
  bool sawUser = false;
  std::string state;
  do {
    state = nextState(stream, &record);
    sawUser = sawUser || state == "UserdataReceived";
  } while (!(sawUser && state == "LoggedOutRestricted") && state != "LoginSuccess" && state != "<end of stream>");
  EXPECT_EQ(state, "LoggedOutRestricted") << out;
  EXPECT_EQ(record["orgNames"], base::json::Any::array({"initech"}));
  EXPECT_EQ(ok("/registry/is-logged-in"), "false");
  auto stored = base::json::Any::parse(store());
  for (auto& [key, entry] : stored["auths"].items()) EXPECT_FALSE(entry.contains("auth")) << key;
  EXPECT_EQ(terminate(corehost), 0) << out;
}

// The organisation's settings reach a signed-in user from the account-settings service with
// the sign-in's token, are signed by the privileged service and applied with their locks. A
// fetch that fails (a digest that does not match, a server error) keeps the last good
// settings; a cached copy edited by hand no longer verifies and is dropped.
TEST_F(SignInTest, TheOrganisationSettingsAreFetchedAfterSignInCheckedAndApplied) {
  // The privileged service on its own pipe: only it holds the key that signs the cache.
  wardhold::testing::Service service(NORVAK_WARDHOLD_PATH, dir_.path() + "/wardhold",
                                     {"--pipe", std::string(wardholdclient::kPipePath)});
  ASSERT_TRUE(service.Start());
  const std::string locked = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})";
  const std::string fetch = "/v2/account-settings/compliance/fetch/desktop/admin_settings/v1";
  cloud_->AccountSettings().SetSettings(locked);
  const std::string cache = root_ + "/.config/Norvak/cloud-settings.json";
  // Whether autoStart is held by the organisation: a change of it is refused.
  auto autoStartLocked = [&] {
    auto [answer, err] = curl(kBackendPipe, "/app/settings", R"({"autoStart":false})");
    return !err && !answer.ends_with("\n200");
  };
  std::string out;
  auto stop = [&](base::Command& corehost) {
    EXPECT_EQ(terminate(corehost), 0) << out;
  };
  {
    base::Command& corehost = startSignedOut(&out);
    EXPECT_FALSE(autoStartLocked()) << "no organisation settings before the sign-in";
    signInThroughTheBrowser();
    ASSERT_TRUE(e2e::await(autoStartLocked, std::chrono::seconds(60))) << out;
    auto fetched = cloud_->RequestsTo(fetch);
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back().Header.Get("Authorization"),
              "Bearer " + base::json::Any::parse(ok("/registry/token")).get<std::string>());
    EXPECT_TRUE(std::filesystem::exists(cache));
    stop(corehost);
  }
  // Each failing fetch at the next start leaves the cached settings in force.
  struct Failure {
    std::string name;
    std::function<void()> arrange;
    std::string logged;
  };
  const std::vector<Failure> failures = {
      {"a digest that does not match",
       [&] {
         cloud_->AccountSettings().SetSettings(R"({"configurationFileVersion": 2, "autoStart": {"locked": false, "value": false}})");
         cloud_->AccountSettings().SetDigest("sha256:0000");
       },
       "does not match expected digest"},
      {"a server error", [&] { cloud_->FailNext(fetch, 503, 1000); }, "error getting cloud settings"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    f.arrange();
    const size_t before = cloud_->RequestsTo(fetch).size();
    base::Command& corehost = startSignedOut(&out);
    ASSERT_TRUE(e2e::await([&] { return cloud_->RequestsTo(fetch).size() > before && base::Contains(log(), f.logged); },
                           std::chrono::seconds(60)))
        << out;
    EXPECT_TRUE(autoStartLocked());
    stop(corehost);
  }
  // Edited by hand, the cache no longer verifies: it is deleted and nothing of it applies.
  std::string edited = readFile(cache);
  ASSERT_NE(edited.find("true"), std::string::npos);
  edited.replace(edited.find("true"), 4, "false");
  std::ofstream(cache) << edited;
  base::Command& corehost = startSignedOut(&out, "https://signin.invalid");
  EXPECT_FALSE(autoStartLocked());
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_TRUE(base::Contains(log(), "verifying cloud settings from files")) << log();
  stop(corehost);
  // The token never reached the log.
  for (const auto& r : cloud_->RequestsTo(fetch)) {
    const std::string auth = r.Header.Get("Authorization");
    ASSERT_TRUE(auth.starts_with("Bearer "));
    EXPECT_EQ(log().find(auth.substr(7)), std::string::npos);
  }
}

// The registry access policy is downloaded the way the system proxy routes the organisation's
// service: through the proxy of the settings, here a real one that the sign-in goes through too.
TEST_F(SignInTest, ThePolicyDownloadTakesTheSystemProxysRoute) {
  corehost::systemproxy::testing::peer proxy(corehost::systemproxy::testing::peer::tinyproxy);
  if (!proxy.problem().empty()) GTEST_SKIP() << proxy.problem();
  std::filesystem::create_directories(root_ + "/.local/programdata/NorvakDesktop");
  std::ofstream(root_ + "/.local/programdata/NorvakDesktop/registry.json") << R"({"allowedOrgs":["acme"]})";
  cloud_->SetPolicy("acme", R"({"enabled": true, "allowed": [{"value": "registry.acme.example"}]})");
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  const std::string upstream = "http://" + proxy.addr();
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "CredentialHelper": "plaintext",)"
      << R"( "ProxyHttpMode": "manual", "OverrideProxyHttps": ")" << upstream << R"(",)"
      << R"( "OverrideProxyHttp": ")" << upstream << R"("})";
  std::string out;
  base::Command& corehost = startSignedOutWithoutService(&out);
  signInThroughTheBrowser();
  ASSERT_TRUE(e2e::await([&] { return base::Contains(log(), "will download Vetgate policy via proxy " + upstream); },
                         std::chrono::seconds(60)))
      << log();
  EXPECT_FALSE(base::Contains(log(), "will download Vetgate policy directly"));
  ASSERT_TRUE(e2e::await([&] { return base::json::Any::parse(ok("/registry/access"))["enabled"] == true; })) << log();
  EXPECT_EQ(terminate(corehost), 0) << out;
}

// A member of an organisation that restricts its registries signs in on a machine without the
// privileged service: corehost downloads the organisation's policy itself, through its own
// proxy, and "/registry/access" answers it. The download's kept-alive connection holds up no
// stop.
TEST_F(SignInTest, TheOrganisationsRegistryPolicyIsDownloadedServedAndHoldsUpNoStop) {
  std::filesystem::create_directories(root_ + "/.local/programdata/NorvakDesktop");
  std::ofstream(root_ + "/.local/programdata/NorvakDesktop/registry.json") << R"({"allowedOrgs":["acme"]})";
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  cloud_->SetPolicy("acme", R"({"enabled": true, "allowed": [{"value": "registry.acme.example"}, {"value": "10.9.0.0/16"}]})");
  std::string out;
  base::Command& corehost = startSignedOutWithoutService(&out);
  signInThroughTheBrowser();
  const std::string policyPath = "/v2/orgs/acme/settings/vetgate/policy";
  ASSERT_TRUE(e2e::await([&] { return !cloud_->RequestsTo(policyPath).empty(); }, std::chrono::seconds(60))) << log();
  base::json::Any policy;
  ASSERT_TRUE(e2e::await([&] {
    policy = base::json::Any::parse(ok("/registry/access"));
    return policy["enabled"] == true;
  })) << policy.dump() << "\n" << log();
  std::vector<std::string> allowed;
  for (const auto& v : policy["access"]["allowed"]) allowed.push_back(v["value"].get<std::string>());
  ASSERT_GE(allowed.size(), 2u) << policy.dump();
  EXPECT_EQ(std::vector<std::string>(allowed.begin(), allowed.begin() + 2),
            (std::vector<std::string>{"registry.acme.example", "10.9.0.0/16"}));
  EXPECT_TRUE(base::Contains(log(), "will download Vetgate policy directly")) << log();
  auto fetched = cloud_->RequestsTo(policyPath);
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.back().Header.Get("Authorization"),
            "Bearer " + base::json::Any::parse(ok("/registry/token")).get<std::string>());

  ::kill(corehost.Pid(), SIGTERM);
  auto ended = std::async(std::launch::async, [&] { return corehost.Wait(); });
  // The pool keeps the download's connection for 90 s; the stop is far quicker than that.
  if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "corehost was still stopping 30 s after SIGTERM";
    ::kill(corehost.Pid(), SIGKILL);
  }
  ended.get().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

TEST_F(SignInTest, TheWholeRoadFromTheLoginPageToSigningOut) {
  std::string out;
  base::Command& corehost = startSignedOut(&out);
  auto socket = platform::PipeSocketPath(kBackendPipe);
  ASSERT_TRUE(socket.ok());
  // Bounded: a record that never comes ends the stream with curl's time-out.
  ipc::testing::StreamingCurl stream(*socket, "/registry/state", {"-m", "60"});
  EXPECT_EQ(nextState(stream), "LoggedOutOk");

  // Tokens that expire within the minute: the next token read refreshes them.
  cloud_->SetExpiresIn(30);
  ok("/registry/open-login", "{}");
  // The restoration at start may publish the signed-out state once more.
  std::string first = nextState(stream);
  if (first == "LoggedOutOk") first = nextState(stream);
  EXPECT_EQ(first, "CodeReceived");
  base::json::Any record;
  EXPECT_EQ(nextState(stream, &record), "UserdataReceived");
  EXPECT_EQ(record["username"], "rowan");
  ASSERT_EQ(nextState(stream, &record), "LoginSuccess") << out;
  const std::string access = record["accessToken"].get<std::string>();
  EXPECT_EQ(ok("/registry/is-logged-in"), "true");
  auto info = base::json::Any::parse(ok("/registry/info"));
  EXPECT_EQ(info["id"], "rowan");
  EXPECT_EQ(info["email"], "rowan@example.com");
  EXPECT_EQ(info["organizations"], base::json::Any::array({"acme"}));
  EXPECT_EQ(info["token"], access);
  // The engine API proxy's control state hears of the sign-in; the token stays out of it.
  {
    ipc::testing::StreamingCurl control(*socket, "/proxy-control", {"-m", "30"});
    std::string line;
    for (line = control.Line(); !line.empty() && !base::Contains(line, R"("Username":"rowan")"); line = control.Line()) {
    }
    EXPECT_TRUE(base::Contains(line, R"("Username":"rowan")")) << "the proxy-control stream ended";
    EXPECT_FALSE(base::Contains(line, access));
  }

  // The hub token is the registry password; the OAuth tokens sit beside it.
  auto stored = base::json::Any::parse(store());
  for (const char* key : {"https://index.norvak.io/v1/", "https://index.norvak.io/v1/access-token",
                          "https://index.norvak.io/v1/refresh-token"}) {
    EXPECT_TRUE(stored["auths"].contains(key)) << key << " in " << stored.dump();
  }
  struct stat st {};
  ASSERT_EQ(::stat(familyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Within a minute of its expiry the token is refreshed before it is handed out.
  const size_t refreshesBefore = cloud_->RequestsTo("/oauth/token").size();
  auto token = base::json::Any::parse(ok("/registry/token")).get<std::string>();
  EXPECT_NE(token, access);
  EXPECT_EQ(cloud_->RequestsTo("/oauth/token").size(), refreshesBefore + 1);
  EXPECT_EQ(nextState(stream, &record), "LoginSuccess");
  EXPECT_EQ(record["accessToken"], token);

  EXPECT_EQ(ok("/registry/logout", "{}"), "");
  EXPECT_EQ(nextState(stream), "LoggedOutOk");
  EXPECT_EQ(ok("/registry/is-logged-in"), "false");
  stored = base::json::Any::parse(store());
  for (auto& [key, entry] : stored["auths"].items()) EXPECT_FALSE(entry.contains("auth")) << key;
  EXPECT_FALSE(std::filesystem::exists(familyFile()));
  EXPECT_EQ(cloud_->LiveRefreshTokens(), 0u);  // revoked
  auto opened = standins::launchrecord::Read(records_ + "/rundll32.jsonl");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].Argv.at(2), cloud_->URL() + "/logout?client_id=" + corehost::auth::authentication::ProductionConfig().ClientID);

  EXPECT_EQ(terminate(corehost), 0) << out;
  // No token or secret reached the log.
  const std::string logged = log();
  for (const std::string& secret : {access, token}) EXPECT_EQ(logged.find(secret), std::string::npos);
  for (const auto& r : cloud_->RequestsTo("/oauth/token")) {
    auto body = base::json::Any::parse(r.Body);
    for (const char* k : {"code", "code_verifier", "refresh_token"}) {
      if (body.contains(k)) {
        EXPECT_EQ(logged.find(body[k].get<std::string>()), std::string::npos) << k;
      }
    }
  }
}

// An image digest asked of the registry goes with the signed-in user's registry credentials:
// none while signed out, the hub account and its token once signed in. The engine here is a
// recording one on the Windows engine's pipe, which the engine API proxy serves as the current
// engine when Windows containers are chosen, on a host whose service starts them.
TEST_F(SignInTest, AnImageDigestFromTheRegistryCarriesTheSignedInUsersCredentials) {
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "UseWindowsContainers": true, "CredentialHelper": "plaintext"})";
  service_->SetHost(R"({"features": {"Microsoft-Hyper-V": "enabled", "Containers": "enabled"}, "windowsContainersStart": true})");
  auto enginePipe = platform::PipeSocketPath(R"(\\.\pipe\norvak_engine_windows)");
  ASSERT_TRUE(enginePipe.ok());
  std::filesystem::create_directories(std::filesystem::path(*enginePipe).parent_path());
  const std::string digest = "sha256:" + std::string(64, 'a');
  auto engine = httpclient::httptest::Server::Start(
      [&](const httpclient::httptest::RecordedRequest& r) {
        if (base::Contains(r.Target, "/distribution/")) {
          return httpclient::httptest::Reply{
              200, {{"Content-Type", "application/json"}},
              R"({"Descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json","digest":")" + digest +
                  R"(","size":1}})"};
        }
        // The engine's system information: a Windows engine, whose starting containers get the
        // host's names.
        if (base::HasSuffix(r.Target, "/info")) {
          return httpclient::httptest::Reply{200, {{"Content-Type", "application/json"}}, R"({"OSType":"windows"})"};
        }
        return httpclient::httptest::Reply{200, {{"Api-Version", "1.48"}, {"Content-Type", "text/plain"}}, "OK"};
      },
      {.unix_path = *enginePipe});
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  // The registry credentials the engine was handed with the last digest asked, decoded.
  auto lastAuth = [&]() -> base::json::Any {
    std::string encoded;
    for (const auto& r : (*engine)->Requests()) {
      if (base::Contains(r.Target, "/distribution/")) encoded = r.Header.Get("X-Registry-Auth");
    }
    if (encoded.empty()) return nullptr;
    auto json = base::Base64Decode(base::ReplaceAll(base::ReplaceAll(encoded, "-", "+"), "_", "/"));
    return json.ok() ? base::json::Any::parse(*json) : base::json::Any("undecodable: " + encoded);
  };
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out,
                                  {"HOME=" + root_, "NORVAK_CLOUD_ORIGIN=" + cloud_->URL()});
  ping();
  EXPECT_EQ(ok("/images/repo-digest?image=alpine:3"), "\"" + digest + "\"") << out;
  EXPECT_EQ(lastAuth(), nullptr);

  signInThroughTheBrowser();
  EXPECT_EQ(ok("/images/repo-digest?image=alpine:3"), "\"" + digest + "\"") << out;
  base::json::Any auth = lastAuth();
  EXPECT_EQ(auth["username"], "rowan") << auth.dump();
  EXPECT_EQ(auth["serveraddress"], "norvak.io") << auth.dump();
  EXPECT_TRUE(auth["password"].get<std::string>().starts_with("hub-token-")) << auth.dump();
  EXPECT_EQ(terminate(corehost), 0) << out;
  EXPECT_EQ(log().find(auth["password"].get<std::string>()), std::string::npos);
  // The Windows-containers engine ran through the service, and the stop ended it there.
  EXPECT_TRUE(base::Contains(log(), "running Windows Containers engine")) << log();
  const std::vector<std::string> routes = service_->Routes();
  for (const char* route : {"/windowscontainers/start", "/windowscontainers/stop"}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), route), routes.end()) << route << ": " << base::Join(routes, " ");
  }
}

// A model pull obeys the organisation's registry access policy: a registry it does not allow is
// refused with the administrators' message and nothing is stored; the same registry by the
// address that the policy allows serves the pull.
TEST_F(SignInTest, AModelPullObeysTheOrganisationsRegistryPolicy) {
  std::filesystem::create_directories(root_ + "/.local/programdata/NorvakDesktop");
  std::ofstream(root_ + "/.local/programdata/NorvakDesktop/registry.json") << R"({"allowedOrgs":["acme"]})";
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json") << R"({"appVersion": "9.9.9"})";
  cloud_->SetPolicy("acme", R"({"enabled": true, "allowed": [{"value": "registry.acme.example"}, {"value": "127.0.0.1/32"}]})");
  auto reg = standins::registry::Server::Start({}).value();
  ASSERT_FALSE(e2e::PushTinyModel(dir_.path(), reg->Host() + "/ns/tiny:q"));
  const std::string port = reg->Host().substr(reg->Host().rfind(':') + 1);
  std::string out;
  base::Command& corehost = startSignedOutWithoutService(&out);
  signInThroughTheBrowser();
  ASSERT_TRUE(e2e::await([&] { return base::json::Any::parse(ok("/registry/access"))["enabled"] == true; },
                         std::chrono::seconds(60)))
      << log();
  // The route sees the downloaded policy at once; the system proxy, which refuses the pull, is
  // handed it only once the background refresh has started, the step that logs this line.
  ASSERT_TRUE(e2e::await([&] { return base::Contains(log(), "Vetgate will perform a refresh"); },
                         std::chrono::seconds(60)))
      << log();
  constexpr const char* kInferencePipe = R"(\\.\pipe\norvakInference)";
  auto pull = [&](const std::string& ref) { return curl(kInferencePipe, "/models/create", R"({"from": ")" + ref + R"("})"); };

  const size_t pushed = reg->Requests().size();
  auto [refused, refusedErr] = pull("localhost:" + port + "/ns/tiny:q");
  ASSERT_FALSE(refusedErr) << refusedErr.Message();
  EXPECT_TRUE(refused.ends_with("\n500")) << refused;
  EXPECT_TRUE(base::Contains(refused, "Access to localhost has been restricted by your administrators")) << refused;
  EXPECT_EQ(curl(kInferencePipe, "/models").first, "[]\n\n200");

  const auto seen = reg->Requests();
  std::string reached;
  for (size_t i = pushed; i < seen.size(); ++i) reached += " " + seen[i].Method + " " + seen[i].Target;
  EXPECT_EQ(seen.size(), pushed) << "the refused pull reached the registry:" << reached;
  auto [pulled, pulledErr] = pull(reg->Host() + "/ns/tiny:q");
  ASSERT_FALSE(pulledErr) << pulledErr.Message();
  EXPECT_TRUE(pulled.starts_with("Downloaded: ") && pulled.ends_with("\n200")) << pulled;
  EXPECT_EQ(terminate(corehost), 0) << out;
}

constexpr const char* kExtensionsPipe = R"(\\.\pipe\norvakExtensionManagerAPI)";

// An administrator's private marketplace, built with the installation's addonward while the
// desktop runs: `init` writes the starting files, `generate` describes an image that skopeo
// pushed to a registry (its icon fetched through corehost's HTTP proxy pipe), `apply` installs
// policy and folder machine-wide, and once the user signs in the store routes list what the
// folder offers, marked private, and refuse anything else.
TEST_F(SignInTest, AnAdministratorsPrivateMarketplaceFromAddonwardIsWhatTheStoreOffersOnceSignedIn) {
  if (!base::LookPath("skopeo").ok()) GTEST_SKIP() << "skopeo is not installed (scripts/setup installs it)";
  // Its tokens, like the icon, come through corehost's HTTP proxy pipe.
  auto reg = standins::registry::Server::Start({.token_auth = true});
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  auto icons = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& req) {
    if (req.Target == "/icon.svg") return httpclient::httptest::Reply{.Body = "<svg/>"};
    return httpclient::httptest::Reply{.Status = 404};
  });
  ASSERT_TRUE(icons.ok());
  standins::registry::LayoutImage image;
  image.labels = {{"com.norvak.desktop.extension.api.version", ">= 0.2.0"},
                  {"com.norvak.desktop.extension.icon", (*icons)->URL() + "/icon.svg"},
                  {"org.opencontainers.image.vendor", "Org"},
                  {"org.opencontainers.image.description", "d"},
                  {"org.opencontainers.image.title", "Private"}};
  const std::string layout = dir_.path() + "/layout";
  ASSERT_TRUE(standins::registry::WriteLayout(layout, "1.0.0", image).ok());
  ASSERT_FALSE(standins::registry::SkopeoCopy(**reg, dir_.path() + "/skopeo", layout, "1.0.0", "org/private:1.0.0"));
  const std::string repo = (*reg)->Host() + "/org/private";

  // The organisation keeps no settings in the cloud, which would take the file's place.
  for (const char* path : {"/v2/account-settings/compliance/fetch/desktop/admin_settings/v1",
                           "/v2/account-settings/settings/desktop/admin_settings/v1"}) {
    cloud_->AccountSettings().Set("GET", path, {.Status = 404, .Body = R"({"message":"not found"})"});
  }
  std::string out;
  base::Command& corehost = startSignedOut(&out);
  const std::string admin = dir_.path() + "/app/resources/bin/addonward.exe", work = dir_.path() + "/work";
  auto addonward = [&](std::vector<std::string> args) {
    base::Command c(admin, std::move(args));
    c.Env = std::vector<std::string>{"NORVAK_PIPE_DIR=" + dir_.path() + "/pipes", "NORVAK_FOLDERS_ROOT=" + root_,
                                     "HOME=" + root_, "PATH=/usr/bin:/bin"};
    std::string both;
    c.Stdout = base::Stdio::Capture(&both);
    c.Stderr = base::Stdio::Capture(&both);
    c.Run().IgnoreError();  // the exit code is what counts
    return std::make_pair(c.ExitCode(), both);
  };
  auto [initCode, initOut] = addonward({"init", "-o", work});
  ASSERT_EQ(0, initCode) << initOut;
  EXPECT_TRUE(base::Contains(initOut, work + "/admin-settings.json file created.")) << initOut;
  std::ofstream(work + "/extensions.txt", std::ios::app) << "\n" << repo << ":1.0.0\n";
  auto [genCode, genOut] = addonward({"generate", "-e", work + "/extensions.txt", "-o", work});
  ASSERT_EQ(0, genCode) << genOut << "\n" << out;
  EXPECT_TRUE(base::Contains(genOut, "1 out of 1 extensions updated")) << genOut;
  EXPECT_EQ(1u, (*icons)->Requests().size()) << genOut;
  auto [applyCode, applyOut] = addonward({"apply", "-s", work});
  ASSERT_EQ(0, applyCode) << applyOut;
  EXPECT_TRUE(base::Contains(applyOut, "Private marketplace applied to Norvak Desktop.")) << applyOut;

  // The policy holds for a signed-in user: from the sign-in on, the store routes offer what the
  // installed folder lists, marked private.
  signInThroughTheBrowser();
  std::string store;
  EXPECT_TRUE(await([&] {
    auto [b, err] = curl(kExtensionsPipe, "/store");
    store = b;
    if (!err && base::Contains(b, "org/private")) return true;
    (void)curl(kExtensionsPipe, "/store/reload", "{}");
    return false;
  })) << store << "\n" << out;
  EXPECT_TRUE(base::Contains(store, R"("image":")" + repo + R"(:1.0.0","name":"Private")")) << store;
  EXPECT_TRUE(base::HasSuffix(store, R"(],"isPrivate":true,"adminContactURL":""})" "\n\n200")) << store;
  const std::string machine = root_ + "/.local/programdata/NorvakDesktop/extension-marketplace";
  EXPECT_TRUE(base::Contains(store, "file://" + machine + "/" + (*reg)->Host() + "_org_private/127_0_0_1/icon.svg"))
      << store;
  EXPECT_EQ("<svg/>", readFile(machine + "/" + (*reg)->Host() + "_org_private/127_0_0_1/icon.svg"));
  auto [refused, refusedErr] = curl(kExtensionsPipe, "/extensions/org%2Fother%3A1.0.0/install");
  EXPECT_TRUE(base::Contains(refused, "only extensions distributed through your Marketplace are allowed"))
      << refused;

  ::kill(corehost.Pid(), SIGTERM);
  EXPECT_FALSE(corehost.Wait()) << out;
  (*icons)->Close();
  (*reg)->Close();
}

}  // namespace
}  // namespace norvak
