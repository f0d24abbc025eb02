// The system's own connectors of the in-process collector.
#pragma once

#include "common/pkg/otel/collector/collector.h"

namespace norvak::otel::collector::connector {

struct FlagMetricsConfig {
  std::string Scope;
  std::string MetricName;
  std::string AggregationTemporality = "AGGREGATION_TEMPORALITY_CUMULATIVE";
  base::Duration MetricsFlushInterval{};
  std::string ServiceAllowed;
};
// Also refuses a flush interval that is not positive: the counts would never be handed over.
base::Result<FlagMetricsConfig> ParseFlagMetricsConfig(std::string_view yaml);

// "composeFlagMetricsConnector": counts a command-line service's commands, flags and builders
// and hands the counts over every flush interval and at shutdown.
Factory NewComposeFlagMetricsConnectorFactory();

// "metricslog": one log record per gauge or sum datapoint.
Factory NewMetricsLogConnectorFactory();
Logs MetricsToLogs(const Metrics& batch);

}  // namespace norvak::otel::collector::connector
