// The route methods whose records belong to the route groups that serve them.
#include "base/format.h"
#include "base/task.h"
#include "common/pkg/backend/client.h"

namespace norvak::backend {

// ---- application settings ----

base::Result<app::FlatSettings> Client::GetFlatSettings(const base::Context& ctx) {
  return Fetch<app::FlatSettings>(ctx, Verb::GET, "/app/settings/flat");
}
base::Result<app::GroupedSettings> Client::GetGroupedSettings(const base::Context& ctx) {
  return Fetch<app::GroupedSettings>(ctx, Verb::GET, "/app/settings/grouped");
}
base::Result<app::GroupedSettings> Client::UpdateSettings(const base::Context& ctx, const base::json::Any& changes) {
  return Fetch<app::GroupedSettings>(ctx, Verb::POST, "/app/settings", changes);
}

// ---- engine, state, pause, idle and statistics ----

base::Error Client::CleanupEngine(const base::Context& ctx, const engine::Cleanup& cleanup) {
  return Call(ctx, Verb::POST, "/engine/cleanup", cleanup);
}
base::Error Client::RestartEngine(const base::Context& ctx, const engine::RestartInfo& info) {
  return Call(ctx, Verb::POST, "/engine/restart", info);
}
base::Error Client::SwitchEngine(const base::Context& ctx, const engine::Switch& target) {
  return Call(ctx, Verb::POST, "/engine/switch", target);
}
base::Result<state::BackendState> Client::GetBackendState(const base::Context& ctx) {
  return Fetch<state::BackendState>(ctx, Verb::GET, "/backend/state");
}
base::Result<pause::Status> Client::GetPauseStatus(const base::Context& ctx) {
  return Fetch<pause::Status>(ctx, Verb::GET, "/pause/status");
}
base::Error Client::ApiCallStart(const base::Context& ctx, const idle::ApiCall& call) {
  return Call(ctx, Verb::POST, "/idle/api-call-start", call);
}
base::Error Client::ApiCallStop(const base::Context& ctx, const idle::ApiCall& call) {
  return Call(ctx, Verb::POST, "/idle/api-call-stop", call);
}
base::Result<idle::Status> Client::GetIdle(const base::Context& ctx) {
  return Fetch<idle::Status>(ctx, Verb::GET, "/idle");
}
base::Result<idle::Metrics> Client::GetIdleMetrics(const base::Context& ctx) {
  return Fetch<idle::Metrics>(ctx, Verb::GET, "/idle/metrics");
}
base::Error Client::OnTimedActivity(const base::Context& ctx, const idle::TimedActivity& activity) {
  return Call(ctx, Verb::POST, "/idle/timed-activity", activity);
}

Client::VMStats Client::GetVMStats(const base::Context& ctx) {
  VMStats out{std::make_shared<base::Channel<stats::StatsSnapshot>>(0),
              std::make_shared<base::Channel<base::Error>>(0)};
  auto raw = client_->SubscribeRawSSE(ctx, "/stats", kDefaultTimeout);
  base::ProcessTasks().Go("stats", [out, raw, ctx](const base::Context& process) {
    // Every send waits for the caller, but never past the caller's context or the process's.
    auto [live, stop] = base::WithCancel(ctx);
    auto unlink = base::AfterFunc(process, stop);
    for (bool running = true; running;) {
      std::optional<std::string> payload;
      std::optional<base::Error> failure;
      bool data_closed = false;
      int fired = base::Select(
          live, {base::SelectCase::Recv<base::Error>(*raw.errors, [&](std::optional<base::Error> e) { failure = e; }),
                 base::SelectCase::Recv<std::string>(*raw.data, [&](std::optional<std::string> d) {
                   if (d) {
                     payload = std::move(d);
                   } else {
                     data_closed = true;
                   }
                 })});
      if (fired < 0 || data_closed) break;
      if (failure) {
        running = !out.errors->Send(*failure, live);
      } else if (payload) {
        stats::StatsSnapshot snapshot;
        if (auto err = base::json::Unmarshal(*payload, snapshot)) {
          running = !out.errors->Send(err, live);
        } else {
          running = !out.snapshots->Send(std::move(snapshot), live);
        }
      }
    }
    unlink();
    stop();
    out.errors->Close();
    out.snapshots->Close();
  });
  return out;
}

// ---- installation, host and constants ----

base::Result<install::State> Client::CheckInstall(const base::Context& ctx) {
  return Fetch<install::State>(ctx, Verb::GET, "/install/check");
}
base::Error Client::FinishInstall(const base::Context& ctx, const install::Settings& settings) {
  return Call(ctx, Verb::POST, "/install/finish", settings);
}
base::Result<constants::Constants> Client::GetConstants(const base::Context& ctx) {
  return Fetch<constants::Constants>(ctx, Verb::GET, "/constants");
}
base::Result<constants::Enforcement> Client::GetEnforcement(const base::Context& ctx) {
  return Fetch<constants::Enforcement>(ctx, Verb::GET, "/enforcement");
}
base::Result<versions::Versions> Client::GetVersions(const base::Context& ctx) {
  return Fetch<versions::Versions>(ctx, Verb::GET, "/versions");
}
base::Result<system::Editor> Client::GetDefaultEditor(const base::Context& ctx) {
  return Fetch<system::Editor>(ctx, Verb::GET, "/system/editor");
}
base::Result<system::Editor> Client::OpenDefaultEditor(const base::Context& ctx, const std::string& path,
                                                       const std::string& wslDistro) {
  return Fetch<system::Editor>(ctx, Verb::POST,
                               Query().Always("path", path).IfSet("wslDistro", wslDistro).Apply("/system/editor"));
}
base::Result<system::HostInfo> Client::GetSystemInfo(const base::Context& ctx) {
  return Fetch<system::HostInfo>(ctx, Verb::GET, "/system/info");
}
base::Result<certificates::Certificates> Client::GetCertificates(const base::Context& ctx) {
  return Fetch<certificates::Certificates>(ctx, Verb::GET, "/certificates");
}
base::Result<telemetry::TelemetryConfig> Client::GetTelemetryConfig(const base::Context& ctx) {
  return Fetch<telemetry::TelemetryConfig>(ctx, Verb::GET, "/telemetry");
}
base::Error Client::SetCurrentTestInfo(const base::Context& ctx, const tests::TestInfo& info) {
  return Call(ctx, Verb::POST, "/tests/info", info);
}

// ---- questions to the user ----

base::Result<notify::MessageBoxResponse> Client::DisplayMessageBox(const base::Context& ctx,
                                                                   const notify::MessageBox& box) {
  return Fetch<notify::MessageBoxResponse>(ctx, Verb::POST, "/notify/messagebox/display", box);
}
base::Error Client::HandleMessageBoxResponse(const base::Context& ctx, const notify::MessageBoxResponse& response) {
  return Call(ctx, Verb::POST, "/notify/messagebox/response", response);
}
base::Error Client::AbortProxyLogin(const base::Context& ctx, const notify::PasswordPrompt& prompt) {
  return Call(ctx, Verb::POST, "/notify/httpproxy/abort", prompt);
}
base::Error Client::SubmitProxyLogin(const base::Context& ctx, const notify::Credentials& credentials) {
  return Call(ctx, Verb::POST, "/notify/httpproxy/password", credentials);
}

// ---- dashboard navigation ----

base::Error Client::OpenDevEnvironments(const base::Context& ctx, const dashboard::Request& request) {
  return Call(ctx, Verb::POST, "/dashboard/dev-envs", request);
}
base::Error Client::OpenExtensionTab(const base::Context& ctx, const std::string& extensionId,
                                     const dashboard::Request& request) {
  return Call(ctx, Verb::POST, Query().Always("extensionId", extensionId).Apply("/dashboard/extension-tab"), request);
}
base::Error Client::OpenExtensionsMarketplace(const base::Context& ctx, const dashboard::Request& request) {
  return Call(ctx, Verb::POST, "/dashboard/marketplace", request);
}

// ---- sign-in and registry access ----

base::Error Client::CompleteLogin(const base::Context& ctx, const registry::Session& session) {
  return Call(ctx, Verb::POST, "/registry/complete-login", session);
}
base::Result<registry::NorvakHubInfo> Client::GetLoginInfo(const base::Context& ctx) {
  return Fetch<registry::NorvakHubInfo>(ctx, Verb::GET, "/registry/info");
}
base::Result<registry::Session> Client::GetLoginSession(const base::Context& ctx) {
  return Fetch<registry::Session>(ctx, Verb::GET, "/registry/login-session");
}
base::Result<registry::Session> Client::GetSignupSession(const base::Context& ctx) {
  return Fetch<registry::Session>(ctx, Verb::GET, "/registry/signup-session");
}
base::Error Client::OpenBrowserForLogin(const base::Context& ctx, const registry::Auth0Info& info) {
  return Call(ctx, Verb::POST, "/registry/open-login", info);
}
base::Error Client::PostToNotificationCenter(const base::Context& ctx, const registry::Message& message) {
  return Call(ctx, Verb::POST, "/registry/state", message);
}
base::Result<registryaccess::Policy> Client::GetRegistryAccess(const base::Context& ctx) {
  return Fetch<registryaccess::Policy>(ctx, Verb::GET, "/registry/access");
}

// ---- Kubernetes ----

base::Result<kubernetes::State> Client::GetKubernetesState(const base::Context& ctx) {
  return Fetch<kubernetes::State>(ctx, Verb::GET, "/kubernetes");
}
base::Result<kubernetes::RunKubernetesDashboardResponse> Client::RunKubernetesDashboard(const base::Context& ctx) {
  return Fetch<kubernetes::RunKubernetesDashboardResponse>(ctx, Verb::POST, "/kubernetes/dashboard/run");
}

// ---- file sharing and synchronised shares ----

base::Error Client::ShareDirectory(const base::Context& ctx, const filesharing::Share& share) {
  return Call(ctx, Verb::POST, "/filesharing/share", share);
}
base::Error Client::UnshareDirectory(const base::Context& ctx, const filesharing::Share& share) {
  return Call(ctx, Verb::POST, "/filesharing/unshare", share);
}
base::Error Client::LockDirectory(const base::Context& ctx, const locks::DirectoryLock& lock) {
  return Call(ctx, Verb::POST, "/locks/lock-directory", lock);
}
base::Result<syncwright::FileShareCreateResponse> Client::CreateSyncwrightFileShare(
    const base::Context& ctx, const syncwright::FileShareCreateRequest& request) {
  return Fetch<syncwright::FileShareCreateResponse>(ctx, Verb::POST, "/syncwright/file-shares", request);
}
base::Result<std::vector<syncwright::FileShare>> Client::GetSyncwrightFileShares(const base::Context& ctx) {
  return Fetch<std::vector<syncwright::FileShare>>(ctx, Verb::GET, "/syncwright/file-shares");
}
base::Result<syncwright::FileSharesConfig> Client::GetSyncwrightFileSharesConfig(const base::Context& ctx) {
  return Fetch<syncwright::FileSharesConfig>(ctx, Verb::GET, "/syncwright/file-shares/config");
}

// ---- volumes ----

base::Error Client::AddVolumeBackup(const base::Context& ctx, const std::string& volumeName,
                                    const volumebackup::BackupSchedule& schedule) {
  return Call(ctx, Verb::POST, base::Sprintf("/volume/%v/backup", volumeName), schedule);
}
base::Error Client::UpdateVolumeBackup(const base::Context& ctx, const std::string& volumeName,
                                       const volumebackup::BackupSchedule& schedule) {
  return Call(ctx, Verb::PUT, base::Sprintf("/volume/%v/backup", volumeName), schedule);
}
base::Error Client::ExportVolumeToCloud(const base::Context& ctx, const std::string& volume,
                                        const volumebackup::Cloud& cloud) {
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Apply("/volume/export/cloud"), cloud);
}
base::Error Client::ExportVolumeToRegistry(const base::Context& ctx, const std::string& volume,
                                           const volumebackup::Registry& registry) {
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Apply("/volume/export/registry"), registry);
}
base::Error Client::ImportVolumeFromRegistry(const base::Context& ctx, const std::string& volume,
                                             const volumebackup::Registry& registry) {
  return Call(ctx, Verb::POST, Query().Always("volume", volume).Apply("/volume/import/registry"), registry);
}
base::Result<std::map<std::string, volumebackup::Action>> Client::GetVolumeProgress(const base::Context& ctx) {
  return Fetch<std::map<std::string, volumebackup::Action>>(ctx, Verb::GET, "/volume/progress");
}

