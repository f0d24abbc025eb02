#include "common/cmd/corehost/internal/handlers/app/app.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/app/grouped.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::app {
namespace {

using corehost::app::ChangeRequest;
using JSON = base::json::Any;

// The settings manager's part the routes call: changes go to the settings store as flat
// values, so the change callbacks and the next reads see them.
class fakeManager final : public corehost::app::App {
 public:
  fakeManager(std::shared_ptr<corehost::app::contentLoader> loader, std::shared_ptr<component::Settings<Settings>> view)
      : loader(std::move(loader)), view(std::move(view)) {}
  base::Error Cleanup() override { return {}; }
  GroupedSettings ConvertToGroupedSettings(const Settings& s) override {
    return corehost::app::convertToGroupedSettings(s, {8, 16384, false});
  }
  GroupedSettings GetGroupedSettings(const base::Context&) override { return ConvertToGroupedSettings(current()); }
  base::Error Initialize() override { return {}; }
  base::Error Reset(const base::Context&) override { return {}; }
  base::Error ResetWithRestart(const base::Context&) override {
    resets++;
    return resetErr;
  }
  base::Error Uninstall(const base::Context&, const std::string& dataFolder) override {
    uninstalledFolder = dataFolder;
    return {};
  }
  std::pair<corehost::app::ApplySettingsResult, base::Error> UpdateSettings(const base::Context&,
                                                                          const ChangeRequest& request) override {
    requests.push_back(request);
    settingsloader::Values values(request.begin(), request.end());
    base::Error err = loader->Update(values, "test");
    corehost::app::ApplySettingsResult r;
    static_cast<GroupedSettings&>(r) = ConvertToGroupedSettings(current());
    r.RestartVM = true;
    r.RestartVMReason = "cpus";
    return {r, err};
  }
  Settings current() { return view->Get(); }

  std::shared_ptr<corehost::app::contentLoader> loader;
  std::shared_ptr<component::Settings<Settings>> view;
  std::vector<ChangeRequest> requests;
  std::atomic<int> resets{0};
  base::Error resetErr;
  std::string uninstalledFolder;
};

class AppRoutes : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    paths::Init(paths::ModeHost);
    loader = std::make_shared<corehost::app::contentLoader>();
    loader->Provide({{"overrideProxyHttp", JSON("http://alice:s3cret@proxy.example:3128")}});
    loader->Provide({{"autoStart", JSON(true)}}, /*lock=*/true);
    factory = component::NewFactory(loader);
    manager = std::make_shared<fakeManager>(loader, component::NewSettings<Settings>(factory));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    backendCancel = cancel;
    handler = NewHandler(ctx, [this](base::Error cause) { cancelled.push_back(cause); },
                         factory, manager);
    server = MakeServer("BackendAPI", "BackendCMD");
    server->DenyAllOnRoutesWithoutMiddleware();
    server->RegisterHandlers({handler.get()});
    ServePipe(*server, "app-routes");
    auto tcp = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    vmAddress = (*tcp)->Addr();
    Serve(*server, std::move(*tcp));
  }
  void TearDown() override {
    IPCTest::TearDown();
    handler.reset();
    backendCancel();
  }

  // curl over the host pipe, or over a socket whose peers are not on the host (as the VM's are).
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Curl(const std::string& method, const std::string& path, const std::string& body, bool fromVM = false) {
    std::string cmd = "curl -sS -o - -w '\\n%{http_code}' -X " + method;
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    cmd += fromVM ? " http://" + vmAddress + path : " --unix-socket " + SocketPath("app-routes") + " http://ipc" + path;
    std::string out = ipc::testing::RunCommand(cmd);
    auto nl = out.rfind('\n');
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  std::unique_ptr<backend::Client> Client() {
    return backend::NewClientForPath("app-routes-test", R"(\\.\pipe\app-routes)");
  }

  std::shared_ptr<corehost::app::contentLoader> loader;
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<fakeManager> manager;
  std::shared_ptr<Handler> handler;
  std::vector<base::Error> cancelled;
  base::CancelFunc backendCancel;
  ipc::Server* server = nullptr;
  std::string vmAddress;
};

