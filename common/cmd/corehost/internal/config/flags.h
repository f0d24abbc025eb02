// The feature-flag and experiment route groups over the process's one feature manager, the
// experiments client, and the remote flag watcher's start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/channel_watch.h"
#include "base/context.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::experiments {
class Manager;
}

namespace norvak::corehost::config {

// The host of the maker's cloud for a run against a stand-in (NORVAK_CLOUD_ORIGIN,
// "https://host:port"), or "" for the maker's own hosts.
std::string CloudOriginHost();

struct FlagParts {
  std::shared_ptr<ipc::Handler> features;
  std::shared_ptr<ipc::Handler> experiments;
  std::shared_ptr<experiments::Manager> experimentsManager;
  std::function<std::function<base::ChannelWatch(const base::Context&)>(const base::Context&)> startWatcher;
};

// The feature manager of the telemetry core, or one of the backend's own when the core did
// not start: the flags do not depend on the usage analytics.
std::shared_ptr<features::Manager> FeatureManager(const std::shared_ptr<component::Factory>& factory,
                                                  const std::shared_ptr<telemetrylink::Telemetry>& tracker);

// The telemetry core's change broadcaster when the manager is the core's, else a new one.
std::shared_ptr<features::Broadcaster> FeatureBroadcaster(const std::shared_ptr<telemetrylink::Telemetry>& tracker,
                                                          const std::shared_ptr<features::Manager>& manager);

FlagParts NewFlagParts(const std::shared_ptr<component::Factory>& factory, bool stage,
                       std::shared_ptr<features::Manager> manager);

}  // namespace norvak::corehost::config
