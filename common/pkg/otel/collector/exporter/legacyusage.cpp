/*
 * Sends each number datapoint of gauge and sum metrics as one usage record. The factory checks the
 * settings and the client, and the exporter then walks a batch and passes each datapoint through
 * LegacyUsageOf to the client. That function reads the command, status and terminal count from
 * string attributes and the duration from the datapoint's double value, taken as milliseconds.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/otel/collector/exporter/exporter.h"
#include "common/pkg/otel/collector/processor/config.h"

namespace norvak::otel::collector::exporter {
namespace {

namespace pb = opentelemetry::proto;

// Returns the first entry with the key, or null; the pointer leads into dp and must not outlive
// it.
const pb::common::v1::AnyValue* attribute(const pb::metrics::v1::NumberDataPoint& dp, std::string_view key) {
  for (const auto& kv : dp.attributes()) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// A missing attribute and one of another type both read as empty text, so callers cannot tell them
// apart.
std::string textOf(const pb::metrics::v1::NumberDataPoint& dp, std::string_view key) {
  const auto* v = attribute(dp, key);
  return v && v->value_case() == pb::common::v1::AnyValue::kStringValue ? v->string_value() : std::string();
}

// Milliseconds to seconds through whole nanoseconds, as the duration type rounds them. A value
// beyond the nanoseconds' range saturates, and one that is not a number gives nothing, rather than
// a conversion whose result the language leaves undefined.
double secondsOf(double ms) {
  if (std::isnan(ms)) return 0;
  // One millisecond is 1e6 nanoseconds, and fractions of a nanosecond are cut off: 1.5 ms gives
  // 1,500,000 and in the end 0.0015 seconds.
  const double ns = std::trunc(ms * 1e6);
  int64_t whole = 0;
  // The literal is 2^63 as a double, one more than the largest int64_t, so equality must saturate
  // too. Infinities are caught by these two comparisons.
  if (ns >= 9.2233720368547758e18) {
    whole = std::numeric_limits<int64_t>::max();
  } else if (ns <= -9.2233720368547758e18) {
    whole = std::numeric_limits<int64_t>::min();
  } else {
    whole = static_cast<int64_t>(ns);
  }
  // The remainder has the sign of the whole, so the two parts also add up correctly for negative
  // durations.
  return static_cast<double>(whole / 1000000000) + static_cast<double>(whole % 1000000000) / 1e9;
}

class legacyUsageExporter final : public Component {
 public:
  legacyUsageExporter(std::shared_ptr<LegacyUsageClient> client, base::Context ctx)
      : client(std::move(client)), ctx(std::move(ctx)) {}

  base::Error ConsumeMetrics(Metrics& b) override {
    for (const auto& rm : b.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          const google::protobuf::RepeatedPtrField<pb::metrics::v1::NumberDataPoint>* points = nullptr;
          if (m.has_gauge()) points = &m.gauge().data_points();
          if (m.has_sum()) points = &m.sum().data_points();
          // Metrics of other kinds leave points null and are skipped.
          if (!points) continue;
          for (const auto& dp : *points) {
            // The first error ends the batch: records already sent stay sent, and the datapoints
            // after it are not tried.
            if (auto err = client->IncreaseUsageCount(ctx, LegacyUsageOf(dp))) return err;
          }
        }
      }
    }
    return {};
  }

 private:
  std::shared_ptr<LegacyUsageClient> client;
  const base::Context ctx;
};

}  // namespace

backend::analytics::Usage LegacyUsageOf(const pb::metrics::v1::NumberDataPoint& dp) {
  backend::analytics::Usage u;
  u.Command = textOf(dp, "command");
  u.Status = textOf(dp, "status");
  // Only a double value sets the duration; an integer datapoint leaves the field as it was
  // constructed.
  if (dp.has_as_double()) u.DurationSecs = secondsOf(dp.as_double());
  const std::string tty = textOf(dp, "invocations_from_terminal");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(tty.data(), tty.data() + tty.size(), n);
  // The whole text must be a number that fits: "12" gives 12, while "12x", empty text or an
  // overflowing number leaves the field untouched.
  if (ec == std::errc() && end == tty.data() + tty.size() && !tty.empty()) u.InvocationsFromTerminal = n;
  u.Context = "tavro";
  u.Source = "cli";
  u.Count = 0;
  return u;
}

Factory NewLegacyUsageFactory(LegacyUsageClientFactory factory) {
  return {"legacy_usage", Kind::Exporter, [factory](const CreateSettings& cs) -> base::Result<ComponentPtr> {
            auto n = processor::internal::Section("legacy_usage", cs.Config, {});
            if (!n.ok()) return n.error();
            if (cs.PipelineSignal != Signal::Metrics) {
              return base::Error::New(base::Sprintf("%s does not take %s", cs.ID, SignalName(cs.PipelineSignal)));
            }
            // Refusing a null client here lets ConsumeMetrics use the pointer without checking it
            // for each datapoint.
            if (!factory.Client) return base::Error::New("legacy_usage: no usage client");
            return ComponentPtr(std::make_shared<legacyUsageExporter>(factory.Client, cs.RunContext));
          }};
}

}  // namespace norvak::otel::collector::exporter
