// The typed client of corehost's backend API: one method per route over the IPC client.
// Every call is bounded by 300 s on top of the caller's context unless its comment says
// otherwise; errors of the IPC client (status, transport, JSON, deadline) come back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/backend/app/grouped.h"
#include "common/pkg/backend/app/settings.h"
#include "common/pkg/backend/certificates/certificates.h"
#include "common/pkg/backend/clicompletion/clicompletion.h"
#include "common/pkg/backend/clicontext/clicontext.h"
#include "common/pkg/backend/cloud/cloud.h"
#include "common/pkg/backend/compose/compose.h"
#include "common/pkg/backend/containers/containers.h"
#include "common/pkg/backend/dashboard/dashboard.h"
#include "common/pkg/backend/debug/debug.h"
#include "common/pkg/backend/diagnostics/diagnostics.h"
#include "common/pkg/backend/engine/engine.h"
#include "common/pkg/backend/events/events.h"
#include "common/pkg/backend/features/features.h"
#include "common/pkg/backend/filesharing/filesharing.h"
#include "common/pkg/backend/idle/idle.h"
#include "common/pkg/backend/install/install.h"
#include "common/pkg/backend/kubernetes/kubernetes.h"
#include "common/pkg/backend/locks/locks.h"
#include "common/pkg/backend/modules/modules.h"
#include "common/pkg/backend/notify/notify.h"
#include "common/pkg/backend/pause/pause.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/backend/proxy/proxy.h"
#include "common/pkg/backend/registry/registry.h"
#include "common/pkg/backend/registryaccess/registryaccess.h"
#include "common/pkg/backend/secrets/secrets.h"
#include "common/pkg/backend/state/state.h"
#include "common/pkg/backend/stats/stats.h"
#include "common/pkg/backend/syncwright/syncwright.h"
#include "common/pkg/backend/system/system.h"
#include "common/pkg/backend/telemetry/telemetry.h"
#include "common/pkg/backend/tests/tests.h"
#include "common/pkg/backend/translume/translume.h"
#include "common/pkg/backend/update/update.h"
#include "common/pkg/backend/versions/versions.h"
#include "common/pkg/backend/volumebackup/volumebackup.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/processes/processes.h"


// Declared only: these records hold Go's `any`, whose JSON library header would otherwise reach
// every user of the client. Callers of these endpoints include the records' headers.
namespace norvak::backend {
namespace analytics {
struct Event;
struct Usage;
struct NorvakCliUsage;
struct ImageUsage;
}  // namespace analytics
namespace cadenza {
struct CloudEngine;
struct CloudEngineList;
struct CloudEngineShare;
struct CloudEngineShareList;
struct CreateCloudEngineRequest;
struct CreateCloudEngineShareRequest;
struct DaemonInfo;
struct FileSyncListResult;
struct FileSyncSpec;
struct OrganizationList;
}  // namespace cadenza
namespace constants {
struct Constants;
}  // namespace constants
namespace experiments {
struct Event;
struct Experiment;
}  // namespace experiments
}  // namespace norvak::backend

namespace norvak::ipc::ipcstream {
class EventsReader;
}  // namespace norvak::ipc::ipcstream

namespace norvak::backend {

inline constexpr std::string_view kServerName = "BackendAPI";
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(300);
inline constexpr base::Duration kWSLListTimeout = std::chrono::seconds(60);
// Lets the backend start quitting before the wait for the product's processes begins.
inline constexpr base::Duration kQuitWaitDelay = std::chrono::seconds(1);

// Routes whose calls are not logged unless LogFilter says otherwise.
const std::vector<std::string>& DefaultLogFilter();

// An engine daemon configuration, or a set of settings changes.
using JSONObject = std::map<std::string, base::json::Any>;

class Client {
 public:
  explicit Client(std::unique_ptr<ipc::Client> client);

  // ---- the client's own ----
  // Replaces the whole set of unlogged paths.
  void LogFilter(const std::vector<std::string>& paths);
  const std::string& ServerPath() const;
  // A client for which a connection closed by the server while answering counts as success.
  std::unique_ptr<Client> IgnoringClose() const;
  base::Error Ping(const base::Context& ctx);
  // Closes and forgets the cached event readers; the next request makes new ones.
  void Reset();

