// One run of the in-process telemetry collector: its configuration resolved from the embedded
// files and the values only the running backend knows, its receivers on the given sockets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/otel/collector/exporter/legacyusage.h"

namespace norvak::corehost::analytics::tracking {
class LegacyTracker;
}
namespace norvak::corehost::features {
class Query;
}

namespace norvak::corehost::otelmgr::collector {

struct ListenerSockets {
  std::string UserAnalytics;
  std::string SystemTelemetry;
};

struct Options {
  std::vector<std::string> ConfigURIs;
  std::shared_ptr<analytics::tracking::LegacyTracker> Tracker;
  collector::ListenerSockets ListenerSockets;
  std::string SystemOTLPUploadEndpoint;
  otel::collector::exporter::LegacyUsageClientFactory LegacyUsageClientFactory;
  std::shared_ptr<features::Query> FeaturesQuery;
};

// The configuration URIs of each half, in the order they are merged.
const std::vector<std::string>& UserAnalyticsConfigURIs();
const std::vector<std::string>& SystemTelemetryConfigURIs();

// The configuration the URIs resolve to, with the collector's own telemetry forced off.
base::Result<std::string> ResolvedConfig(const base::Context& ctx, const Options& opts);

// Builds and starts the collector and returns; stopped gets its result once: at once when it
// cannot start, else after ctx has ended and the collector has shut down.
void Start(const base::Context& ctx, const Options& opts, std::function<void(base::Error)> stopped);

// Start, waiting until ctx ends and the collector has stopped.
base::Error Run(const base::Context& ctx, const Options& opts);

}  // namespace norvak::corehost::otelmgr::collector
