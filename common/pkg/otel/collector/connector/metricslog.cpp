/*
 * Turns the number datapoints of gauge and sum metrics into log records and hands them to a logs
 * consumer. The factory checks the settings and builds the connector around that consumer. Each
 * metrics batch then goes through MetricsToLogs, which copies the resource and scope nesting and
 * leaves the datapoints to appendLogs. Metrics of other kinds give no records, though their
 * resource and scope entries still appear in the output.
 */
#include "common/pkg/otel/collector/connector/connector.h"

namespace norvak::otel::collector::connector {
namespace {

namespace pb = opentelemetry::proto;

void put(pb::common::v1::KeyValueList* m, const std::string& key, const std::string& value) {
  auto* kv = m->add_values();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// Adds one record per datapoint, with the metric's identity in the body and the datapoint's
// attributes on the record. An integer sum of 5 named "x" gives a body of name "x", description,
// unit and sum: {asInt: 5}.
void appendLogs(const pb::metrics::v1::Metric& m, const char* kind,
                const google::protobuf::RepeatedPtrField<pb::metrics::v1::NumberDataPoint>& points,
                pb::logs::v1::ScopeLogs* out) {
  for (const auto& dp : points) {
    auto* rec = out->add_log_records();
    // The start of the datapoint's interval becomes the record's time, and the datapoint's own
    // time becomes the observed time.
    rec->set_time_unix_nano(dp.start_time_unix_nano());
    rec->set_observed_time_unix_nano(dp.time_unix_nano());
    *rec->mutable_attributes() = dp.attributes();
    auto* body = rec->mutable_body()->mutable_kvlist_value();
    put(body, "name", m.name());
    put(body, "description", m.description());
    put(body, "unit", m.unit());
    auto* value = body->add_values();
    value->set_key(kind);
    auto* inner = value->mutable_value()->mutable_kvlist_value();
    // A datapoint without a value matches neither branch, so its record keeps an empty list under
    // the kind.
    if (dp.value_case() == pb::metrics::v1::NumberDataPoint::kAsInt) {
      auto* kv = inner->add_values();
      kv->set_key("asInt");
      kv->mutable_value()->set_int_value(dp.as_int());
    } else if (dp.value_case() == pb::metrics::v1::NumberDataPoint::kAsDouble) {
      auto* kv = inner->add_values();
      kv->set_key("asDouble");
      kv->mutable_value()->set_double_value(dp.as_double());
    }
  }
}

class metricsLogConnector final : public Component {
 public:
  explicit metricsLogConnector(ConsumerPtr next) : logConsumer(std::move(next)) {}
  base::Error ConsumeMetrics(Metrics& batch) override {
    Logs out = MetricsToLogs(batch);
    // This counts resource entries, not records, so a batch whose resources hold no gauge or sum
    // is still passed on.
    if (out.resource_logs_size() == 0) return {};
    return logConsumer->ConsumeLogs(out);
  }

 private:
  ConsumerPtr logConsumer;
};

}  // namespace

Logs MetricsToLogs(const Metrics& batch) {
  Logs out;
  for (const auto& rm : batch.resource_metrics()) {
    auto* rl = out.add_resource_logs();
    *rl->mutable_resource() = rm.resource();
    for (const auto& sm : rm.scope_metrics()) {
      auto* sl = rl->add_scope_logs();
      *sl->mutable_scope() = sm.scope();
      for (const auto& m : sm.metrics()) {
        // A metric holds one kind of data at a time, so at most one of these two calls runs.
        if (m.has_gauge()) appendLogs(m, "gauge", m.gauge().data_points(), sl);
        if (m.has_sum()) appendLogs(m, "sum", m.sum().data_points(), sl);
      }
    }
  }
  return out;
}

Factory NewMetricsLogConnectorFactory() {
  return {"metricslog", Kind::Connector, [](const CreateSettings& cs) -> base::Result<ComponentPtr> {
            if (!cs.Config.empty() && cs.Config != "{}") return base::Error::New("'' has invalid keys: " + cs.Config);
            // Passing this check means Next holds the logs consumer and nothing else, so the at()
            // below finds its key.
            if (cs.PipelineSignal != Signal::Metrics || !cs.Next.count(Signal::Logs) || cs.Next.size() != 1) {
              return base::Error::New("metricslog turns metrics into logs only");
            }
            return ComponentPtr(std::make_shared<metricsLogConnector>(cs.Next.at(Signal::Logs)));
          }};
}

}  // namespace norvak::otel::collector::connector