  // ---- composite methods ----
  // Asks the backend to quit and waits for the product's processes to end, all within 300 s.
  // Only the wait's outcome counts: a failed quit request is logged and ignored.
  // `source` lists the host's processes (the real list unless a test gives its own).
  base::Error QuitApp(const base::Context& ctx, const processes::ProcessSource& source = {});
  // Sets one feature's Enabled flag and returns the value it had.
  base::Result<bool> ToggleFeature(const base::Context& ctx, const features::FeatureName& name, bool enabled);

  // ---- application, settings and installation ----
  base::Result<std::string> GetUserId(const base::Context& ctx);
  base::Error QuitNorvakDesktop(const base::Context& ctx);
  base::Error ReportFatalError(const base::Context& ctx, const std::string& message);
  base::Error ResetNorvakDesktop(const base::Context& ctx);
  base::Error UninstallNorvakDesktop(const base::Context& ctx);
  base::Error CancelInstall(const base::Context& ctx);
  base::Error RepairInstall(const base::Context& ctx);
  base::Error SetUserOnboarded(const base::Context& ctx);
  base::Error UnlockDirectories(const base::Context& ctx, const std::string& containerId);
  base::Result<base::Time> GetCurrentTime(const base::Context& ctx);
  base::Error RepublishVersions(const base::Context& ctx);

  // ---- command-line integration ----
  base::Result<clicompletion::Status> GetCliCompletionsStatus(const base::Context& ctx);
  base::Error InstallCliCompletions(const base::Context& ctx);

  // ---- engine, pause and events ----
  base::Error DeleteDaemonConfiguration(const base::Context& ctx);
  base::Error DeleteWindowsDaemonConfiguration(const base::Context& ctx);
  base::Result<JSONObject> GetDaemonConfiguration(const base::Context& ctx);
  base::Result<JSONObject> GetWindowsDaemonConfiguration(const base::Context& ctx);
  base::Error ResetDisk(const base::Context& ctx);
  base::Result<JSONObject> SetDaemonConfiguration(const base::Context& ctx, const JSONObject& config);
  base::Result<JSONObject> SetWindowsDaemonConfiguration(const base::Context& ctx, const JSONObject& config);
  base::Error StartEngine(const base::Context& ctx);
  base::Error StopEngine(const base::Context& ctx);
  base::Result<JSONObject> UpdateDaemonConfiguration(const base::Context& ctx, const JSONObject& changes);
  base::Result<JSONObject> UpdateWindowsDaemonConfiguration(const base::Context& ctx, const JSONObject& changes);
  base::Result<std::vector<events::Event>> GetEvents(const base::Context& ctx);
  base::Error PushEvent(const base::Context& ctx, const events::Event& event);
  base::Error PauseEngine(const base::Context& ctx);
  base::Error UnpauseEngine(const base::Context& ctx);
  // Event streams: one reader per stream, made on first request under `ctx` and handed to
  // every later caller until Reset.
  std::shared_ptr<ipc::ipcstream::EventsReader> GetEngineStateReader(const base::Context& ctx);
  std::shared_ptr<ipc::ipcstream::EventsReader> GetPauseStateReader(const base::Context& ctx);

  // ---- resource saver ----
  base::Result<int64_t> MakeBusy(const base::Context& ctx);

  // ---- WSL ----
  // No caller's context: a fresh one limited to 60 s.
  base::Result<std::vector<std::string>> WSL2Distros();
  base::Result<std::vector<std::string>> WSL2IntegratedDistros();
  base::Result<std::vector<std::string>> GetWslDistros(const base::Context& ctx);
  base::Result<std::vector<std::string>> GetWslIntegratedDistros(const base::Context& ctx);

  // ---- Kubernetes ----
  base::Error PullKubernetesImages(const base::Context& ctx);
  base::Error ResetKubernetes(const base::Context& ctx);
  base::Error StartKubernetes(const base::Context& ctx);
  base::Error StopKubernetes(const base::Context& ctx);

