#include <gtest/gtest.h>

#include "common/pkg/backend/client_testing.h"

namespace norvak::backend {
namespace {

// A call that sends `record` as its body and reads nothing back.
template <typename R>
Case Send(std::string name, std::string verb, std::string path, std::string body,
          base::Error (Client::*method)(const base::Context&, const R&), R record) {
  return Case{name, verb, path, path, body, "", [method, record](Client& c, const base::Context& ctx) {
                NoError((c.*method)(ctx, record));
              }};
}

// A call without a body whose answer must decode to `want`.
template <typename T>
Case Get(std::string name, std::string verb, std::string path, std::string answer,
         base::Result<T> (Client::*method)(const base::Context&), T want) {
  return Case{name, verb, path, path, "", answer, [method, want](Client& c, const base::Context& ctx) {
                EXPECT_EQ(Value((c.*method)(ctx)), want);
              }};
}

}  // namespace

std::vector<Case> RecordRouteCases() {
  std::vector<Case> cases = {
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
          &Client::RunKubernetesDashboard, kubernetes::RunKubernetesDashboardResponse{"http://d", ""}),
      // file sharing and synchronised shares
      Send("ShareDirectory", "POST", "/filesharing/share", R"({"directory":"C:\\src"})", &Client::ShareDirectory,
           filesharing::Share{"C:\\src"}),
      Send("UnshareDirectory", "POST", "/filesharing/unshare", R"({"directory":"D:\\"})", &Client::UnshareDirectory,
           filesharing::Share{"D:\\"}),
      Send("LockDirectory", "POST", "/locks/lock-directory", R"({"containerId":"c1","path":"C:\\data"})",
           &Client::LockDirectory, locks::DirectoryLock{"c1", "C:\\data"}),
      {"CreateSyncwrightFileShare", "POST", "/syncwright/file-shares", "/syncwright/file-shares",
       R"({"hostPath":"C:\\src"})", R"({"fileShareID":"fs1"})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.CreateSyncwrightFileShare(ctx, {"C:\\src", {}})).FileShareID, "fs1");
       }},
      {"GetSyncwrightFileShares", "GET", "/syncwright/file-shares", "/syncwright/file-shares", "",
       R"([{"compression":{"algorithm":""},"ignore":{"paths":["node_modules"],"syntax":"","vcs":true},)"
       R"("permissions":{},"symlink":{"mode":""},"watch":{"mode":"","pollingInterval":0},)"
       R"("alpha":{"connected":true,"path":"C:\\src","protocol":"local","scanned":true,"files":3},)"
       R"("beta":{"connected":false,"path":"/src","protocol":"engine",)"
       R"("stagingProgress":{"path":"a","receivedSize":1,"expectedSize":2,"receivedFiles":1,"expectedFiles":2,)"
       R"("totalReceivedSize":1}},)"
       R"("conflicts":[{"root":"r","alphaChanges":[{"path":"p","old":null,"new":{"kind":"file","digest":"d"}}],)"
       R"("betaChanges":[]}],"creatingVersion":"1","creationTime":"t","identifier":"fs1","paused":false,)"
       R"("status":"watching","version":1}])",
       [](Client& c, const base::Context& ctx) {
         auto shares = Value(c.GetSyncwrightFileShares(ctx));
         ASSERT_EQ(shares.size(), 1u);
         const auto& s = shares[0];
         EXPECT_EQ(s.Identifier, "fs1");
         EXPECT_EQ(s.Ignore.Paths, (std::vector<std::string>{"node_modules"}));
         EXPECT_TRUE(s.Alpha.Connected);
         EXPECT_EQ(s.Alpha.Files, 3);
         ASSERT_TRUE(s.Beta.StagingProgress.has_value());
         EXPECT_EQ(s.Beta.StagingProgress->ExpectedFiles, 2);
         ASSERT_EQ(s.Conflicts.size(), 1u);
         ASSERT_EQ(s.Conflicts[0].AlphaChanges.size(), 1u);
         EXPECT_EQ(s.Conflicts[0].AlphaChanges[0].Old, nullptr);
         ASSERT_NE(s.Conflicts[0].AlphaChanges[0].New, nullptr);
         EXPECT_EQ(s.Conflicts[0].AlphaChanges[0].New->Digest, "d");
       }},
      Get("GetSyncwrightFileSharesConfig", "GET", "/syncwright/file-shares/config",
          R"({"active":true,"compose":{"manageBindMounts":true}})", &Client::GetSyncwrightFileSharesConfig,
          syncwright::FileSharesConfig{true, {true}}),
      // volumes
      {"AddVolumeBackup", "POST", "/volume/data/backup", "/volume/data/backup",
       R"({"backup":{"fileName":"d.tar","path":"C:\\b","type":"FileBackup","image":"","registryImage":""},)"
       R"("overwriteData":true,"recurrence":{"frequency":"weekly","time":"2025-01-01T09:30:00Z","weekDays":[1,3]}})",
       "",
       [](Client& c, const base::Context& ctx) {
         volumebackup::BackupSchedule s;
         s.Backup = {"d.tar", "C:\\b", "FileBackup", "", ""};
         s.OverwriteData = true;
         s.Recurrence.Frequency = "weekly";
         s.Recurrence.Time.t = *base::ParseRFC3339("2025-01-01T09:30:00Z");
         s.Recurrence.WeekDays = {1, 3};
         NoError(c.AddVolumeBackup(ctx, "data", s));
       }},
      {"UpdateVolumeBackup", "PUT", "/volume/data/backup", "/volume/data/backup",
       R"({"backup":{"fileName":"","path":"","type":"ImageBackup","image":"img","registryImage":""},)"
       R"("overwriteData":false,"recurrence":{"frequency":"monthly","monthDay":3,"time":"2025-01-01T09:30:00Z"}})",
       "",
       [](Client& c, const base::Context& ctx) {
         volumebackup::BackupSchedule s;
         s.Backup = {"", "", "ImageBackup", "img", ""};
         s.Recurrence = {"monthly", 3, *base::ParseRFC3339("2025-01-01T09:30:00Z"), {}};
         NoError(c.UpdateVolumeBackup(ctx, "data", s));
       }},
      {"ExportVolumeToCloud", "POST", "/volume/export/cloud", "/volume/export/cloud?volume=data",
       R"({"cloudType":"aws","url":"https://b.s3.amazonaws.com"})", "",
       [](Client& c, const base::Context& ctx) {
         NoError(c.ExportVolumeToCloud(ctx, "data", {"aws", "https://b.s3.amazonaws.com"}));
       }},
      {"ExportVolumeToRegistry", "POST", "/volume/export/registry", "/volume/export/registry?volume=data",
       R"({"reference":"r.io/v:1"})", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ExportVolumeToRegistry(ctx, "data", {"", "r.io/v:1"})); }},
      {"ImportVolumeFromRegistry", "POST", "/volume/import/registry", "/volume/import/registry?volume=v+1",
       R"({"base64EncodedAuth":"e30=","reference":"r.io/v:1"})", "",
       [](Client& c, const base::Context& ctx) {
         NoError(c.ImportVolumeFromRegistry(ctx, "v 1", {"e30=", "r.io/v:1"}));
       }},
      Get("GetVolumeProgress", "GET", "/volume/progress", R"({"data":"clone"})", &Client::GetVolumeProgress,
          std::map<std::string, volumebackup::Action>{{"data", "clone"}}),
      // network debugging and the proxy lock
      Get("GetPortForwards", "GET", "/network/port-forwards",
          R"([{"proto":"tcp","mode":"IPv4-only","out_ip":"127.0.0.1","out_port":80,"in_ip":"10.0.0.2","in_port":8080}])",
          &Client::GetPortForwards,
          std::vector<debug::PortForward>{{"tcp", "IPv4-only", "127.0.0.1", 80, "", "10.0.0.2", 8080, "", ""}}),
      {"GetTcpStats", "GET", "/network/tcp", "/network/tcp", "",
       R"({"c1":{"dstIP":"1.2.3.4","dstPort":443,"openAt":"2025-01-01T00:00:00.5Z","openFor":"1m30.25s"}})",
       [](Client& c, const base::Context& ctx) {
         auto all = Value(c.GetTcpStats(ctx));
         ASSERT_EQ(all.count("c1"), 1u);
         EXPECT_EQ(all["c1"].DstPort, 443);
         EXPECT_EQ(all["c1"].OpenFor, "1m30.25s");
         EXPECT_EQ(base::FormatRFC3339Nano(*all["c1"].OpenAt.t), "2025-01-01T00:00:00.5Z");
       }},
      Send("LockProxy", "POST", "/proxy/lock", R"({"timeout":30000000000})", &Client::LockProxy,
           proxy::Info{30000000000}),
      // diagnostics
      Get("GatherDiagnostics", "POST", "/diagnostics/gather", R"({"id":"ABC/20250314093005","path":"C:\\d.zip"})",
          &Client::GatherDiagnostics, diagnostics::Bundle{"ABC/20250314093005", "C:\\d.zip"}),
      Get("GetDiagnosticsStatus", "GET", "/diagnostics/status", R"({"state":"running"})",
          &Client::GetDiagnosticsStatus, diagnostics::Status{"running"}),
      Send("UploadDiagnostics", "POST", "/diagnostics/upload", R"({"id":"ABC/1","path":"p"})",
           &Client::UploadDiagnostics, diagnostics::Bundle{"ABC/1", "p"}),
      // modules, usage analytics and experiments
      {"GetAvailableUpdates", "GET", "/modules/updates", "/modules/updates", "",
       R"([{"module":{"currentVersion":"1","label":"L","name":"m","source":{"digest":"d","image":"i","type":"t"},)"
       R"("type":"plugin","version":"2"},"type":"update_available"}])",
       [](Client& c, const base::Context& ctx) {
         auto updates = Value(c.GetAvailableUpdates(ctx));
         ASSERT_EQ(updates.size(), 1u);
         EXPECT_EQ(updates[0].Type, "update_available");
         EXPECT_EQ(updates[0].Module.Name, "m");
       }},
      {"GetModuleList", "GET", "/modules", "/modules", "", "{}",
       [](Client& c, const base::Context& ctx) { EXPECT_TRUE(Value(c.GetModuleList(ctx)).Modules.empty()); }},
      Send("IncreaseUsageCount", "POST", "/usage", R"({"command":"run","count":2})", &Client::IncreaseUsageCount,
           analytics::Usage{"run", "", 2, 0, 0, "", ""}),
      {"Track", "POST", "/analytics/track", "/analytics/track", R"({"body":{"n":1},"event":"e"})", "",
       [](Client& c, const base::Context& ctx) { NoError(c.Track(ctx, {{{"n", 1}}, "e"})); }},
      {"UpdateImageUsage", "POST", "/usage/image", "/usage/image",
       R"({"image":"alpine","labels_total":2,"mounts":[{"readOnly":true,"target":"/d","type":"bind"}],"tty":true})",
       "",
       [](Client& c, const base::Context& ctx) {
         analytics::ImageUsage u;
         u.Image = "alpine";
         u.LabelsTotal = 2;
         u.Mounts = {{true, "/d", "bind"}};
         u.Tty = true;
         NoError(c.UpdateImageUsage(ctx, u));
       }},
      Send("UpdateNorvakCliUsage", "POST", "/usage/norvak-cli", R"({"flag":"--debug","verbose":true})",
           &Client::UpdateNorvakCliUsage, analytics::NorvakCliUsage{0, "--debug", "", true}),
      {"GetExperiment", "GET", "/experiments", "/experiments?name=onboarding", "",
       R"({"enabled":true,"variables":null})",
       [](Client& c, const base::Context& ctx) {
         auto e = Value(c.GetExperiment(ctx, "onboarding"));
         EXPECT_TRUE(e.Enabled);
         EXPECT_FALSE(e.Variables.has_value());
       }},
      Send("TrackExperiment", "POST", "/experiments/track", R"({"name":"shown"})", &Client::TrackExperiment,
           experiments::Event{"shown", {}}),
      // command-line contexts
      Get("GetCurrentCLIContext", "GET", "/clicontext", R"({"isCurrent":true,"name":"desktop-linux","type":"Desktop"})",
          &Client::GetCurrentCLIContext, clicontext::CliContext{true, "desktop-linux", "Desktop"}),
      {"UseCLIContext", "POST", "/clicontext/remote", "/clicontext/remote", "",
       R"({"isCurrent":true,"name":"remote","type":"Other"})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.UseCLIContext(ctx, "remote")), (clicontext::CliContext{true, "remote", "Other"}));
       }},
      // cloud and remote engines
      Send("CloudConnect", "POST", "/cloud/connect", R"({"accountName":"acme"})", &Client::CloudConnect,
           cloud::CloudConnectRequest{"acme"}),
      Get("CloudStatus", "GET", "/cloud/status", R"({"engineStatus":"ESReady","status":"CSEnabled"})",
          &Client::CloudStatus, cloud::CloudStatusResponse{"", "", "ESReady", "", "CSEnabled"}),
      Get("GetCloudAccounts", "GET", "/cloud/accounts", R"({"orgs":[{"orgname":"acme"}],"user":{}})",
          &Client::GetCloudAccounts, cloud::CloudAccounts{{{"", "", "", "acme"}}, {}}),
      Get("GetCloudDaemonInfo", "GET", "/cloud/daemon/info", R"({"pid":42,"version":"1.2"})",
          &Client::GetCloudDaemonInfo, cloud::CloudDaemonInfo{0, "", "", 42, "1.2"}),
      {"CreateCloudEngine", "POST", "/cadenza/engines", "/cadenza/engines",
       R"({"name":"e1","spec":{"configSpec":{"hardwareConfig":{"cpuResource":{"limit":"","request":""},)"
       R"("gpuResource":{"limit":"","request":""},"memoryResource":{"limit":"","request":""}}},)"
       R"("engineName":"e1","organization":"acme","user":"me"}})",
       R"({"metadata":{"name":"e1"},"spec":{"engineName":"e1"},"status":{"cluster":{},"status":"Ready"}})",
       [](Client& c, const base::Context& ctx) {
         cadenza::CreateCloudEngineRequest r;
         r.Name = "e1";
         r.Spec.EngineName = "e1";
         r.Spec.Organization = "acme";
         r.Spec.User = "me";
         auto e = Value(c.CreateCloudEngine(ctx, r));
         EXPECT_EQ(e.Spec.EngineName, "e1");
         EXPECT_EQ(e.Status.Status, "Ready");
         EXPECT_EQ(e.Metadata.at("name"), "e1");
       }},
      {"CreateCloudEngineShare", "POST", "/cadenza/engines/e1/shares", "/cadenza/engines/e1/shares",
       R"({"port":"8080"})", R"({"spec":{"engineName":"e1","port":"8080"},"status":{"routeNamespace":"n","url":"u"}})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.CreateCloudEngineShare(ctx, "e1", {"8080"})).Status.Url, "u");
       }},
      Send("CreateFileSync", "POST", "/cadenza/file-syncs", R"({"engineName":"e1","syncPath":"C:\\src"})",
           &Client::CreateFileSync, cadenza::FileSyncSpec{"", "e1", "C:\\src"}),
      Get("DaemonInfo", "GET", "/cadenza/daemon/info", R"({"local":true,"namespace":"ns"})", &Client::DaemonInfo,
          cadenza::DaemonInfo{0, "", true, "", "ns", 0, ""}),
      {"GetCloudEngineShare", "GET", "/cadenza/engines/e1/shares/8080", "/cadenza/engines/e1/shares/8080", "",
       R"({"spec":{"engineName":"e1","port":"8080"},"status":{"routeNamespace":"","url":""}})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.GetCloudEngineShare(ctx, "e1", "8080")).Spec.Port, "8080");
       }},
      {"ListCloudEngineShares", "GET", "/cadenza/engines/e1/shares", "/cadenza/engines/e1/shares", "",
       R"({"items":[{"spec":{"engineName":"e1","port":"80"},"status":{"routeNamespace":"","url":""}}]})",
       [](Client& c, const base::Context& ctx) {
         EXPECT_EQ(Value(c.ListCloudEngineShares(ctx, "e1")).Items.size(), 1u);
       }},
      {"ListCloudEngines", "GET", "/cadenza/engines", "/cadenza/engines", "", R"({"items":null})",
       [](Client& c, const base::Context& ctx) { EXPECT_TRUE(Value(c.ListCloudEngines(ctx)).Items.empty()); }},
      {"ListFileSyncs", "GET", "/cadenza/file-syncs",
       "/cadenza/file-syncs?engineId=i&engineName=n&previousStateIndex=7", "",
       R"([{"engineName":"n","fileSyncs":[{"identifier":"s1","alpha":{"path":"C:\\src","protocol":"local",)"
       R"("connected":true},"beta":{"path":"/s","protocol":"x","connected":false},"paused":false,"status":"ok",)"
       R"("version":1,"creationTime":"","creatingVersion":""}],"stateIndex":8}])",
       [](Client& c, const base::Context& ctx) {
         auto r = Value(c.ListFileSyncs(ctx, "i", "n", 7));
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].StateIndex, 8);
         ASSERT_EQ(r[0].FileSyncs.size(), 1u);
         EXPECT_EQ(r[0].FileSyncs[0].Alpha.Path, "C:\\src");
       }},
      {"ListFileSyncs without query", "GET", "/cadenza/file-syncs", "/cadenza/file-syncs", "", "",
       // The route answers as in the case above; only the query differs.
       [](Client& c, const base::Context& ctx) { EXPECT_EQ(Value(c.ListFileSyncs(ctx, "", "", 0)).size(), 1u); }},
      {"ListOrganizations", "GET", "/cadenza/orgs", "/cadenza/orgs", "",
       R"({"items":[{"spec":{"name":"acme","uuid":"u1"}}]})",
       [](Client& c, const base::Context& ctx) {
         auto orgs = Value(c.ListOrganizations(ctx));
         ASSERT_EQ(orgs.Items.size(), 1u);
         EXPECT_EQ(orgs.Items[0].Spec, (cadenza::OrganizationSpec{"acme", "u1"}));
       }},
      // containers, Compose and the Kubernetes conversion
      {"ComposeBulkAction", "POST", "/compose/bulk/stop", "/compose/bulk/stop",
       R"([{"projectDirectory":"C:\\app","projectName":"app"}])", R"([{"code":409,"id":"app","message":"busy"}])",
       [](Client& c, const base::Context& ctx) {
         auto r = Value(c.ComposeBulkAction(ctx, "stop", {{"", {}, "C:\\app", "app", ""}}));
         EXPECT_EQ(r, (std::vector<compose::Result>{{409, "app", "busy"}}));
       }},
      {"ContainersBulkAction", "POST", "/containers/bulk/remove", "/containers/bulk/remove", R"(["c1","c2"])", "[]",
       [](Client& c, const base::Context& ctx) {
         EXPECT_TRUE(Value(c.ContainersBulkAction(ctx, "remove", {"c1", "c2"})).empty());
       }},
      Send("TranslumeConvert", "POST", "/translume/convert",
           R"({"files":["compose.yaml"],"projectName":"app","projectDirectory":"C:\\app"})", &Client::TranslumeConvert,
           translume::Project{"", {"compose.yaml"}, "app", "C:\\app", ""}),
      Send("TranslumeDeploy", "POST", "/translume/deploy",
           R"({"projectName":"app","projectDirectory":"C:\\app","wslDistro":"Ubuntu"})", &Client::TranslumeDeploy,
           translume::Project{"", {}, "app", "C:\\app", "Ubuntu"}),
      Get("GetTranslumeConfig", "GET", "/translume/config", R"({"enabled":true})", &Client::GetTranslumeConfig,
          translume::Config{false, true}),
  };
  return cases;
}

}  // namespace norvak::backend
