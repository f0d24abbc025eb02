/*
 * Turns command-line traces into usage counts. ConsumeTraces adds up how often commands, flags and
 * builders appear in the spans of one allowed service, keeping the sums in memory per service and
 * span name. A periodic timer, and Shutdown a last time, turns the sums into metrics, empties them
 * and passes the batch to the next consumer. Consuming and exporting can run on different threads,
 * so both work on the shared maps under one mutex. The factory at the end creates a connector only
 * from a configuration that has passed the parser's checks.
 */
#include <yaml-cpp/yaml.h>

#include <condition_variable>

#include "base/format.h"
#include "base/periodic.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/otel/collector/connector/connector.h"

namespace norvak::otel::collector::connector {
namespace {

namespace pb = opentelemetry::proto;
using AttrMap = std::map<std::string, std::string>;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("otelcol");
  return l;
}

std::string text(const pb::common::v1::AnyValue& v) { return v.has_string_value() ? v.string_value() : ""; }

const pb::common::v1::AnyValue* find(const google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>& attrs,
                                      std::string_view key) {
  for (const auto& kv : attrs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

class flagMetricsConnector final : public Component {
 public:
  flagMetricsConnector(FlagMetricsConfig config, ConsumerPtr next)
      : config(std::move(config)),
        next(std::move(next)),
        startTimestamp(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
    log().Info("building composeFlagMetricsConnector");
  }
  // Runs the final export while the members are still alive; after an explicit Shutdown, call_once
  // makes this do nothing.
  ~flagMetricsConnector() override { Shutdown(); }

  base::Error Start(const base::Context& ctx) override {
    log().Info("starting connector");
    exportTimer = base::Periodic("flag metrics export", config.MetricsFlushInterval, [this, ctx] {
      // Once the context is done the ticks export nothing, but Shutdown still does.
      if (!ctx.IsDone()) {
        log().Info("starting export");
        exportMetrics();
      }
      return config.MetricsFlushInterval;
    });
    started = true;
    return {};
  }

  void Shutdown() override {
    std::call_once(shutdownOnce, [this] {
      log().Info("shutting down connector");
      // A connector that was never started has no timer to stop and hands nothing over.
      if (!started) return;
      log().Info("stopping ticker");
      // The timer is let go before the last export, which picks up what was counted since the
      // previous tick.
      exportTimer.Reset();
      started = false;
      exportMetrics();
    });
  }

  base::Error ConsumeTraces(Traces& batch) override {
    std::lock_guard g(lock);
    for (const auto& rs : batch.resource_spans()) {
      const auto* service = find(rs.resource().attributes(), "service.name");
      // The first resource of another service ends the counting of the whole batch.
      if (!service || text(*service) != config.ServiceAllowed) break;
      for (const auto& ss : rs.scope_spans()) processSpans(ss, text(*service));
    }
    return {};
  }

 private:
  struct resourceMetrics {
    AttrMap attributes;
    // Maps a counting key to its datapoint attributes, shared with keyCache, and the count so far.
    std::map<std::string, std::pair<std::shared_ptr<const AttrMap>, uint64_t>> sums;
  };

  void processSpans(const pb::trace::v1::ScopeSpans& ss, const std::string& service) {
    for (const auto& span : ss.spans()) {
      const std::string& name = span.name();
      // The NUL between the parts keeps pairs apart that would otherwise join to the same text,
      // such as ab with c and a with bc.
      const std::string resourceKey = service + '\0' + name;
      auto& entry = resources[resourceKey];
      if (entry.attributes.empty()) entry.attributes = {{"serviceName", service}, {"spanName", name}};
      const AttrMap base = {{"service.name", service}, {"span.name", name}};
      if (const auto* builder = find(span.attributes(), "builder")) {
        count(entry, service + "." + text(*builder), base, {});
      }
      const auto* flags = find(span.attributes(), "cli.flags");
      // A builder is counted whatever the span's name, but a command only if the name starts with
      // cli, is more than the bare cli/ and the span carries cli.flags.
      if (!flags || name.size() <= 2 || !name.starts_with("cli") || name == "cli/") continue;
      std::string command = name;
      // cli/up becomes up; a name such as client has no cli/ in it and stays whole.
      if (auto at = command.find("cli/"); at != std::string::npos) command.erase(at, 4);
      const std::string commandKey = service + "." + command;
      AttrMap extra = {{"main.command", command}};
      count(entry, commandKey, base, extra);
      if (!flags->has_array_value()) continue;
      for (const auto& e : flags->array_value().values()) {
        const std::string flag = text(e);
        // extra is reused, each flag overwriting the one before. A span cli/up of service compose
        // with flags detach and build raises compose.up, compose.up.detach and compose.up.build by
        // one each.
        extra["flag"] = flag;
        count(entry, commandKey + "." + flag, base, extra);
      }
    }
  }

  void count(resourceMetrics& entry, const std::string& key, const AttrMap& base, const AttrMap& extra) {
    // The attribute map is built the first time a key is seen and then shared by pointer, so
    // repeats do not copy it. The cache lasts until the next export.
    auto it = keyCache.find(key);
    if (it == keyCache.end()) {
      AttrMap attrs = base;
      for (const auto& [k, v] : extra) attrs[k] = v;
      it = keyCache.emplace(key, std::make_shared<const AttrMap>(std::move(attrs))).first;
    }
    auto& sum = entry.sums[key];
    if (!sum.first) sum.first = it->second;
    ++sum.second;
  }

  void exportMetrics() {
    Metrics out;
    {
      // The lock covers copying and clearing as one step: a span counted in between would
      // otherwise be wiped without having been exported.
      std::lock_guard g(lock);
      const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
      for (const auto& [_, entry] : resources) {
        auto* rm = out.add_resource_metrics();
        for (const auto& [k, v] : entry.attributes) {
          auto* kv = rm->mutable_resource()->add_attributes();
          kv->set_key(k);
          kv->mutable_value()->set_string_value(v);
        }
        auto* sm = rm->add_scope_metrics();
        sm->mutable_scope()->set_name(config.Scope);
        auto* m = sm->add_metrics();
        m->set_name(config.MetricName);
        m->mutable_sum()->set_is_monotonic(true);
        m->mutable_sum()->set_aggregation_temporality(pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (const auto& [key, sum] : entry.sums) {
          auto* dp = m->mutable_sum()->add_data_points();
          dp->set_start_time_unix_nano(startTimestamp);
          dp->set_time_unix_nano(now);
          dp->set_as_int(static_cast<int64_t>(sum.second));
          for (const auto& [k, v] : *sum.first) {
            auto* kv = dp->add_attributes();
            kv->set_key(k);
            kv->mutable_value()->set_string_value(v);
          }
        }
      }
      log().Infof("clearing cache -> current size: %d", keyCache.size());
      keyCache.clear();
      log().Infof("clearing existing resource metrics -> current size: %d", resources.size());
      resources.clear();
    }
    // Called after the lock is released, so a slow consumer does not hold up ConsumeTraces. The
    // batch is passed on even when nothing was counted, and an error is only logged, the sums
    // being cleared by then.
    if (auto err = next->ConsumeMetrics(out)) log().Infof("failed ConsumeMetrics: %v", err);
  }

  const FlagMetricsConfig config;
  ConsumerPtr next;
  const uint64_t startTimestamp;
  std::mutex lock;
  std::map<std::string, resourceMetrics> resources;
  std::map<std::string, std::shared_ptr<const AttrMap>> keyCache;
  bool started = false;
  std::once_flag shutdownOnce;
  // Declared last and so destroyed first, as its callback uses the members above.
  base::Periodic exportTimer;
};

}  // namespace

base::Result<FlagMetricsConfig> ParseFlagMetricsConfig(std::string_view yaml) {
  YAML::Node n;
  try {
    n = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  FlagMetricsConfig c;
  // Empty text, or YAML that is not a map, leaves the defaults in place, and the checks below then
  // refuse it for its missing metric_name.
  if (n && n.IsMap()) {
    for (const auto& kv : n) {
      const std::string key = kv.first.as<std::string>();
      const std::string value = kv.second.as<std::string>("");
      if (key == "scope") {
        c.Scope = value;
      } else if (key == "metric_name") {
        c.MetricName = value;
      } else if (key == "aggregation_temporality") {
        c.AggregationTemporality = value;
      } else if (key == "service_allowed") {
        c.ServiceAllowed = value;
      } else if (key == "metrics_flush_interval") {
        int64_t ns = 0;
        // The integer reading is tried first: a bare number is taken as a raw count of
        // base::Duration units, while 28800s fails here and goes to ParseDuration.
        if (YAML::convert<int64_t>::decode(kv.second, ns)) {
          c.MetricsFlushInterval = base::Duration(ns);
        } else {
          auto d = base::ParseDuration(value);
          if (!d.ok()) return d.error().Wrap("metrics_flush_interval");
          c.MetricsFlushInterval = *d;
        }
      } else {
        return base::Error::New(base::Sprintf("'' has invalid keys: %s", key));
      }
    }
  }
  if (c.MetricName.empty()) return base::Error::New("metric_name must not be empty");
  if (c.Scope.empty()) return base::Error::New("scope must not be empty");
  if (c.AggregationTemporality.empty()) return base::Error::New("aggregation_temporality must not be empty");
  if (c.MetricsFlushInterval <= base::Duration::zero()) {
    return base::Error::New(base::Sprintf("metrics_flush_interval must be a positive duration: %s",
                                          base::FormatDuration(c.MetricsFlushInterval)));
  }
  return c;
}

Factory NewComposeFlagMetricsConnectorFactory() {
  return {"composeFlagMetricsConnector", Kind::Connector, [](const CreateSettings& cs) -> base::Result<ComponentPtr> {
            auto c = ParseFlagMetricsConfig(cs.Config);
            if (!c.ok()) return c.error();
            // Exactly one consumer, for metrics, must follow; the at() below relies on this check.
            if (cs.PipelineSignal != Signal::Traces || !cs.Next.count(Signal::Metrics) || cs.Next.size() != 1) {
              return base::Error::New("composeFlagMetricsConnector turns traces into metrics only");
            }
            return ComponentPtr(std::make_shared<flagMetricsConnector>(*c, cs.Next.at(Signal::Metrics)));
          }};
}

}  // namespace norvak::otel::collector::connector