TEST_F(AppRoutes, RoutesAnswerWithTheirStatusAndShape) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string contains;  // a piece of the answer body
  } cases[] = {
      {"GET", "/app/settings/flat", "", 200, R"("cpus":)"},
      {"GET", "/app/settings/grouped", "", 200, R"("vm":{)"},
      {"GET", "/app/settings", "", 200, R"("desktop":{)"},
      {"POST", "/app/settings", R"({"cpus":3})", 200, R"("vm":{)"},
      {"POST", "/app/settings", R"([1,2])", 400, R"("message":)"},
      {"POST", "/app/settings", R"("cpus")", 400, R"("message":)"},
      {"POST", "/app/settings", R"({"cpus":)", 400, R"("message":)"},
      {"POST", "/app/fatal", R"({"not":"a string"})", 400, R"("message":)"},
      {"POST", "/app/quit", "", 200, ""},
      {"POST", "/app/uninstall", "", 200, ""},
      {"POST", "/app/reset", "", 200, ""},
      {"DELETE", "/app/settings", "", 405, ""},
  };
  for (const auto& c : cases) {
    Answer a = Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.method << " " << c.path << ": " << a.body;
    if (c.status == 200 && !c.contains.empty()) {
      EXPECT_TRUE(JSON::accept(a.body)) << a.body;
    }
  }
  // Only the one well-formed change reached the manager; the bad ones changed nothing.
  ASSERT_EQ(manager->requests.size(), 1u);
  EXPECT_EQ(manager->requests[0].at("cpus"), 3);
  EXPECT_EQ(cancelled.size(), 1u);  // the quit
  EXPECT_EQ(manager->resets.load(), 1);
  EXPECT_EQ(manager->uninstalledFolder, manager->current().DataFolder);
}

TEST_F(AppRoutes, HostOnlyRoutesRefuseCallersOutsideTheHost) {
  struct Case {
    std::string method, path, body;
    bool hostOnly;
  } cases[] = {
      {"POST", "/app/quit", "", true},
      {"POST", "/app/fatal", R"("boom")", true},
      {"POST", "/app/uninstall", "", true},
      {"POST", "/app/reset", "", true},
      {"GET", "/app/settings/flat", "", false},
      {"GET", "/app/settings/grouped", "", false},
      {"POST", "/app/settings", R"({"cpus":2})", true},
      {"GET", "/app/settings/events?x=1", "", true},
      {"GET", "/app/settings", "", false},
  };
  for (const auto& c : cases) {
    Answer a = Curl(c.method, c.path, c.body, /*fromVM=*/true);
    if (c.hostOnly) {
      EXPECT_EQ(a.status, 403) << c.path;
      EXPECT_EQ(JSON::parse(a.body).at("message"), "route not allowed from VM: " + c.method + " " + c.path);
    } else {
      EXPECT_EQ(a.status, 200) << c.path;
      EXPECT_EQ(a.body, Curl(c.method, c.path, c.body).body) << c.path;
    }
  }
  EXPECT_TRUE(manager->requests.empty());
  EXPECT_TRUE(cancelled.empty());
  EXPECT_EQ(manager->resets.load(), 0);
}

TEST_F(AppRoutes, TheBackendClientReadsAndChangesSettings) {
  auto client = Client();
  auto ctx = base::Context::Background();
  auto flat = client->GetFlatSettings(ctx);
  ASSERT_TRUE(flat.ok()) << flat.error().Message();
  auto grouped = client->GetGroupedSettings(ctx);
  ASSERT_TRUE(grouped.ok()) << grouped.error().Message();
  EXPECT_EQ(base::json::Marshal(*grouped).value(),
            base::json::Marshal(handler->GetGroupedSettings(ctx)).value());

  auto changed = client->UpdateSettings(ctx, JSON::parse(R"({"cpus":2})"));
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_TRUE(changed->Desktop.AutoStart);
  ASSERT_EQ(manager->requests.size(), 1u);
  EXPECT_EQ(manager->requests[0].at("cpus"), 2);
  std::string raw = Curl("POST", "/app/settings", R"({"cpus":2})").body;
  EXPECT_EQ(raw.find("restartVM"), std::string::npos) << raw;
}