  // ---- registry sign-in ----
  base::Error DismissLoginError(const base::Context& ctx);
  base::Result<std::string> GetAccessToken(const base::Context& ctx);
  base::Result<bool> IsLoggedIn(const base::Context& ctx);
  base::Error LogOut(const base::Context& ctx);
  base::Error NotifyCredentialsStoreUpdated(const base::Context& ctx);
  base::Error OpenBrowserForSignup(const base::Context& ctx);

  // ---- secrets service ----
  base::Error DeleteJfsPolicy(const base::Context& ctx, const std::string& name);
  base::Error DeleteJfsSecret(const base::Context& ctx, const std::string& name);
  base::Result<secrets::Policy> GetJfsPolicy(const base::Context& ctx, const std::string& name);
  base::Result<secrets::StoredSecret> GetJfsSecret(const base::Context& ctx, const std::string& name);
  base::Result<std::vector<secrets::Policy>> ListJfsPolicies(const base::Context& ctx);
  base::Result<std::vector<secrets::StoredSecret>> ListJfsSecrets(const base::Context& ctx);
  base::Error SetJfsPolicy(const base::Context& ctx, const secrets::Policy& policy);
  base::Error SetJfsSecret(const base::Context& ctx, const secrets::Secret& secret);

  // ---- views of the user interface ----
  base::Error CloneNorvakProject(const base::Context& ctx, const std::string& repo);
  base::Error OpenBuild(const base::Context& ctx, const std::string& builder, const std::string& node,
                        const std::string& ref);
  base::Error OpenBuildCloud(const base::Context& ctx, const std::string& account, const std::string& builder);
  base::Error OpenBuildHistory(const base::Context& ctx);
  base::Error OpenComposeConfiguration(const base::Context& ctx, const std::string& project);
  base::Error OpenComposeConfigurationPage(const base::Context& ctx, const std::string& project,
                                           const std::string& page);
  base::Error OpenDashboard(const base::Context& ctx);
  base::Error OpenDevCloud(const base::Context& ctx, bool createEngine);
  base::Error OpenNorvakHub(const base::Context& ctx, const std::string& entityName, const std::string& entityType,
                            const std::string& digest, const std::string& tag, bool autoRun);
  base::Error OpenNorvakProject(const base::Context& ctx, const std::string& projectId,
                                const std::string& editRunCommandId, bool createRunCommand);
  base::Error OpenProject(const base::Context& ctx, const std::string& project);

  // ---- volumes ----
  base::Error CloneVolume(const base::Context& ctx, const std::string& volume, const std::string& destVolume);
  base::Error EmptyVolume(const base::Context& ctx, const std::string& volume);
  base::Error ExportVolumeToFile(const base::Context& ctx, const std::string& volume, const std::string& path,
                                 const std::string& fileName);
  base::Error ExportVolumeToImage(const base::Context& ctx, const std::string& volume, const std::string& image);
  base::Error ImportVolumeFromFile(const base::Context& ctx, const std::string& volume, const std::string& source);
  base::Error ImportVolumeFromImage(const base::Context& ctx, const std::string& volume, const std::string& source);
  base::Error RemoveVolumeBackup(const base::Context& ctx, const std::string& volumeName);

  // ---- file sharing ----
  base::Result<bool> MustPromptApproval(const base::Context& ctx);
  base::Error DeleteSyncwrightFileShare(const base::Context& ctx, const std::string& fileShareID);

  // ---- ports, network and HTTP proxy ----
  // The raw answer is copied into `sink`.
  base::Error GetCapturedPackets(const base::Context& ctx, const ipc::Writer& sink);
  base::Error GetSocketForwarderState(const base::Context& ctx, const ipc::Writer& sink);
  base::Error StartPacketCapture(const base::Context& ctx);
  base::Error StopPacketCapture(const base::Context& ctx);
  base::Result<std::string> StartLocalhostHttpProxy(const base::Context& ctx);
  base::Error StopLocalhostHttpProxy(const base::Context& ctx);
  base::Result<std::string> UrlForNorvakCom(const base::Context& ctx);
  base::Error Expose(const base::Context& ctx, const ports::PortForward& forward);
  base::Error ExposeVolatile(const base::Context& ctx, const ports::PortForward& forward);
  base::Error FlushVolatile(const base::Context& ctx);
  base::Result<std::vector<ports::PortForward>> ListExposed(const base::Context& ctx);
  base::Error Unexpose(const base::Context& ctx, const ports::PortForward& forward);
  base::Error UnlockProxy(const base::Context& ctx);
  std::shared_ptr<ipc::ipcstream::EventsReader> ProxyControlCommands(const base::Context& ctx);

