// The Kubernetes driver's record, shared by its factory and its life cycle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json_types.h"
#include "buildplugin/driver/kubernetes/kubernetes.h"
#include "buildplugin/driver/kubernetes/podchooser/podchooser.h"
#include "common/pkg/kubernetes/client/client.h"

namespace norvak::buildplugin::driver::kubernetes {

// Never changed after the factory made it: every operation may run on several tasks at once.
class kubernetesDriver final : public Driver {
 public:
  base::Error Bootstrap(const base::Context& ctx, const Logger& l) override;
  base::Result<BuildClient> Client(const base::Context& ctx, const std::vector<buildengine::client::ClientOptPtr>& opts) override;
  const InitConfig& Config() const override { return cfg; }
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context& ctx) override;
  std::shared_ptr<driver::Factory> Factory() const override { return factory; }
  std::map<Feature, bool> Features(const base::Context& ctx) override;
  base::Result<std::string> HostGatewayIP(const base::Context& ctx) override;
  base::Result<driver::Info> Info(const base::Context& ctx) override;
  bool IsTavroDriver() const override { return false; }
  base::Error Rm(const base::Context& ctx, bool force, bool rmVolume, bool rmDaemon) override;
  base::Error Stop(const base::Context&, bool) override { return {}; }
  base::Result<std::string> Version(const base::Context&) override { return std::string(); }

  base::Error wait(const base::Context& ctx);
  std::string deploymentName() const;

  InitConfig cfg;
  FactoryPtr factory;
  ClientConfigPtr clientConfig;
  int minReplicas = 1;
  std::shared_ptr<const base::json::Any> deployment;
  std::vector<std::shared_ptr<base::json::Any>> configMaps;
  std::shared_ptr<norvak::kubernetes::client::Client> client;
  std::string ns;
  std::shared_ptr<podchooser::PodChooser> podChooser;
  bool defaultLoad = false;
  base::Duration timeout;
};

}  // namespace norvak::buildplugin::driver::kubernetes
