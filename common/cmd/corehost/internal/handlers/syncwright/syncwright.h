// The synchronised file-share routes: whether the feature is active, creating, listing and
// deleting shares, and their state as an event stream. Host callers only.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/handlers/idle/idle.h"
#include "common/cmd/corehost/internal/handlers/syncwright/syncwright_settings.h"
#include "common/pkg/backend/syncwright/syncwright.h"
#include "common/pkg/ipc/server.h"

// Only handed to the group: its header reaches the synchronisation engine's generated records,
// which the route assembly need not compile.
namespace norvak::corehost::syncwright {
class Daemon;
}

namespace norvak::corehost::handlers::syncwright {

class Handler : public ipc::Handler {
 public:
  // idle may be null (a backend without the resource saver).
  Handler(std::shared_ptr<corehost::syncwright::Daemon> daemon, std::shared_ptr<component::Settings<syncwrightSettings>> view,
          std::shared_ptr<features::Query> features, std::shared_ptr<handlers::idle::Monitor> idle = nullptr);
  std::vector<ipc::Route> Routes() override;
  backend::syncwright::FileSharesConfig GetSyncwrightFileSharesConfig(const base::Context& ctx);

 private:
  std::shared_ptr<corehost::syncwright::Daemon> daemon_;
  std::shared_ptr<component::Settings<syncwrightSettings>> view_;
  std::shared_ptr<features::Query> features_;
  std::shared_ptr<handlers::idle::Monitor> idle_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::syncwright::Daemon> daemon,
                                    const std::shared_ptr<component::Factory>& factory,
                                    std::shared_ptr<features::Query> features,
                                    std::shared_ptr<handlers::idle::Monitor> idle = nullptr);

}  // namespace norvak::corehost::handlers::syncwright