  // ---- diagnostics and test support ----
  // No caller's context: a fresh one limited to 300 s.
  base::Error StartProfile(const std::string& file);
  base::Error StopProfile();
  base::Result<std::string> GetTaskStacks(const base::Context& ctx);
  base::Error CancelDiagnostics(const base::Context& ctx);
  base::Error PrepareTestCleanup(const base::Context& ctx);

  // ---- updates and modules ----
  base::Error RefreshModules(const base::Context& ctx);
  base::Error ResetAllModules(const base::Context& ctx);
  base::Error UpdateAllModules(const base::Context& ctx);
  base::Error ApplyUpdate(const base::Context& ctx);
  base::Result<update::State> CheckUpdate(const base::Context& ctx, const update::Options& options);
  base::Error DownloadUpdate(const base::Context& ctx);
  base::Result<update::Highlights> GetUpdateHighlights(const base::Context& ctx, const std::string& version);
  base::Result<update::State> GetUpdateState(const base::Context& ctx);
  base::Result<update::State> ResetUpdate(const base::Context& ctx);

  // ---- usage analytics ----
  base::Result<int64_t> IncreaseOOMKills(const base::Context& ctx);
  base::Error SendCliUsage(const base::Context& ctx);
  base::Error SendNorvakCliUsage(const base::Context& ctx);
  base::Error SendUsage(const base::Context& ctx);
  base::Result<features::Features> GetFeatures(const base::Context& ctx);
  base::Result<features::Features> UpdateFeatures(const base::Context& ctx, const features::Features& changes);

  // ---- remote engines and cloud ----
  base::Error CloudDisconnect(const base::Context& ctx);
  base::Error DeleteCloudEngine(const base::Context& ctx, const std::string& name);
  base::Error DeleteCloudEngineShare(const base::Context& ctx, const std::string& name, const std::string& port);
  base::Error DeleteFileSync(const base::Context& ctx, const std::string& syncPath, const std::string& engineId,
                             const std::string& engineName);
  base::Error ResumeCloudEngine(const base::Context& ctx, const std::string& name);
  base::Error SuspendCloudEngine(const base::Context& ctx, const std::string& name);

  // ---- containers and images ----
  base::Result<std::string> GetImageDigestFromRepo(const base::Context& ctx, const std::string& image);

  // ---- application settings ----
  base::Result<app::FlatSettings> GetFlatSettings(const base::Context& ctx);
  base::Result<app::GroupedSettings> GetGroupedSettings(const base::Context& ctx);
  // `changes` in grouped or flat form; answers the settings after the change.
  base::Result<app::GroupedSettings> UpdateSettings(const base::Context& ctx, const base::json::Any& changes);

  // ---- engine, state, pause, idle and statistics ----
  base::Error CleanupEngine(const base::Context& ctx, const engine::Cleanup& cleanup);
  base::Error RestartEngine(const base::Context& ctx, const engine::RestartInfo& info);
  base::Error SwitchEngine(const base::Context& ctx, const engine::Switch& target);
  base::Result<state::BackendState> GetBackendState(const base::Context& ctx);
  base::Result<pause::Status> GetPauseStatus(const base::Context& ctx);
  base::Error ApiCallStart(const base::Context& ctx, const idle::ApiCall& call);
  base::Error ApiCallStop(const base::Context& ctx, const idle::ApiCall& call);
  base::Result<idle::Status> GetIdle(const base::Context& ctx);
  base::Result<idle::Metrics> GetIdleMetrics(const base::Context& ctx);
  base::Error OnTimedActivity(const base::Context& ctx, const idle::TimedActivity& activity);
  // The snapshots of "/stats" and the stream's errors, until `ctx` ends or the stream closes
  // (errors first, then snapshots, are closed then). Both queues are unbuffered: the caller
  // reads both until they close.
  struct VMStats {
    std::shared_ptr<base::Channel<stats::StatsSnapshot>> snapshots;
    std::shared_ptr<base::Channel<base::Error>> errors;
  };
  VMStats GetVMStats(const base::Context& ctx);