// ---- network debugging and the proxy lock ----

base::Result<std::vector<debug::PortForward>> Client::GetPortForwards(const base::Context& ctx) {
  return Fetch<std::vector<debug::PortForward>>(ctx, Verb::GET, "/network/port-forwards");
}
base::Result<std::map<std::string, debug::OpenTcpConnection>> Client::GetTcpStats(const base::Context& ctx) {
  return Fetch<std::map<std::string, debug::OpenTcpConnection>>(ctx, Verb::GET, "/network/tcp");
}
base::Error Client::LockProxy(const base::Context& ctx, const proxy::Info& info) {
  return Call(ctx, Verb::POST, "/proxy/lock", info);
}

// ---- diagnostics ----

base::Result<diagnostics::Bundle> Client::GatherDiagnostics(const base::Context& ctx) {
  return Fetch<diagnostics::Bundle>(ctx, Verb::POST, "/diagnostics/gather");
}
base::Result<diagnostics::Status> Client::GetDiagnosticsStatus(const base::Context& ctx) {
  return Fetch<diagnostics::Status>(ctx, Verb::GET, "/diagnostics/status");
}
base::Error Client::UploadDiagnostics(const base::Context& ctx, const diagnostics::Bundle& bundle) {
  return Call(ctx, Verb::POST, "/diagnostics/upload", bundle);
}

