// The manager's record, shared by its files and its tests.
#pragma once

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/kubernetes/kubernetes_settings.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/pkg/errordef/errordef.h"
#include "engineclient/api/types/registry/registry.h"
#include "kubeclusters/pkg/apis/config/v1alpha4/types.h"

namespace norvak::corehost::kubernetes {

const errordef::Helper& Errs();

base::Error loadShippedImage(const base::Context& ctx, engineclient::client::Client& client, const ShippedImage& shipped,
                             const std::string& image);

class manager final : public Manager, public std::enable_shared_from_this<manager> {
 public:
  manager(Options options, std::shared_ptr<component::Factory> factory);
  ~manager() override;

  base::Error HandleEvent(events::Event event) override;
  base::Error ModifyKubernetesDashboardInstallation(const base::Context& ctx) override;
  base::Error PullImages(const base::Context& ctx) override;
  base::Error Reset(const base::Context& ctx) override;
  base::Error ResetHostState() override;
  base::Result<RunDashboardResult> RunDashboard(const base::Context& ctx) override;
  base::Error Start(const base::Context& ctx) override;
  base::Error Stop(const base::Context& ctx, bool force) override;
  base::Error SwitchMode(const base::Context& ctx) override;

  using Completion = std::shared_ptr<base::Channel<base::Error>>;
  using Work = std::function<base::Error(const base::Context&)>;
  using Guard = std::function<base::Error(const Status&)>;
  Completion runOperation(const std::string& name, const Guard& guard, Work work);
  Completion runStartOperation();
  Completion runStopOperation();
  std::shared_ptr<base::Channel<bool>> cancelCurrent(const std::string& reason);
  void updateState(const StatusEvent& event);
  std::string imagesRepository();
  base::Error pullImages(const base::Context& ctx);
  base::Error doStart(const base::Context& ctx);
  base::Error doStop(const base::Context& ctx);
  base::Error doReset(const base::Context& ctx);
  base::Error doResetHostState();
  base::Result<bool> ensurePKI();
  base::Error exposeClusterPort(const base::Context& ctx);
  base::Result<kubernetesconfig::RESTConfig> initializeHostKubeconfigWithRetries(const base::Context& ctx);
  base::Error askUserToUnlock(const base::Context& ctx);
  base::Result<std::map<std::string, std::string>> getCNIConfig();
  base::Error waitForKubernetes(const base::Context& ctx, const kubernetesconfig::RESTConfig& config);
  base::Error waitForKubeletToConnectToApiServer(const base::Context& ctx, KubeClient& client);
  base::Error installKubernetesDashboard(const base::Context& ctx);
  base::Error uninstallKubernetesDashboard(const base::Context& ctx);
  base::Error createKuboxCluster(const base::Context& ctx);
  base::Error loadShippedNode(const base::Context& ctx, const kubeclusters::pkg::apis::config::v1alpha4::Cluster& cfg);
  base::Error deleteKuboxCluster(const base::Context& ctx);
  void cleanupKindWorkersAndNetwork(const base::Context& ctx);
  Status status();
  StateDetail state();

  struct inflight {
    base::CancelCauseFunc cancel;
    std::shared_ptr<base::Channel<bool>> done;
  };

  Options options;
  std::mutex mutex;
  Status status_ = kStopped;
  std::shared_ptr<inflight> current;
  std::shared_ptr<const pki::PKI> pki;
  ConfigurationLoader configLoader;
  std::shared_ptr<component::Settings<kubernetesSettings>> settings;
  std::shared_ptr<component::Settings<networkSettings>> networkSettings_;
  std::shared_ptr<component::SettingsUpdater<kubernetesStateSettings>> stateSettingsUpdater;
  std::function<void(const ipc::ipcstream::Event&)> publish;
  std::function<void(const ipc::ipcstream::Event&)> publishKubernetesDashboardEvent;
  StateDetail clusterState;
  // The operations' tasks, joined when the manager goes.
  std::mutex tasksMu;
  std::vector<base::Task> tasks;
};

using AuthConfig = engineclient::api::types::registry::AuthConfig;
// The command line's key of the mirror's registry, and the credentials stored under it (empty
// when none are).
base::Result<std::string> authConfigKeyForMirror(const std::string& repository);
base::Result<AuthConfig> authConfigForMirror(const std::string& repository);

// The dashboard helper's parts (dashboard.cpp).
std::string dashboardHelperImage(const std::string& repository);
// The helper's answer on its health URL: "ready", the "status" member of its JSON answer, the
// empty text when it cannot be reached, or "bad-response-<code>".
std::string getHealthcheckStatus(const std::string& url);
// The same text for an answer's status code and body.
std::string healthStatusOf(int code, std::string_view body);
// Polls the health URL each tick until it is "ready" or the deadline passes, posting each status.
bool waitForHealthcheck(manager& m, const base::Context& ctx, const std::string& url, base::Duration deadline,
                        base::Duration tick);
base::Error runHelperCustomCommand(manager& m, const base::Context& ctx, engineclient::client::Client& client,
                                   const std::string& image, const std::string& command);

StateDetail settingsToStateDetail(const kubernetesSettings& s);

// The container-node cluster's configuration for the settings and the images repository
// (kubox.cpp), and its companion containers' images.
::norvak::kubeclusters::pkg::apis::config::v1alpha4::Cluster kuboxClusterConfig(const kubernetesSettings& s,
                                                                                 const std::string& repository);
struct KuboxImages {
  std::string mirror, cloudProvider, proxy;
};
KuboxImages kuboxImages(const std::string& repository);
std::string StateJSON(const StateDetail& d);

}  // namespace norvak::corehost::kubernetes