  // ---- installation, host and constants ----
  base::Result<install::State> CheckInstall(const base::Context& ctx);
  base::Error FinishInstall(const base::Context& ctx, const install::Settings& settings);
  base::Result<constants::Constants> GetConstants(const base::Context& ctx);
  // constants::Enforcement, spelled out: an alias cannot be declared apart from its header.
  base::Result<std::map<std::string, base::json::Any>> GetEnforcement(const base::Context& ctx);
  base::Result<versions::Versions> GetVersions(const base::Context& ctx);
  base::Result<system::Editor> GetDefaultEditor(const base::Context& ctx);
  base::Result<system::Editor> OpenDefaultEditor(const base::Context& ctx, const std::string& path,
                                                 const std::string& wslDistro);
  base::Result<system::HostInfo> GetSystemInfo(const base::Context& ctx);
  base::Result<certificates::Certificates> GetCertificates(const base::Context& ctx);
  base::Result<telemetry::TelemetryConfig> GetTelemetryConfig(const base::Context& ctx);
  base::Error SetCurrentTestInfo(const base::Context& ctx, const tests::TestInfo& info);

  // ---- questions to the user ----
  base::Result<notify::MessageBoxResponse> DisplayMessageBox(const base::Context& ctx, const notify::MessageBox& box);
  base::Error HandleMessageBoxResponse(const base::Context& ctx, const notify::MessageBoxResponse& response);
  base::Error AbortProxyLogin(const base::Context& ctx, const notify::PasswordPrompt& prompt);
  base::Error SubmitProxyLogin(const base::Context& ctx, const notify::Credentials& credentials);

  // ---- dashboard navigation ----
  base::Error OpenDevEnvironments(const base::Context& ctx, const dashboard::Request& request);
  base::Error OpenExtensionTab(const base::Context& ctx, const std::string& extensionId,
                               const dashboard::Request& request);
  base::Error OpenExtensionsMarketplace(const base::Context& ctx, const dashboard::Request& request);

  // ---- sign-in and registry access ----
  base::Error CompleteLogin(const base::Context& ctx, const registry::Session& session);
  base::Result<registry::NorvakHubInfo> GetLoginInfo(const base::Context& ctx);
  base::Result<registry::Session> GetLoginSession(const base::Context& ctx);
  base::Result<registry::Session> GetSignupSession(const base::Context& ctx);
  base::Error OpenBrowserForLogin(const base::Context& ctx, const registry::Auth0Info& info);
  base::Error PostToNotificationCenter(const base::Context& ctx, const registry::Message& message);
  base::Result<registryaccess::Policy> GetRegistryAccess(const base::Context& ctx);

  // ---- Kubernetes ----
  base::Result<kubernetes::State> GetKubernetesState(const base::Context& ctx);
  base::Result<kubernetes::RunKubernetesDashboardResponse> RunKubernetesDashboard(const base::Context& ctx);

  // ---- file sharing and synchronised shares ----
  base::Error ShareDirectory(const base::Context& ctx, const filesharing::Share& share);
  base::Error UnshareDirectory(const base::Context& ctx, const filesharing::Share& share);
  base::Error LockDirectory(const base::Context& ctx, const locks::DirectoryLock& lock);
  base::Result<syncwright::FileShareCreateResponse> CreateSyncwrightFileShare(
      const base::Context& ctx, const syncwright::FileShareCreateRequest& request);
  base::Result<std::vector<syncwright::FileShare>> GetSyncwrightFileShares(const base::Context& ctx);
  base::Result<syncwright::FileSharesConfig> GetSyncwrightFileSharesConfig(const base::Context& ctx);