// ---- modules, usage analytics and experiments ----

base::Result<std::vector<modules::UpdateEvent>> Client::GetAvailableUpdates(const base::Context& ctx) {
  return Fetch<std::vector<modules::UpdateEvent>>(ctx, Verb::GET, "/modules/updates");
}
base::Result<modules::ModuleList> Client::GetModuleList(const base::Context& ctx) {
  return Fetch<modules::ModuleList>(ctx, Verb::GET, "/modules");
}
base::Error Client::IncreaseUsageCount(const base::Context& ctx, const analytics::Usage& usage) {
  return Call(ctx, Verb::POST, "/usage", usage);
}
base::Error Client::Track(const base::Context& ctx, const analytics::Event& event) {
  return Call(ctx, Verb::POST, "/analytics/track", event);
}
base::Error Client::UpdateImageUsage(const base::Context& ctx, const analytics::ImageUsage& usage) {
  return Call(ctx, Verb::POST, "/usage/image", usage);
}
base::Error Client::UpdateNorvakCliUsage(const base::Context& ctx, const analytics::NorvakCliUsage& usage) {
  return Call(ctx, Verb::POST, "/usage/norvak-cli", usage);
}
base::Result<experiments::Experiment> Client::GetExperiment(const base::Context& ctx, const std::string& name) {
  return Fetch<experiments::Experiment>(ctx, Verb::GET, Query().Always("name", name).Apply("/experiments"));
}
base::Error Client::TrackExperiment(const base::Context& ctx, const experiments::Event& event) {
  return Call(ctx, Verb::POST, "/experiments/track", event);
}

