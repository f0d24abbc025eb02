#include "common/cmd/corehost/internal/config/analytics.h"

#include "common/cmd/corehost/internal/analytics/client.h"
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/heartbeat/collectors.h"
#include "common/cmd/corehost/internal/analytics/internal/tools/tools.h"
#include "common/cmd/corehost/internal/handlers/analytics/analytics.h"
#include "common/pkg/paths/paths.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"

namespace norvak::corehost::config {

void NewAnalytics(Completed& c, const std::shared_ptr<events::Dispatcher>& dispatcher,
                  std::function<base::Error(const base::Context&)> unpause) {
  std::shared_ptr<analytics::tracking::Tracker> tracker;
  if (auto* live = dynamic_cast<telemetrylink::Live*>(c.Tracker.get()); live && live->core()) {
    tracker = live->core()->tracker;
  }
  auto cache = analytics::data::cache::NewCache(c.ComponentFactory, dispatcher);
  analytics::ClientDeps deps;
  deps.settings = component::NewSettings<analytics::Settings>(c.ComponentFactory);
  deps.settingsUpdater = component::NewSettingsUpdater<analytics::Settings>("analytics", c.ComponentFactory);
  deps.tracker = tracker;
  deps.heartbeat = &analytics::heartbeat::Instance();
  deps.dataCache = cache;
  deps.eventDispatcher = dispatcher;
  deps.unpause = std::move(unpause);
  deps.toolsAnalyser = std::make_shared<analytics::tools::analyser>();
  deps.hwAnalyser = std::make_shared<analytics::tools::hwAnalyser>();
  namespace collectors = analytics::collectors::heartbeat;
  deps.collectors = {
      {"bugsnag", std::make_shared<collectors::bugsnagCollector>([] { return paths::UserPaths().GroupDir("reports.log"); })},
      {"gatherer", std::make_shared<collectors::gatherer>(paths::UserPaths().UserIDFile())},
      {"settings", std::make_shared<collectors::settingsCollector>(deps.settings)},
  };
  auto client = analytics::NewClient(std::move(deps));
  c.Analytics = client;
  c.AnalyticsRoutes = std::make_shared<handlers::analytics::Handler>(tracker, client, cache);
  analytics::heartbeat::Instance().RegisterCollector("analyticsHandler", c.AnalyticsRoutes);
}

}  // namespace norvak::corehost::config