TEST_F(AppRoutes, TheFlatFormHoldsEveryKeyWithBareValues) {
  FlatSettings flat = handler->GetFlatSettings(base::Context::Background()).value();
  JSON record = JSON::parse(base::json::Marshal(manager->current()).value());
  for (const auto& [key, value] : record.items()) EXPECT_TRUE(flat.count(key)) << key;
  EXPECT_EQ(flat.size(), record.size());
  EXPECT_EQ(flat.count("-"), 0u);
  EXPECT_EQ(flat.at("autoStart"), true);  // locked: the value only
  EXPECT_TRUE(flat.at("filesharingDirectories").is_array());
}

TEST_F(AppRoutes, ProxyPasswordsNeverLeaveInAnswers) {
  const std::string masked = "http://alice:" + std::string(kMaskedPassword) + "@proxy.example:3128";
  for (std::string path : {"/app/settings/flat", "/app/settings/grouped", "/app/settings"}) {
    Answer a = Curl("GET", path, "");
    EXPECT_EQ(a.body.find("s3cret"), std::string::npos) << path;
    EXPECT_NE(a.body.find(masked), std::string::npos) << path;
  }
  // Sending back what an answer showed keeps the stored password.
  Answer a = Curl("POST", "/app/settings", R"({"overrideProxyHttp":")" + masked + R"(","cpus":2})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(manager->current().OverrideProxyHTTP.Value, "http://alice:s3cret@proxy.example:3128");
  for (const auto& [level, line] : ipc::testing::CapturedLog::Get().Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(MaskProxyPassword, OnlyThePasswordIsMasked) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://u:p@h:1", "http://u:********@h:1"},
      {"u:p@h:1", "u:********@h:1"},
      {"http://u@h:1", "http://u@h:1"},
      {"http://h:1/a@b", "http://h:1/a@b"},
      {"https://u:p:q@h/x", "https://u:********@h/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskProxyPassword(c.in), c.out) << c.in;
}

TEST_F(AppRoutes, TheSettingsStreamSendsTheCurrentSettingsToEveryone) {
  ipc::testing::StreamingCurl first(SocketPath("app-routes"), "/app/settings/events");
  EXPECT_NE(first.Line().find(R"("vm":)"), std::string::npos);
  (void)first.Line();  // the blank line ending the event
  ipc::testing::StreamingCurl second(SocketPath("app-routes"), "/app/settings/events");
  EXPECT_NE(second.Line().find(R"("vm":)"), std::string::npos);
  EXPECT_NE(first.Line().find(R"("vm":)"), std::string::npos);
  (void)first.Line();
  // A change of an engine daemon configuration refreshes the stream too.
  ASSERT_FALSE(loader->Update({{"linuxNorvakdConfiguration", JSON::parse(R"({"debug":true})")}}, "test"));
  // The change reaches the stream (an event read before the change landed may come first).
  bool seen = false;
  for (int event = 0; event < 3 && !seen; event++) {
    std::string line = first.Line();
    ASSERT_NE(line.find(R"("vm":)"), std::string::npos) << line;
    seen = line.find(R"(\"debug\":true)") != std::string::npos;
    (void)first.Line();
  }
  EXPECT_TRUE(seen);
}

TEST_F(AppRoutes, AFatalErrorHoldsTheCallerUntilTheRequestEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false};
  base::Task caller("fatal", [&, ctx = ctx] {
    (void)handler->ReportFatalError(ctx, "disk gone");
    returned = true;
  });
  // The cause reaches the backend's cancel function while the caller is still held.
  ASSERT_TRUE(testmain::WaitUntil([&] { return !cancelled.empty(); })) << "the backend was never cancelled";
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(cancelled[0].Message(), "fatal error reported: disk gone");
  cancel();
  caller.Join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace norvak::corehost::handlers::app

namespace norvak::corehost::handlers::app {
namespace {

TEST_F(AppRoutes, AQuitThatHangsLeavesTheStacksInTheLogOnce) {
  auto& log = ipc::testing::CapturedLog::Get();
  // The quit returns only once the watchdog has spoken.
  auto slow = NewHandler(
      base::Context::Background(), [&log](base::Error) { log.WaitCount({"still quitting"}, 1); }, factory, manager,
      WatchdogLimits{std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(slow->QuitNorvakDesktop(ctx));
  cancel();
  auto lines = log.Matching({"still quitting"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].size(), std::string_view("still quitting").size() + 100) << lines[0];
}

}  // namespace
}  // namespace norvak::corehost::handlers::app