// ---- command-line contexts ----

base::Result<clicontext::CliContext> Client::GetCurrentCLIContext(const base::Context& ctx) {
  return Fetch<clicontext::CliContext>(ctx, Verb::GET, "/clicontext");
}
base::Result<clicontext::CliContext> Client::UseCLIContext(const base::Context& ctx, const std::string& contextName) {
  return Fetch<clicontext::CliContext>(ctx, Verb::POST, base::Sprintf("/clicontext/%v", contextName));
}

// ---- cloud and remote engines ----

base::Error Client::CloudConnect(const base::Context& ctx, const cloud::CloudConnectRequest& request) {
  return Call(ctx, Verb::POST, "/cloud/connect", request);
}
base::Result<cloud::CloudStatusResponse> Client::CloudStatus(const base::Context& ctx) {
  return Fetch<cloud::CloudStatusResponse>(ctx, Verb::GET, "/cloud/status");
}
base::Result<cloud::CloudAccounts> Client::GetCloudAccounts(const base::Context& ctx) {
  return Fetch<cloud::CloudAccounts>(ctx, Verb::GET, "/cloud/accounts");
}
base::Result<cloud::CloudDaemonInfo> Client::GetCloudDaemonInfo(const base::Context& ctx) {
  return Fetch<cloud::CloudDaemonInfo>(ctx, Verb::GET, "/cloud/daemon/info");
}
base::Result<cadenza::CloudEngine> Client::CreateCloudEngine(const base::Context& ctx,
                                                             const cadenza::CreateCloudEngineRequest& request) {
  return Fetch<cadenza::CloudEngine>(ctx, Verb::POST, "/cadenza/engines", request);
}
base::Result<cadenza::CloudEngineShare> Client::CreateCloudEngineShare(
    const base::Context& ctx, const std::string& name, const cadenza::CreateCloudEngineShareRequest& request) {
  return Fetch<cadenza::CloudEngineShare>(ctx, Verb::POST, base::Sprintf("/cadenza/engines/%v/shares", name), request);
}
base::Error Client::CreateFileSync(const base::Context& ctx, const cadenza::FileSyncSpec& spec) {
  return Call(ctx, Verb::POST, "/cadenza/file-syncs", spec);
}
base::Result<cadenza::DaemonInfo> Client::DaemonInfo(const base::Context& ctx) {
  return Fetch<cadenza::DaemonInfo>(ctx, Verb::GET, "/cadenza/daemon/info");
}
base::Result<cadenza::CloudEngineShare> Client::GetCloudEngineShare(const base::Context& ctx, const std::string& name,
                                                                    const std::string& port) {
  return Fetch<cadenza::CloudEngineShare>(ctx, Verb::GET, base::Sprintf("/cadenza/engines/%v/shares/%v", name, port));
}
base::Result<cadenza::CloudEngineShareList> Client::ListCloudEngineShares(const base::Context& ctx,
                                                                          const std::string& name) {
  return Fetch<cadenza::CloudEngineShareList>(ctx, Verb::GET, base::Sprintf("/cadenza/engines/%v/shares", name));
}
base::Result<cadenza::CloudEngineList> Client::ListCloudEngines(const base::Context& ctx) {
  return Fetch<cadenza::CloudEngineList>(ctx, Verb::GET, "/cadenza/engines");
}
base::Result<std::vector<cadenza::FileSyncListResult>> Client::ListFileSyncs(const base::Context& ctx,
                                                                             const std::string& engineId,
                                                                             const std::string& engineName,
                                                                             int64_t previousStateIndex) {
  Query q;
  q.IfSet("engineId", engineId).IfSet("engineName", engineName);
  q.IfSet("previousStateIndex", previousStateIndex == 0 ? std::string() : std::to_string(previousStateIndex));
  return Fetch<std::vector<cadenza::FileSyncListResult>>(ctx, Verb::GET, q.Apply("/cadenza/file-syncs"));
}
base::Result<cadenza::OrganizationList> Client::ListOrganizations(const base::Context& ctx) {
  return Fetch<cadenza::OrganizationList>(ctx, Verb::GET, "/cadenza/orgs");
}

