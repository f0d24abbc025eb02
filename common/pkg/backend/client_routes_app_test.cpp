// The route cases of the application: settings, the engine, installation, questions to the user,
// navigation, sign-in and Kubernetes.
#include <gtest/gtest.h>

#include "common/pkg/backend/client_testing.h"
#include "common/pkg/backend/constants/constants.h"

namespace norvak::backend {

std::vector<Case> AppRouteCases() {
  return {
      // application settings
      {"GetFlatSettings", "GET", "/app/settings/flat", "/app/settings/flat", "",
       R"({"autoStart":true,"cpus":4,"filesharingDirectories":["/src"]})",
       [](Client& c, const base::Context& ctx) {
         auto flat = Value(c.GetFlatSettings(ctx));
         EXPECT_EQ(flat.at("cpus"), 4);
         EXPECT_EQ(flat.at("filesharingDirectories"), JSON::parse(R"(["/src"])"));
       }},
      {"GetGroupedSettings", "GET", "/app/settings/grouped", "/app/settings/grouped", "",
       R"({"desktop":{"autoStart":true},"vm":{"resources":{"cpus":{"max":8,"min":1,"value":6}}}})",
       [](Client& c, const base::Context& ctx) {
         auto g = Value(c.GetGroupedSettings(ctx));
         EXPECT_TRUE(g.Desktop.AutoStart);
         EXPECT_EQ(g.Vm.Resources.Cpus.Max, 8);
         EXPECT_EQ(g.Vm.Resources.Cpus.Value, 6);
       }},
      {"UpdateSettings", "POST", "/app/settings", "/app/settings", R"({"desktop":{"autoStart":false}})",
       R"({"desktop":{"autoStart":false}})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_FALSE(Value(c.UpdateSettings(ctx, JSON::parse(R"({"desktop":{"autoStart":false}})"))).Desktop.AutoStart);
       }},
      // engine, state, pause, idle
      Send("CleanupEngine", "POST", "/engine/cleanup", R"({"hyperv":false,"windowsContainers":true,"wsl2":true})",
           &Client::CleanupEngine, engine::Cleanup{false, true, true}),
      Send("RestartEngine", "POST", "/engine/restart", R"({"openContainerView":true})", &Client::RestartEngine,
           engine::RestartInfo{true}),
      Send("SwitchEngine", "POST", "/engine/switch", R"({"mode":"windows"})", &Client::SwitchEngine,
           engine::Switch{"windows"}),
      Get("GetBackendState", "GET", "/backend/state",
          R"({"norvak":"running","isPaused":true,"mode":"linux","sessionID":"s","state":"running"})",
          &Client::GetBackendState, state::BackendState{"running", "", "", true, "linux", "", "", "s", "running"}),
      Get("GetPauseStatus", "GET", "/pause/status", R"({"isPaused":false,"pauseText":"resumed"})",
          &Client::GetPauseStatus, pause::Status{false, "", "resumed"}),
      Send("ApiCallStart", "POST", "/idle/api-call-start", R"({"method":"GET","urlPath":"/containers/json"})",
           &Client::ApiCallStart, idle::ApiCall{"GET", "", "/containers/json", "", ""}),
      Send("ApiCallStop", "POST", "/idle/api-call-stop", R"({"userAgent":"cli/1"})", &Client::ApiCallStop,
           idle::ApiCall{"", "", "", "", "cli/1"}),
      Get("GetIdle", "GET", "/idle", R"j({"busyReason":["1 container(s)"],"containers":1,"vmRunning":true})j",
          &Client::GetIdle, [] {
            idle::Status s;
            s.BusyReason = {"1 container(s)"};
            s.Containers = 1;
            s.VmRunning = true;
            return s;
          }()),
      Get("GetIdleMetrics", "GET", "/idle/metrics", R"({"timeRunning":12.5})", &Client::GetIdleMetrics,
          idle::Metrics{0, 12.5}),
      Send("OnTimedActivity", "POST", "/idle/timed-activity", R"({"duration":5000000000,"name":"build"})",
           &Client::OnTimedActivity, idle::TimedActivity{5000000000, "build"}),
      // installation, host and constants
      Get("CheckInstall", "GET", "/install/check",
          R"({"binariesBasePath":"/b","hasCliPlugins":true,"invalidSocketMessage":"","invalidSockets":false,)"
          R"("missingBinaries":[{"name":"norvak"}],"valid":false})",
          &Client::CheckInstall, install::State{"/b", true, "", false, {{"", "norvak", ""}}, false, {}}),
      Send("FinishInstall", "POST", "/install/finish",
           R"({"configureShellCompletion":true,"norvakBinInstallPath":"user","enableDefaultNorvakSocket":false,)"
           R"("enableIntegrityCheck":true,"enablePrivilegedPorts":false,"installType":"per-user",)"
           R"("updateHostsFile":false,"wslInstallMode":"auto"})",
           &Client::FinishInstall, install::Settings{true, "user", false, true, false, "per-user", false, "auto"}),
      Get("GetConstants", "GET", "/constants",
          R"({"askpassBinary":"a.exe","norvakAskmateBinary":"norvak","norvakBinary":"n.exe"})", &Client::GetConstants,
          constants::Constants{"a.exe", "norvak", "n.exe"}),
      Get("GetEnforcement", "GET", "/enforcement", R"({"signIn":true})", &Client::GetEnforcement,
          constants::Enforcement{{"signIn", true}}),
      Get("GetVersions", "GET", "/versions", R"({"appVersion":"4.1.0","linuxVersion":"6.6"})", &Client::GetVersions,
          [] {
            versions::Versions v;
            v.AppVersion = "4.1.0";
            v.LinuxVersion = "6.6";
            return v;
          }()),
      Get("GetDefaultEditor", "GET", "/system/editor", R"({"id":"vscode","name":"Visual Studio Code"})",
          &Client::GetDefaultEditor, system::Editor{"vscode", "Visual Studio Code"}),
      {"OpenDefaultEditor", "POST", "/system/editor", "/system/editor?path=C%3A%5Csrc&wslDistro=Ubuntu", "",
       R"({"id":"goland","name":"Goland"})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.OpenDefaultEditor(ctx, "C:\\src", "Ubuntu")), (system::Editor{"goland", "Goland"}));
       }},
      {"OpenDefaultEditor without distribution", "POST", "/system/editor", "/system/editor?path=", "", "",
       // The route answers as in the case above; only the query differs.
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.OpenDefaultEditor(ctx, "", "")).Id, "goland"); }},
      Get("GetSystemInfo", "GET", "/system/info", R"({"os":"windows","osMajorVersion":"windows 11 pro"})",
          &Client::GetSystemInfo, system::HostInfo{"windows", "windows 11 pro"}),
      Get("GetCertificates", "GET", "/certificates",
          R"({"authorities":"-----BEGIN CERTIFICATE-----\n","client":{"r.io/ca.crt":"x"}})", &Client::GetCertificates,
          certificates::Certificates{"-----BEGIN CERTIFICATE-----\n", {{"r.io/ca.crt", "x"}}}),
      Get("GetTelemetryConfig", "GET", "/telemetry", R"({"systemTelemetryEnabled":true,"userId":"u"})",
          &Client::GetTelemetryConfig, telemetry::TelemetryConfig{true, "u"}),
      Send("SetCurrentTestInfo", "POST", "/tests/info", R"({"name":"e2e-1"})", &Client::SetCurrentTestInfo,
           tests::TestInfo{"e2e-1"}),
      // questions to the user
      {"DisplayMessageBox", "POST", "/notify/messagebox/display", "/notify/messagebox/display",
       R"({"buttons":[{"label":"OK"},{"label":"Docs","url":"https://d"}],"description":"d","kind":"question",)"
       R"("title":"t"})",
       R"({"buttonClicked":"OK","id":"b1"})",
       [](Client& c, const base::Context& ctx) {
         notify::MessageBox box{{{"OK", ""}, {"Docs", "https://d"}}, "d", "question", "", "t"};
         EXPECT_EQ(Value(c.DisplayMessageBox(ctx, box)), (notify::MessageBoxResponse{"OK", "b1", false}));
       }},
      Send("HandleMessageBoxResponse", "POST", "/notify/messagebox/response",
           R"({"buttonClicked":"Cancel","id":"b1","optout":true})", &Client::HandleMessageBoxResponse,
           notify::MessageBoxResponse{"Cancel", "b1", true}),
      Send("AbortProxyLogin", "POST", "/notify/httpproxy/abort", R"({"id":"p1"})", &Client::AbortProxyLogin,
           notify::PasswordPrompt{"p1"}),
      Send("SubmitProxyLogin", "POST", "/notify/httpproxy/password", R"({"id":"p1","password":"s3","username":"me"})",
           &Client::SubmitProxyLogin, notify::Credentials{false, "p1", "s3", "me"}),
      // dashboard navigation
      Send("OpenDevEnvironments", "POST", "/dashboard/dev-envs", R"({"url":"norvak-desktop://dev-envs?x=1"})",
           &Client::OpenDevEnvironments, dashboard::Request{"norvak-desktop://dev-envs?x=1"}),
      {"OpenExtensionTab", "POST", "/dashboard/extension-tab", "/dashboard/extension-tab?extensionId=acme%2Fext",
       R"({"url":"u#f"})", "",
       [](Client& c, const base::Context& ctx) { NoError(c.OpenExtensionTab(ctx, "acme/ext", {"u#f"})); }},
      Send("OpenExtensionsMarketplace", "POST", "/dashboard/marketplace", R"({"url":"m"})",
           &Client::OpenExtensionsMarketplace, dashboard::Request{"m"}),
      // sign-in and registry access
      Send("CompleteLogin", "POST", "/registry/complete-login", R"({"url":"norvak-desktop://login?code=c"})",
           &Client::CompleteLogin, registry::Session{"norvak-desktop://login?code=c"}),
      Get("GetLoginInfo", "GET", "/registry/info",
          R"({"baseURL":"https://hub","email":"e","id":"me","organizations":["o"],"token":"t","uuid":"u"})",
          &Client::GetLoginInfo, registry::NorvakHubInfo{"https://hub", "e", "me", false, {"o"}, "t", "u"}),
      Get("GetLoginSession", "GET", "/registry/login-session", R"({"url":"https://login"})", &Client::GetLoginSession,
          registry::Session{"https://login"}),
      Get("GetSignupSession", "GET", "/registry/signup-session", R"({"url":"https://signup"})",
          &Client::GetSignupSession, registry::Session{"https://signup"}),
      Send("OpenBrowserForLogin", "POST", "/registry/open-login", R"({"loginHint":"me"})", &Client::OpenBrowserForLogin,
           registry::Auth0Info{"", "me"}),
      Send("PostToNotificationCenter", "POST", "/registry/state", R"({"message":"m","type":"info"})",
           &Client::PostToNotificationCenter, registry::Message{"m", "info"}),
      {"GetRegistryAccess", "GET", "/registry/access", "/registry/access", "",
       R"({"access":{"allowed":[{"value":"r.io"}]},"enabled":true,)"
       R"("times":{"refresh_after":"2025-01-02T03:04:05Z","refresh_grace_period_ends":"2025-01-03T03:04:05Z"}})",
       [](Client& c, const base::Context& ctx) {
         auto p = Value(c.GetRegistryAccess(ctx));
         EXPECT_TRUE(p.Enabled);
         ASSERT_EQ(p.Access.Allowed.size(), 1u);
         EXPECT_EQ(p.Access.Allowed[0].Value, "r.io");
         EXPECT_EQ(base::FormatRFC3339(*p.Times.RefreshAfter.t), "2025-01-02T03:04:05Z");
         EXPECT_EQ(p.Times.RefreshGracePeriodInterval, 0);
       }},
      // Kubernetes
      Get("GetKubernetesState", "GET", "/kubernetes",
          R"({"content":{"mode":"kubeadm","nodeCount":1,"version":"v1.32.2"},"source":"kubernetes","status":"running"})",
          &Client::GetKubernetesState,
          kubernetes::State{{"kubeadm", 1, "", 0, "v1.32.2"}, "", "", "kubernetes", "running", 0}),
      Get("RunKubernetesDashboard", "POST", "/kubernetes/dashboard/run", R"({"dashboardUrl":"http://d"})",
          &Client::RunKubernetesDashboard, kubernetes::RunKubernetesDashboardResponse{"http://d", ""})
  };
}

}  // namespace norvak::backend
