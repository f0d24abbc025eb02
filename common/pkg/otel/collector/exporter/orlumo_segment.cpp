/*
 * Turns collector batches into Client::Track calls by three routes. Spans of resources whose
 * service.name is compose go through ConvertComposeSpan; sum, gauge and histogram datapoints are
 * matched against the track_events rules of the YAML configuration; log records count when they
 * have a non-empty event.name text and a map as body. The factory checks and compiles the rules
 * when a component is created, so ConsumeMetrics only runs them. Exporters made by one factory
 * share its client.
 */
#include "base/json_any.h"
#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/regex.h"
#include "base/strings.h"
#include "common/pkg/otel/collector/exporter/exporter.h"
#include "common/pkg/otel/collector/ottl.h"

namespace norvak::otel::collector::exporter {
namespace {

namespace pb = opentelemetry::proto;

// One track_events rule: a datapoint that satisfies when is tracked under name. An unset keep
// passes the attributes on whole, while a set one is an allow list, so unset must not be replaced
// by an empty vector.
struct metricHandler {
  std::string name;
  ottl::Condition when;
  // The attributes a keep_keys body statement keeps; empty when the rule has no body.
  std::optional<std::vector<std::string>> keep;
};

// The one body statement the configurations write: keep_keys(attributes, ["a", "b"]).
base::Result<std::vector<std::string>> parseKeepKeys(std::string_view stmt) {
  static const base::Regexp form = base::Regexp::MustCompile(R"re(^\s*keep_keys\(\s*attributes\s*,\s*\[(.*)\]\s*\)\s*$)re");
  auto m = form.FindStringSubmatch(stmt);
  if (m.empty()) return base::Error::New(base::Sprintf("statement has invalid syntax: %q", stmt));
  std::vector<std::string> keys;
  static const base::Regexp item = base::Regexp::MustCompile(R"re(^\s*"([^"\\]*)"\s*$)re");
  // The list is cut at commas before quotes are looked at, so a key cannot hold a comma: "a,b"
  // falls into the pieces "a and b", and neither matches item.
  for (const auto& part : base::Split(m[1], ",")) {
    auto k = item.FindStringSubmatch(part);
    if (k.empty()) return base::Error::New(base::Sprintf("statement has invalid syntax: %q", stmt));
    keys.push_back(k[1]);
  }
  return keys;
}

// Gives up at the first bad rule, so a configuration is taken whole or not at all. List order is
// kept because handle() takes the first match. A map without track_events gives no handlers.
base::Result<std::vector<metricHandler>> newMetricHandlers(const YAML::Node& events) {
  std::vector<metricHandler> out;
  if (!events) return out;
  if (!events.IsSequence()) return base::Error::New("track_events must be a list");
  for (const auto& e : events) {
    for (const auto& kv : e) {
      const std::string k = kv.first.as<std::string>();
      if (k != "name" && k != "when" && k != "body") {
        return base::Error::New(base::Sprintf("track_events: '' has invalid keys: %s", k));
      }
    }
    const std::string name = e["name"].as<std::string>(""), when = e["when"].as<std::string>("");
    if (name.empty()) return base::Error::New("track event name is required");
    if (when.empty()) return base::Error::New("track event condition (when) is required");
    auto cond = ottl::ParseCondition(when, ottl::Context::DataPoint);
    if (!cond.ok()) return cond.error();
    metricHandler h{name, *cond, std::nullopt};
    if (e["body"]) {
      for (const auto& stmt : e["body"]) {
        auto keep = parseKeepKeys(stmt.as<std::string>(""));
        if (!keep.ok()) return keep.error();
        h.keep = *keep;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

class orlumoSegmentExporter final : public Component {
 public:
  orlumoSegmentExporter(std::shared_ptr<Client> client, FeaturesQuery features, std::vector<metricHandler> handlers)
      : client(std::move(client)), features(std::move(features)), handlers(std::move(handlers)) {}

  // A failed Track does not end the loop: errors are gathered and joined at the end, so the
  // remaining events are still sent.
  base::Error ConsumeTraces(Traces& batch) override {
    std::vector<base::Error> errs;
    for (const auto& rs : batch.resource_spans()) {
      bool compose = false;
      for (const auto& kv : rs.resource().attributes()) {
        if (kv.key() == "service.name") compose = kv.value().has_string_value() && kv.value().string_value() == "compose";
      }
      if (!compose) continue;
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) {
          for (const auto& e : ConvertComposeSpan(features, rs.resource(), span)) {
            if (auto err = client->Track(e.Event, e.Properties)) errs.push_back(err);
          }
        }
      }
    }
    return base::Join(errs);
  }

  // Offers datapoints to handle() with their resource, scope and metric. Unlike ConsumeTraces, it
  // returns at the first error, leaving the later points unsent.
  base::Error ConsumeMetrics(Metrics& batch) override {
    if (handlers.empty()) return {};
    for (const auto& rm : batch.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          // Sums and gauges share the NumberDataPoint type and so one loop; histogram points are
          // another type and need their own. Other metric kinds are passed over.
          const google::protobuf::RepeatedPtrField<pb::metrics::v1::NumberDataPoint>* points = nullptr;
          if (m.has_sum()) points = &m.sum().data_points();
          if (m.has_gauge()) points = &m.gauge().data_points();
          if (points) {
            for (const auto& dp : *points) {
              if (auto err = handle({&rm.resource(), &sm.scope(), nullptr, &m, &dp.attributes()})) return err;
            }
          } else if (m.has_histogram()) {
            for (const auto& dp : m.histogram().data_points()) {
              if (auto err = handle({&rm.resource(), &sm.scope(), nullptr, &m, &dp.attributes()})) return err;
            }
          }
        }
      }
    }
    return {};
  }

  base::Error ConsumeLogs(Logs& batch) override {
    for (const auto& rl : batch.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& rec : sl.log_records()) {
          std::string event;
          for (const auto& kv : rec.attributes()) {
            if (kv.key() == "event.name" && kv.value().has_string_value()) event = kv.value().string_value();
          }
          if (event.empty() || !rec.body().has_kvlist_value()) continue;
          // Attributes go in first, so a body entry replaces an attribute of the same key:
          // attribute user="a" with body {user: "b", n: 1} gives user="b" and n=1.
          Properties props = AsProperties(rec.attributes());
          props.erase("event.name");
          for (const auto& kv : rec.body().kvlist_value().values()) {
            base::json::Any v = RawValue(kv.value());
            // A map goes as its compact JSON text.
            props[kv.key()] = kv.value().has_kvlist_value() ? base::json::Any(*base::json::Marshal(v)) : v;
          }
          if (auto err = client->Track(event, props)) return err;
        }
      }
    }
    return {};
  }

 private:
  // The first rule whose condition holds takes the datapoint and later ones are not tried, so it
  // yields at most one event. With keep ["a"], attributes a=1 and b=2 are sent as a=1; a kept key
  // that the datapoint lacks is not added.
  base::Error handle(const ottl::Target& t) {
    for (const auto& h : handlers) {
      if (!h.when.Eval(t)) continue;
      Properties props = AsProperties(*t.attributes);
      if (h.keep) std::erase_if(props, [&](const auto& kv) { return std::find(h.keep->begin(), h.keep->end(), kv.first) == h.keep->end(); });
      return client->Track(h.name, props);
    }
    return {};
  }

  std::shared_ptr<Client> client;
  const FeaturesQuery features;
  const std::vector<metricHandler> handlers;
};

}  // namespace

// Recurses through lists and maps. Bytes become Base64 text, since JSON has no type for them, and
// an unset value becomes null.
base::json::Any RawValue(const pb::common::v1::AnyValue& v) {
  switch (v.value_case()) {
    case pb::common::v1::AnyValue::kStringValue: return v.string_value();
    case pb::common::v1::AnyValue::kBoolValue: return v.bool_value();
    case pb::common::v1::AnyValue::kIntValue: return v.int_value();
    case pb::common::v1::AnyValue::kDoubleValue: return v.double_value();
    case pb::common::v1::AnyValue::kBytesValue: return base::Base64Encode(v.bytes_value());
    case pb::common::v1::AnyValue::kArrayValue: {
      base::json::Any out = base::json::Any::array();
      for (const auto& e : v.array_value().values()) out.push_back(RawValue(e));
      return out;
    }
    case pb::common::v1::AnyValue::kKvlistValue: {
      base::json::Any out = base::json::Any::object();
      for (const auto& kv : v.kvlist_value().values()) out[kv.key()] = RawValue(kv.value());
      return out;
    }
    default: return nullptr;
  }
}

// When a key occurs twice, its last value stays.
Properties AsProperties(const google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>& attrs) {
  Properties out;
  for (const auto& kv : attrs) out[kv.key()] = RawValue(kv.value());
  return out;
}

Factory NewOrlumoSegmentFactory(std::shared_ptr<Client> client, FeaturesQuery features) {
  // Without a feature query every feature reads as off.
  if (!features) features = [](std::string_view) { return false; };
  return {"orlumo_segment", Kind::Exporter, [client, features](const CreateSettings& cs) -> base::Result<ComponentPtr> {
            YAML::Node n;
            // YAML reports syntax errors by exception; they leave here as an ordinary error
            // result.
            try {
              n = YAML::Load(cs.Config);
            } catch (const YAML::Exception& e) {
              return base::Error::New(e.what());
            }
            if (n && n.IsMap()) {
              for (const auto& kv : n) {
                if (kv.first.as<std::string>() != "track_events") {
                  return base::Error::New(base::Sprintf("'' has invalid keys: %s", kv.first.as<std::string>()));
                }
              }
            }
            auto handlers = newMetricHandlers(n && n.IsMap() ? n["track_events"] : YAML::Node());
            if (!handlers.ok()) return handlers.error();
            return ComponentPtr(std::make_shared<orlumoSegmentExporter>(client, features, std::move(*handlers)));
          }};
}

}  // namespace norvak::otel::collector::exporter
