#include "common/cmd/corehost/internal/config/remote.h"

#include "common/cmd/corehost/internal/cloud/manager.h"
#include "common/cmd/corehost/internal/config/flags.h"
#include "common/cmd/corehost/internal/handlers/cloud/cloud.h"

namespace norvak::corehost::config {

RemoteParts NewRemoteParts(Completed& c, const std::shared_ptr<features::Manager>& features) {
  cloud::SelectEnvironment(c.Stage);
  auto cadenza = std::make_shared<cloud::daemonManager>(cloud::CadenzaDaemon());
  auto cloudDaemon = std::make_shared<cloud::daemonManager>(cloud::CloudDaemon());
  auto manager = std::make_shared<cloud::Manager>(FeatureBroadcaster(c.Tracker, features), cadenza, cloudDaemon);
  RemoteParts parts;
  // Only the daemon corehost started may answer on the cloud daemon's pipe while one runs.
  parts.cloudGroup = std::make_shared<handlers::cloud::Handler>(
      std::make_shared<handlers::cloud::ClientGetter>([cloudDaemon] {
        return cloud::NewCloudClient([cloudDaemon] { return cloudDaemon->Pid(); });
      }));
  parts.manager = [manager](const base::Context&) -> ::norvak::services::InitResult {
    return {[manager](const base::Context& ctx) { return manager->Run(ctx); }};
  };
  return parts;
}

}  // namespace norvak::corehost::config
