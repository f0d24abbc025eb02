// The Compose-to-Kubernetes routes: convert a Compose project with translume and deploy the
// result to the built-in cluster.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/handlers/translume/translume_settings.h"
#include "common/pkg/backend/translume/translume.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::translume {

using backend::translume::Config;
using backend::translume::Project;

struct Call {
  std::string program;
  std::vector<std::string> args;
};

// The translume command for a subcommand: the installation's program directly, or translume
// inside the project's WSL distribution (values quoted for its shell) when the WSL engine runs.
base::Result<Call> buildTranslumeCall(const settings& s, const std::string& subcommand, const Project& project,
                                      const std::function<base::Result<std::string>()>& binResources);

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<component::Settings<settings>> settings, std::shared_ptr<features::Query> featureQuery)
      : settings_(std::move(settings)), featureQuery(std::move(featureQuery)) {}

  std::vector<ipc::Route> Routes() override;

  Config GetTranslumeConfig(const base::Context& ctx);
  base::Error TranslumeConvert(const base::Context& ctx, const Project& project);
  base::Error TranslumeDeploy(const base::Context& ctx, const Project& project);

  // Program lookups; tests put their own in.
  std::function<base::Result<std::string>()> binResources;
  std::function<base::Result<std::string>()> kubectlBinary;
  std::function<base::Result<std::string>()> norvakBinary;

 private:
  base::Error runTranslumeConvert(const base::Context& ctx, const settings& s, const Project& project);
  base::Error kubeCtlApply(const Project& project);

  std::shared_ptr<component::Settings<settings>> settings_;
  std::shared_ptr<features::Query> featureQuery;
  std::mutex deployLock;
};

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory,
                                    std::shared_ptr<features::Query> featureQuery);

}  // namespace norvak::corehost::handlers::translume