// ---- containers, Compose and the Kubernetes conversion ----

base::Result<std::vector<compose::Result>> Client::ComposeBulkAction(const base::Context& ctx,
                                                                     const std::string& action,
                                                                     const std::vector<compose::Project>& projects) {
  return Fetch<std::vector<compose::Result>>(ctx, Verb::POST, base::Sprintf("/compose/bulk/%v", action), projects);
}
base::Result<std::vector<containers::Result>> Client::ContainersBulkAction(const base::Context& ctx,
                                                                           const std::string& action,
                                                                           const std::vector<std::string>& containers) {
  return Fetch<std::vector<containers::Result>>(ctx, Verb::POST, base::Sprintf("/containers/bulk/%v", action),
                                                containers);
}
base::Error Client::TranslumeConvert(const base::Context& ctx, const translume::Project& project) {
  return Call(ctx, Verb::POST, "/translume/convert", project);
}
base::Error Client::TranslumeDeploy(const base::Context& ctx, const translume::Project& project) {
  return Call(ctx, Verb::POST, "/translume/deploy", project);
}
base::Result<translume::Config> Client::GetTranslumeConfig(const base::Context& ctx) {
  return Fetch<translume::Config>(ctx, Verb::GET, "/translume/config");
}

}  // namespace norvak::backend
