/*
 * Sends one "composeAggCliFlags" event per resource of a metrics batch. The exporter passes each
 * resource to getEventFromMetric, which reads the sum datapoints and gathers the command, its
 * total and its flags into one set of properties. The result goes straight to the client, and a
 * resource with nothing usable is still sent, with empty properties.
 */
#include "base/json_any.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/otel/collector/exporter/exporter.h"

namespace norvak::otel::collector::exporter {
namespace {

namespace pb = opentelemetry::proto;

// An attribute value written as OTLP writes it as text.
std::string stringForm(const pb::common::v1::AnyValue& v) {
  if (v.has_string_value()) return v.string_value();
  if (v.has_int_value()) return std::to_string(v.int_value());
  if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
  // Values that are not strings, integers or bools, such as doubles and lists, become the dumped
  // form of their raw value.
  return RawValue(v).dump();
}

Properties getEventFromMetric(const pb::metrics::v1::ResourceMetrics& rm) {
  Properties p;
  for (const auto& sm : rm.scope_metrics()) {
    for (const auto& m : sm.metrics()) {
      if (!m.has_sum()) continue;
      base::json::Any flags = base::json::Any::object();
      for (const auto& dp : m.sum().data_points()) {
        const pb::common::v1::AnyValue *cmd = nullptr, *flag = nullptr;
        for (const auto& kv : dp.attributes()) {
          if (kv.key() == "main.command") cmd = &kv.value();
          if (kv.key() == "flag") flag = &kv.value();
        }
        // A datapoint that names no command is skipped, even if it names a flag.
        if (!cmd) continue;
        // The first command met names the event for the whole resource.
        if (!p.count("command")) p["command"] = stringForm(*cmd);
        const int64_t value = dp.has_as_int() ? dp.as_int() : 0;
        if (flag) {
          // Values are set, not added: 3 and then 4 for the same flag leaves 4. A datapoint
          // without a flag carries the command's total instead.
          flags[stringForm(*flag)] = value;
        } else {
          p["total.executions"] = value;
        }
        p["flags"] = flags;
      }
    }
  }
  return p;
}

class composeFlagMetricsExporter final : public Component {
 public:
  explicit composeFlagMetricsExporter(std::shared_ptr<Client> client) : client(std::move(client)) {}
  base::Error ConsumeMetrics(Metrics& batch) override {
    static const logger::ComponentLogger log = logger::Component("otelcol");
    log.Info("pushing metrics");
    std::vector<base::Error> errs;
    for (const auto& rm : batch.resource_metrics()) {
      // A failed send does not stop the loop; the remaining resources are still tried and the
      // errors are returned joined.
      if (auto err = client->Track("composeAggCliFlags", getEventFromMetric(rm))) errs.push_back(err);
    }
    return base::Join(errs);
  }

 private:
  std::shared_ptr<Client> client;
};

}  // namespace

Factory NewComposeFlagMetricsExporterFactory(std::shared_ptr<Client> client) {
  return {"composeFlagMetricsExporter", Kind::Exporter, [client](const CreateSettings& cs) -> base::Result<ComponentPtr> {
            if (!cs.Config.empty() && cs.Config != "{}") return base::Error::New("'' has invalid keys: " + cs.Config);
            if (cs.PipelineSignal != Signal::Metrics) return base::Error::New("composeFlagMetricsExporter takes metrics only");
            return ComponentPtr(std::make_shared<composeFlagMetricsExporter>(client));
          }};
}

}  // namespace norvak::otel::collector::exporter
