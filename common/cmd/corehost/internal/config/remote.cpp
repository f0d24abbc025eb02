#include "common/cmd/corehost/internal/config/remote.h"

#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/clicontext/watcher.h"
#include "common/cmd/corehost/internal/cloud/cadenza.h"
#include "common/cmd/corehost/internal/cloud/manager.h"
#include "common/cmd/corehost/internal/config/flags.h"
#include "common/cmd/corehost/internal/handlers/cadenza/cadenza.h"
#include "common/cmd/corehost/internal/handlers/cloud/cloud.h"

namespace norvak::corehost::config {

RemoteParts NewRemoteParts(Completed& c, const std::shared_ptr<features::Manager>& features,
                           const std::shared_ptr<clicontext::Watcher>& cliContexts) {
  cloud::SelectEnvironment(c.Stage);
  auto cadenza = std::make_shared<cloud::daemonManager>(cloud::CadenzaDaemon());
  auto cloudDaemon = std::make_shared<cloud::daemonManager>(cloud::CloudDaemon());
  auto contexts = std::make_shared<cloud::cadenzaContexts>(
      [cliContexts](std::function<void(const std::string&)> changed) {
        return cliContexts->FollowActiveContext(std::move(changed));
      },
      [](const std::string& name) { return clicontext::CloudTypeByName(name); });
  analytics::heartbeat::Instance().RegisterCollector("cadenza", contexts);
  auto manager =
      std::make_shared<cloud::Manager>(FeatureBroadcaster(c.Tracker, features), cadenza, cloudDaemon, contexts);
  RemoteParts parts;
  // Only the daemon corehost started may answer on the cloud daemon's pipe while one runs.
  parts.cloudGroup = std::make_shared<handlers::cloud::Handler>(
      std::make_shared<handlers::cloud::ClientGetter>([cloudDaemon] {
        return cloud::NewCloudClient([cloudDaemon] { return cloudDaemon->Pid(); });
      }));
  parts.cadenzaGroup = std::make_shared<handlers::cadenza::Handler>(
      std::make_shared<handlers::cadenza::ClientGetter>([cadenza] {
        return cloud::NewCadenzaClient([cadenza] { return cadenza->Pid(); });
      }));
  parts.manager = [manager](const base::Context&) -> ::norvak::services::InitResult {
    return {.start = [manager](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
      manager->Start(ctx, std::move(finish));
    }};
  };
  return parts;
}

}  // namespace norvak::corehost::config
