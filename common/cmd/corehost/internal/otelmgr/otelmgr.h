// The telemetry collector manager: runs the in-process collector while the user consents to usage
// analytics or system telemetry is on, owns its socket files and keeps the desktop command-line
// context's "otel" entry in step with the consent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/otelmgr/collector/collector.h"
#include "common/cmd/corehost/internal/otelmgr/otelmgr_settings.h"

namespace norvak::cli::context::store {
class Store;
}
namespace norvak::corehost::component {
class Factory;
template <typename T>
class Settings;
}  // namespace norvak::corehost::component

namespace norvak::corehost::otelmgr {

struct SystemTelemetryConfig {
  bool Enabled = false;
  std::string OTLPUploadURL;
};

struct managerOptions {
  bool UserAnalytics = false;
  SystemTelemetryConfig SystemTelemetry;
};

// What a manager is built from; NewManager fills it with the product's own.
struct ManagerDeps {
  std::shared_ptr<analytics::tracking::LegacyTracker> tracker;
  std::shared_ptr<component::Settings<otelmanagerSettings>> settings;
  SystemTelemetryConfig systemTelemetryConfig;
  std::shared_ptr<cli::context::store::Store> contextStore;
  std::shared_ptr<features::Query> featuresQuery;
  std::string userAnalyticsSocket;
  std::string systemTelemetrySocket;
  std::function<base::Error(const base::Context&, const collector::Options&)> runCollector = collector::Run;
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  // Runs until ctx ends or the collector fails; called once.
  base::Error Run(const base::Context& ctx);

 private:
  base::Error doRun(const base::Context& ctx, const managerOptions& opts);
  // The consent now and the hand-off on which the change callback passes later values.
  std::pair<bool, std::shared_ptr<base::Channel<bool>>> watchUserAnalyticsState();
  base::Error mutateNorvakContext(bool consent);

  ManagerDeps d;
  // Ended when Run returns: a consent change after that no longer waits for the loop.
  base::Context runEnded;
  base::CancelFunc endRun;
};

// Builds the manager over the backend's settings and the command-line context store.
std::shared_ptr<Manager> NewManager(std::shared_ptr<analytics::tracking::LegacyTracker> tracker,
                                    const std::shared_ptr<component::Factory>& factory, bool systemTelemetry,
                                    std::string uploadURL, std::shared_ptr<features::Query> featuresQuery);

}  // namespace norvak::corehost::otelmgr