  // ---- volumes ----
  base::Error AddVolumeBackup(const base::Context& ctx, const std::string& volumeName,
                              const volumebackup::BackupSchedule& schedule);
  base::Error UpdateVolumeBackup(const base::Context& ctx, const std::string& volumeName,
                                 const volumebackup::BackupSchedule& schedule);
  base::Error ExportVolumeToCloud(const base::Context& ctx, const std::string& volume, const volumebackup::Cloud& cloud);
  base::Error ExportVolumeToRegistry(const base::Context& ctx, const std::string& volume,
                                     const volumebackup::Registry& registry);
  base::Error ImportVolumeFromRegistry(const base::Context& ctx, const std::string& volume,
                                       const volumebackup::Registry& registry);
  base::Result<std::map<std::string, volumebackup::Action>> GetVolumeProgress(const base::Context& ctx);

  // ---- network debugging and the proxy lock ----
  base::Result<std::vector<debug::PortForward>> GetPortForwards(const base::Context& ctx);
  base::Result<std::map<std::string, debug::OpenTcpConnection>> GetTcpStats(const base::Context& ctx);
  base::Error LockProxy(const base::Context& ctx, const proxy::Info& info);

  // ---- diagnostics ----
  base::Result<diagnostics::Bundle> GatherDiagnostics(const base::Context& ctx);
  base::Result<diagnostics::Status> GetDiagnosticsStatus(const base::Context& ctx);
  base::Error UploadDiagnostics(const base::Context& ctx, const diagnostics::Bundle& bundle);

  // ---- modules, usage analytics and experiments ----
  base::Result<std::vector<modules::UpdateEvent>> GetAvailableUpdates(const base::Context& ctx);
  base::Result<modules::ModuleList> GetModuleList(const base::Context& ctx);
  base::Error IncreaseUsageCount(const base::Context& ctx, const analytics::Usage& usage);
  base::Error Track(const base::Context& ctx, const analytics::Event& event);
  base::Error UpdateImageUsage(const base::Context& ctx, const analytics::ImageUsage& usage);
  base::Error UpdateNorvakCliUsage(const base::Context& ctx, const analytics::NorvakCliUsage& usage);
  base::Result<experiments::Experiment> GetExperiment(const base::Context& ctx, const std::string& name);
  base::Error TrackExperiment(const base::Context& ctx, const experiments::Event& event);

  // ---- command-line contexts ----
  base::Result<clicontext::CliContext> GetCurrentCLIContext(const base::Context& ctx);
  base::Result<clicontext::CliContext> UseCLIContext(const base::Context& ctx, const std::string& contextName);

  // ---- cloud and remote engines ----
  base::Error CloudConnect(const base::Context& ctx, const cloud::CloudConnectRequest& request);
  base::Result<cloud::CloudStatusResponse> CloudStatus(const base::Context& ctx);
  base::Result<cloud::CloudAccounts> GetCloudAccounts(const base::Context& ctx);
  base::Result<cloud::CloudDaemonInfo> GetCloudDaemonInfo(const base::Context& ctx);
  base::Result<cadenza::CloudEngine> CreateCloudEngine(const base::Context& ctx,
                                                       const cadenza::CreateCloudEngineRequest& request);
  base::Result<cadenza::CloudEngineShare> CreateCloudEngineShare(const base::Context& ctx, const std::string& name,
                                                                 const cadenza::CreateCloudEngineShareRequest& request);
  base::Error CreateFileSync(const base::Context& ctx, const cadenza::FileSyncSpec& spec);
  base::Result<cadenza::DaemonInfo> DaemonInfo(const base::Context& ctx);
  base::Result<cadenza::CloudEngineShare> GetCloudEngineShare(const base::Context& ctx, const std::string& name,
                                                              const std::string& port);
  base::Result<cadenza::CloudEngineShareList> ListCloudEngineShares(const base::Context& ctx, const std::string& name);
  base::Result<cadenza::CloudEngineList> ListCloudEngines(const base::Context& ctx);
  // `previousStateIndex` 0 leaves the parameter out.
  base::Result<std::vector<cadenza::FileSyncListResult>> ListFileSyncs(const base::Context& ctx,
                                                                       const std::string& engineId,
                                                                       const std::string& engineName,
                                                                       int64_t previousStateIndex);
  base::Result<cadenza::OrganizationList> ListOrganizations(const base::Context& ctx);

