// The Kubernetes manager: follows the engine's state, runs the cluster's operations one at a
// time in tasks of their own, and publishes every change of the cluster's state under the
// source "kubernetes".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/pkg/backend/kubernetes/kubernetes.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"
#include "common/pkg/kubernetes/pki/pki.h"
#include "common/pkg/backend/ports/ports.h"
#include "osmason/pkg/common/client/client.h"

namespace norvak::engineclient::client {
class Client;
}  // namespace norvak::engineclient::client

namespace norvak::corehost::component {
class Factory;
template <typename T>
class Settings;
template <typename T>
class SettingsUpdater;
}  // namespace norvak::corehost::component

namespace norvak::corehost::kubernetes {

namespace kubernetesconfig = ::norvak::kubernetes::kubernetesconfig;
namespace pki = ::norvak::kubernetes::pki;

struct kubernetesSettings;
struct kubernetesStateSettings;
struct networkSettings;

using StateDetail = backend::kubernetes::StateDetail;
using Status = std::string;

inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kDisabled = "disabled";
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kStopping = "stopping";
inline constexpr const char* kFailedToStart = "failed to start";
inline constexpr const char* kFailedToStop = "failed to stop";

// One change of state.
struct StatusEvent {
  Status status;
  std::string Message;
  std::string Error;  // the failure's JSON form, empty otherwise
};
StatusEvent startingEvent(const std::string& message);
StatusEvent stoppingEvent(const std::string& message);
StatusEvent failedToStartEvent(const std::string& message, const base::Error& err);
StatusEvent failedToStopEvent(const std::string& message, const base::Error& err);

const base::Error& ErrKubectlConfigLocked();
const base::Error& ErrSkipping();

struct RunDashboardResult {
  std::string Status;
  std::string DashboardUrl;
};

// What the rest of the backend holds.
class Manager : public app::KubernetesManager, public events::EventListener {
 public:
  virtual base::Error PullImages(const base::Context& ctx) = 0;
  virtual base::Result<RunDashboardResult> RunDashboard(const base::Context& ctx) = 0;
};

// Shows the user a question with a recovery; the label of the action picked.
class Notify {
 public:
  virtual ~Notify() = default;
  virtual base::Result<std::string> DisplayQuestion(const base::Context& ctx, const base::Error& err) = 0;
};

// The backend's port publications.
class Ports {
 public:
  virtual ~Ports() = default;
  virtual base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context& ctx) = 0;
  virtual base::Error Expose(const base::Context& ctx, const backend::ports::PortForward& forward) = 0;
  virtual base::Error Unexpose(const base::Context& ctx, const backend::ports::PortForward& forward) = 0;
};

// The feature flags the manager asks.
using FeatureQuery = std::function<bool(const base::Context&, const std::string& name)>;

// The cluster's API as the manager uses it.
struct Lease {
  bool found = false;
  int64_t renewTimeMicros = 0;  // 0: none
};
struct NodeCondition {
  std::string Type, Status, Message;
};
struct Node {
  std::string Name;
  std::vector<NodeCondition> Conditions;
};
class KubeClient {
 public:
  virtual ~KubeClient() = default;
  // found false when the lease does not exist.
  virtual base::Result<Lease> GetLease(const base::Context& ctx, const std::string& ns, const std::string& name) = 0;
  virtual base::Result<std::vector<Node>> ListNodes(const base::Context& ctx) = 0;
};
using KubeClientFactory =
    std::function<base::Result<std::shared_ptr<KubeClient>>(const kubernetesconfig::RESTConfig&)>;

// Clients of the cluster's API over TLS with the configuration's client certificate.
KubeClientFactory NewRESTClientFactory();

using HostPull = std::function<base::Error(const base::Context&, const std::string& repository)>;
// The pull through the engine API of the client made, with the user's credentials for the
// mirror's registry when the command line stores any.
HostPull NewHostPull(std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newClient);

// Where the manager keeps and finds things, and what it works through.
// An image the installation ships: its archive, and the reference by manifest digest under which
// the engine holds it once loaded.
struct ShippedImage {
  std::string archive;
  std::string pinned;
};

// The dashboard helper in the installation's resources, or none when it lacks the archive.
ShippedImage ShippedDashboardHelper();
// The container-node cluster's node image of the default repository and nodes version, and the
// name it is run under; none without the archive.
std::pair<ShippedImage, std::string> ShippedKuboxNode();

struct Options {
  std::string pkiDir;
  std::string cniDir;
  std::string lockFile;  // the default kubeconfig's lock
  kubernetesconfig::PathOptions kubeconfig;
  std::shared_ptr<osmason::common::client::Client> vm;
  std::shared_ptr<Ports> ports;
  std::shared_ptr<Notify> notifier;
  FeatureQuery features;
  KubeClientFactory newKubeClient;
  // Pulls the cluster's images from the host into the engine from the repository given.
  HostPull hostPull;
  // A client of the engine the user runs now, where the dashboard helper's containers run.
  std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newEngineClient;
  // The dashboard helper the installation ships for the default repository; without an archive
  // the helper is pulled.
  ShippedImage dashboardHelper;
  // The node image the installation ships, and the name it stands for: a cluster whose nodes
  // run that image loads it instead of pulling it.
  ShippedImage kuboxNode;
  std::string kuboxNodeImage;
  // How long an opening dashboard may take to become ready.
  base::Duration dashboardHealthDeadline = std::chrono::seconds(60);
  // Whether the organisation's registry access policy is on for the VM network's range.
  std::function<bool(const std::string& tunnelryCIDR)> accessPolicyOn;
  base::Duration pollInterval = std::chrono::seconds(1);
  base::Duration lockRetryInterval = std::chrono::seconds(1);
};

// The cluster's entries in the user's kubeconfig, with a client certificate from the cluster CA.
class ConfigurationLoader {
 public:
  ConfigurationLoader(std::shared_ptr<const pki::PKI> pki, kubernetesconfig::PathOptions configAccess)
      : pki(std::move(pki)), configAccess(std::move(configAccess)) {}
  bool hasKubeContext() const;
  base::Result<kubernetesconfig::RESTConfig> initializeHostConfig() const;
  base::Error resetHostConfig() const;
  base::Error saveHostConfig(const kubernetesconfig::Config& config) const;

 private:
  std::shared_ptr<const pki::PKI> pki;
  kubernetesconfig::PathOptions configAccess;
};

// The default CNI configuration, written into an empty folder only.
base::Error initializeCNIConfig(const std::string& folder);

std::shared_ptr<Manager> NewManager(const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
                                    const std::shared_ptr<events::Dispatcher>& dispatcher, Options options);

// The proxy repository, chosen when the registry access policy is on, and the default one.
inline constexpr const char* kProxyRepository = "registry.norvak.internal:5555/norvak";
inline constexpr const char* kDefaultRepository = "norvak";

}  // namespace norvak::corehost::kubernetes
