// The system's own exporters of the in-process collector: telemetry that reaches the end of a
// pipeline becomes usage events handed to the analytics client.
#pragma once

#include <functional>
#include <map>
#include <string_view>
#include <vector>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_types.h"
#include "common/pkg/otel/collector/collector.h"
#include "common/pkg/otel/collector/exporter/legacyusage.h"

namespace norvak::otel::collector::exporter {

using Properties = std::map<std::string, base::json::Any>;

// Where the usage events go.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Error Track(const std::string& event, const Properties& properties) = 0;
};

// Whether a feature is on.
using FeaturesQuery = std::function<bool(std::string_view feature)>;

struct TrackEvent {
  std::string Event;
  exporter::Properties Properties;
};

// The Compose tool's span as its usage events: navigation menu, project up, command.
std::vector<TrackEvent> ConvertComposeSpan(const FeaturesQuery& features,
                                           const opentelemetry::proto::resource::v1::Resource& resource,
                                           const opentelemetry::proto::trace::v1::Span& span);

// The exporter "orlumo_segment": spans of the Compose tool through its conversion, metrics
// datapoints through its track events, log records that name their event.
Factory NewOrlumoSegmentFactory(std::shared_ptr<Client> client, FeaturesQuery features);

// The exporter "composeFlagMetricsExporter": one "composeAggCliFlags" event per resource.
Factory NewComposeFlagMetricsExporterFactory(std::shared_ptr<Client> client);

// The exporter "legacy_usage": each number datapoint of the command-line tool's command metrics
// as one usage record.
Factory NewLegacyUsageFactory(LegacyUsageClientFactory factory);
// The record of one datapoint (public for the tests' table).
backend::analytics::Usage LegacyUsageOf(const opentelemetry::proto::metrics::v1::NumberDataPoint& dp);

// A record's or datapoint's attributes as event properties.
Properties AsProperties(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& attrs);
base::json::Any RawValue(const opentelemetry::proto::common::v1::AnyValue& v);

}  // namespace norvak::otel::collector::exporter
