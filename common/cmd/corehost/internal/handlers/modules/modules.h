// The modules routes, the only group of the modules server: the module list, the available
// updates, the manifest refresh, applying every update and going back to the versions from
// before the first module update. Each route is for callers on the host, and only while the
// flag DesktopModules is on and the setting disableModulesUpdate off.
#pragma once

#include <memory>
#include <vector>

#include "common/cmd/corehost/internal/modules/modules.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::backend {
class Client;
}

namespace norvak::corehost::handlers::modules {

class Handler : public ipc::Handler {
 public:
  static std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::modules::Store> store,
                                             std::shared_ptr<corehost::modules::Updater> updater,
                                             std::shared_ptr<backend::Client> backendClient,
                                             std::shared_ptr<ipc::Events> events);
  std::vector<ipc::Route> Routes() override;

 private:
  ipc::HandlerFunc modulesEnabled(ipc::HandlerFunc next);
  base::Error UpdateAllModules(const base::Context& ctx, const std::string& userAgent);

  std::shared_ptr<ipc::Events> events;
  std::shared_ptr<backend::Client> backendClient;
  std::shared_ptr<corehost::modules::Store> store;
  std::shared_ptr<corehost::modules::Updater> updater;
};

}  // namespace norvak::corehost::handlers::modules