  // ---- containers, Compose and the Kubernetes conversion ----
  base::Result<std::vector<compose::Result>> ComposeBulkAction(const base::Context& ctx, const std::string& action,
                                                               const std::vector<compose::Project>& projects);
  base::Result<std::vector<containers::Result>> ContainersBulkAction(const base::Context& ctx,
                                                                     const std::string& action,
                                                                     const std::vector<std::string>& containers);
  base::Error TranslumeConvert(const base::Context& ctx, const translume::Project& project);
  base::Error TranslumeDeploy(const base::Context& ctx, const translume::Project& project);
  base::Result<translume::Config> GetTranslumeConfig(const base::Context& ctx);

 private:
  enum class Verb { GET, POST, PUT, DELETE };
  using Reader = std::shared_ptr<ipc::ipcstream::EventsReader>;
  // The cached readers; the mutex is shared by every client derived by IgnoringClose, the
  // fields are each client's own.
  struct Readers {
    std::shared_ptr<std::mutex> m;
    Reader engineState;
    Reader pauseState;
    Reader proxyControlCommands;
  };
  friend std::unique_ptr<Client> NewClientWithContextPath(const base::Context& ctx, const std::string& component,
                                                          const std::string& server_path);

  Client(std::unique_ptr<ipc::Client> client, std::shared_ptr<Readers> readers);
  Reader CachedReader(const base::Context& ctx, Reader Readers::*field, const std::string& path);
  static void ResetReaders(Readers& readers);

  // One call under `ctx` as given (no added limit); `result` receives the decoded answer.
  base::Error Do(const base::Context& ctx, Verb verb, const std::string& path, const ipc::Payload& body,
                 const ipc::ResultRef& result);
  // One call under `ctx` limited to `timeout`.
  base::Error Call(const base::Context& ctx, base::Duration timeout, Verb verb, const std::string& path,
                   const ipc::Payload& body = nullptr, const ipc::ResultRef& result = nullptr);
  base::Error Call(const base::Context& ctx, Verb verb, const std::string& path, const ipc::Payload& body = nullptr,
                   const ipc::ResultRef& result = nullptr) {
    return Call(ctx, kDefaultTimeout, verb, path, body, result);
  }
  template <typename T>
  base::Result<T> Fetch(const base::Context& ctx, base::Duration timeout, Verb verb, const std::string& path,
                        const ipc::Payload& body = nullptr) {
    T out{};
    if (auto err = Call(ctx, timeout, verb, path, body, &out)) return err;
    return out;
  }
  template <typename T>
  base::Result<T> Fetch(const base::Context& ctx, Verb verb, const std::string& path,
                        const ipc::Payload& body = nullptr) {
    return Fetch<T>(ctx, kDefaultTimeout, verb, path, body);
  }

  std::unique_ptr<ipc::Client> client_;
  // Shared with the reset arranged by NewClientWithContextPath, which may outlive the client.
  std::shared_ptr<Readers> readers_;
};

// A client of the backend API at `server_path`; nothing is dialled until the first call.
std::unique_ptr<Client> NewClientForPath(const std::string& component, const std::string& server_path,
                                         const std::vector<ipc::Option>& options = {});
// A client of the backend API at its address for the current path mode.
std::unique_ptr<Client> NewClient(const std::string& component);
// As NewClientForPath and NewClient, and the cached readers are reset, on a task of their own,
// once `ctx` ends; the client stays usable for route calls afterwards.
std::unique_ptr<Client> NewClientWithContextPath(const base::Context& ctx, const std::string& component,
                                                 const std::string& server_path);
std::unique_ptr<Client> NewClientWithContext(const base::Context& ctx, const std::string& component);

// The query of a route: parameters appended in order, each escaped as a query component.
class Query {
 public:
  // Sent even when empty or false.
  Query& Always(std::string_view key, std::string_view value);
  Query& Always(std::string_view key, bool value);
  // Left out when empty or false.
  Query& IfSet(std::string_view key, std::string_view value);
  Query& IfSet(std::string_view key, bool value);
  // `path` followed by "?" and the query, or `path` alone when there is none.
  std::string Apply(std::string_view path) const;

 private:
  std::string query_;
};

}  // namespace norvak::backend
