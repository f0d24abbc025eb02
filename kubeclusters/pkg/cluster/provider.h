// The one object through which the rest of the system creates, lists, inspects and deletes
// clusters whose nodes are containers: a node provider (the back end that runs the node
// containers) joined with the caller's logger.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "kubeclusters/pkg/apis/config/v1alpha4/types.h"
#include "kubeclusters/pkg/cluster/internal/create/create.h"
#include "kubeclusters/pkg/cluster/internal/providers/provider.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster {

inline constexpr const char* DefaultName = "kubox";

class Provider;

// Logger options are applied before node-provider options, whatever their order, so that a
// node provider is built with the final logger.
struct ProviderOption {
  bool setsLogger = false;
  std::function<void(Provider&)> apply;
};

struct CreateOption {
  std::function<base::Error(internal::create::ClusterOptions&)> apply;
};

// The logger must outlive the provider.
ProviderOption ProviderWithLogger(log::Logger& logger);
ProviderOption ProviderWithNorvak();
ProviderOption ProviderWithPodman();
// binaryName "" lets the provider pick nerdctl or finch.
ProviderOption ProviderWithNerdctl(const std::string& binaryName);
// For tests and other back ends: a node provider built with the provider's final logger.
ProviderOption ProviderWithNodeProvider(std::function<std::unique_ptr<internal::providers::Provider>(log::Logger&)> make);
CreateOption CreateWithV1Alpha4Config(const apis::config::v1alpha4::Cluster& cfg);
CreateOption CreateWithWaitForReady(base::Duration wait);
CreateOption CreateWithRetain(bool retain);
CreateOption CreateWithKubeconfigPath(std::string path);
CreateOption CreateWithNodeImage(std::string image);
CreateOption CreateWithStopBeforeSettingUpKubernetes(bool stop);
CreateOption CreateWithDisplayUsage(bool display);
CreateOption CreateWithDisplaySalutation(bool display);

// The option of the first node provider available, or an error when there is none.
base::Result<ProviderOption> DetectNodeProvider();

class Provider {
 public:
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // A creation ends early, with the context's error, once ctx is done.
  base::Error Create(const base::Context& ctx, const std::string& name, const std::vector<CreateOption>& options = {});
  base::Error Delete(const std::string& name, const std::string& explicitKubeconfigPath);
  base::Result<std::vector<std::string>> List();
  base::Result<std::string> KubeConfig(const std::string& name, bool inCluster);
  base::Error ExportKubeConfig(const std::string& name, const std::string& explicitPath, bool inCluster);
  base::Result<nodes::Nodes> ListNodes(const std::string& name);
  base::Result<nodes::Nodes> ListInternalNodes(const std::string& name);
  // The cluster's logs and debugging files into dir, made with its parents when missing.
  base::Error CollectLogs(const std::string& name, const std::string& dir);

  internal::providers::Provider& NodeProvider() { return *provider_; }

 private:
  Provider() = default;
  friend std::unique_ptr<Provider> NewProvider(std::vector<ProviderOption> options);
  friend ProviderOption ProviderWithLogger(log::Logger& logger);
  friend ProviderOption ProviderWithNodeProvider(
      std::function<std::unique_ptr<internal::providers::Provider>(log::Logger&)> make);

  log::NoopLogger noop_;
  log::Logger* logger_ = &noop_;
  std::unique_ptr<internal::providers::Provider> provider_;
};

std::unique_ptr<Provider> NewProvider(std::vector<ProviderOption> options = {});

// "kubox v0.24.0-alpha <toolchain> windows/amd64", the first line of a log collection.
std::string VersionLine();

}  // namespace norvak::kubeclusters::pkg::cluster
