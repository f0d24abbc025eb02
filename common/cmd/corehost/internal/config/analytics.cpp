/*
 * Builds the usage analytics of a backend and stores the client and its routes in the Completed
 * structure it is given. The tracker and the opt-out state come from the live telemetry core when
 * there is one; filters, cache, collectors, client and routes follow in that order, as the later
 * ones take the earlier ones. The heartbeat instance is shared state: the container tracker, the
 * client and the collectors registered here all get the same one. Initialisation that can fail is
 * left to the returned task, so the caller has to run it before the container tracker starts.
 */
#include "common/cmd/corehost/internal/config/analytics.h"

#include "common/cmd/corehost/internal/config/flags.h"

#include "common/cmd/corehost/internal/analytics/client.h"
#include "common/cmd/corehost/internal/analytics/data/cache/cache.h"
#include "common/cmd/corehost/internal/analytics/data/containers/containers.h"
#include "common/cmd/corehost/internal/analytics/data/images/images.h"
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "platform/env.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/heartbeat/collectors.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/adminsettings/adminsettings.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/installsettings/installsettings.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/volumecontents/volumecontents.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/devenvs/devenvs.h"
#include "common/pkg/accessmanagement/accessmanagement.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"
#include "common/pkg/windows/wslversion/wslversion.h"
#include "common/cmd/corehost/internal/analytics/internal/tools/tools.h"
#include "common/cmd/corehost/internal/handlers/analytics/analytics.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/system/system.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"

namespace norvak::corehost::config {

namespace {

// The public registry: a built-in address, which a run against stand-ins moves to another origin.
analytics::data::images::Hub hub() {
  analytics::data::images::Hub h;
  if (auto origin = platform::LookupEnv("NORVAK_PUBLIC_REGISTRY"); origin && !origin->empty()) {
    h.registry = *origin;
    h.tokenService = *origin + "/token";
  }
  return h;
}

}  // namespace

std::string ImageAnalysisEndpoint() {
  // A variable that is set but empty counts as unset here, because each later source is tried
  // whenever the origin is still empty.
  std::string origin = platform::LookupEnv("NORVAK_IMAGE_ANALYSIS_ORIGIN").value_or("");
  if (const std::string cloud = CloudOriginHost(); origin.empty() && !cloud.empty()) origin = "https://" + cloud;
  if (origin.empty()) origin = NORVAK_IMAGE_ANALYSIS_URL;
  // The path is added only to a real origin; otherwise callers testing for "" would get a bare
  // "/v1/graphql".
  return origin.empty() ? "" : origin + "/v1/graphql";
}

std::function<::norvak::services::InitResult(const base::Context&)> NewAnalytics(
    Completed& c, const std::shared_ptr<events::Dispatcher>& dispatcher,
    std::function<base::Error(const base::Context&)> unpause, const std::shared_ptr<features::Manager>& features,
    std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newEngineClient) {
  // These defaults hold when telemetry is not live: no tracker, and the user treated as opted out.
  std::shared_ptr<analytics::tracking::Tracker> tracker;
  bool optedOut = true;
  if (auto* live = dynamic_cast<telemetrylink::Live*>(c.Tracker.get()); live && live->core()) {
    tracker = live->core()->tracker;
    // A missing gate counts as opted out too. The answer is read once, at construction, and handed
    // on as a plain bool.
    optedOut = !live->core()->gate || live->core()->gate->IsOptOutLazy();
  }
  namespace data = analytics::data;
  // The usage filter below and the returned task share this one object, so initialising it in the
  // task also readies the filter.
  auto whitelist = data::images::NewWhitelistFilter({hub(), ImageAnalysisEndpoint(), newEngineClient});
  auto imageUsage = data::images::NewImageUsageFilter(
      whitelist, features, optedOut, hub(),
      data::redact::newPathsCheck(services::HostPipe("imageInspector")));
  auto engineCollector = std::make_shared<analytics::collectors::heartbeat::engineCollector>(newEngineClient);
  // This is the last use of newEngineClient, which is why it may be moved here; the whitelist and
  // the engine collector above took copies.
  auto containerTracker = data::containers::NewContainerEventTracker(
      [tracker](const data::EventContainerRunV2& e) {
        // Without live telemetry the tracker is null and the event is dropped.
        if (tracker) tracker->TrackEvent(e);
      },
      analytics::heartbeat::Instance(), std::move(newEngineClient));
  auto cache = analytics::data::cache::NewCache(c.ComponentFactory, dispatcher, imageUsage);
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
  collectors::GathererSources hostSources{{}, system::GetSystemInfo, std::string()};
  // Without a feature manager listFeatures stays empty. It has to be set before hostSources is
  // moved into the gatherer below.
  if (features) {
    hostSources.listFeatures = [features](const base::Context& ctx) { return features->List(ctx); };
  }
  // Two of these collectors read deps.settings, so the view must already be in place, and deps
  // must not have been moved yet.
  deps.collectors = {
      {"bugsnag", std::make_shared<collectors::bugsnagCollector>([] { return paths::UserPaths().GroupDir("reports.log"); })},
      {"gatherer", std::make_shared<collectors::gatherer>(paths::UserPaths().UserIDFile(), std::move(hostSources))},
      {"settings", std::make_shared<collectors::settingsCollector>(deps.settings)},
      {"accessmanagement", std::make_shared<collectors::accessmanagementCollector>(accessmanagement::GetLastUsedRestrictionMethod)},
      {"norvakengine", engineCollector},
      {"clicompletions", std::make_shared<collectors::clicompletionsCollector>()},
      {"platform-specific", std::make_shared<collectors::platformCollector>(deps.settings, windows::wslversion::NewWSLVersion(),
                                                                            windows::wsl::wsldistro::NewWSLDistro())},
  };
  // These four register directly with the heartbeat instance instead of travelling in
  // deps.collectors.
  analytics::collectors::adminsettings::RegisterCollector(analytics::heartbeat::Instance(), c.ComponentFactory);
  analytics::collectors::installsettings::RegisterCollector(analytics::heartbeat::Instance());
  analytics::collectors::volumecontents::RegisterCollector(analytics::heartbeat::Instance(),
                                                           services::HostPipe("norvakVolumeContents"));
  analytics::collectors::devenvs::RegisterCollector(analytics::heartbeat::Instance(),
                                                    services::HostPipe("norvakDevEnvApiServer"));
  auto client = analytics::NewClient(std::move(deps));
  c.Analytics = client;
  // The routes get the same cache, client and container tracker as the rest, so what they feed in
  // lands in the objects built above.
  c.AnalyticsRoutes = std::make_shared<handlers::analytics::Handler>(tracker, client, cache, containerTracker);
  analytics::heartbeat::Instance().RegisterCollector("analyticsHandler", c.AnalyticsRoutes);
  // The captures keep both objects alive until the task runs. The first failure ends it with a
  // wrapped error and no start function, so a failed whitelist leaves the container tracker
  // uninitialised.
  return [whitelist, containerTracker](const base::Context&) -> ::norvak::services::InitResult {
    if (auto err = whitelist->Initialize()) return {{}, err.Wrap("initializing image filter")};
    if (auto err = containerTracker->Initialize()) return {{}, err.Wrap("initializing container event tracker")};
    return {{}, {}, [containerTracker](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
              containerTracker->Start(ctx, std::move(finish));
            }};
  };
}

}  // namespace norvak::corehost::config
