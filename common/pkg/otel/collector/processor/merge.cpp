/*
 * Folds log records of one scope that agree on the configured attributes into a single record.
 * ProcessLogs groups the records by HashKey, whose text comes from writeJSON, and mergeLogRecords
 * joins each larger group through mergeMaps. The result is a new batch; the input stays unchanged,
 * and the groups only point into it. No state is kept between calls, so records in separate
 * batches are never joined.
 */
#include <cmath>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/otel/collector/processor/config.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector::processor::merge {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;

// Appends the value to out, recursing into lists and maps. The text serves as a key for
// comparison, so equal values must give equal text.
void writeJSON(const common::AnyValue& v, std::string& out) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue: out += *base::json::Marshal(v.string_value()); break;
    case common::AnyValue::kBoolValue: out += v.bool_value() ? "true" : "false"; break;
    case common::AnyValue::kIntValue: out += std::to_string(v.int_value()); break;
    case common::AnyValue::kDoubleValue:
      // JSON has no text for these; bare tokens no JSON value can produce keep them apart from
      // every other key and equal to each other.
      if (std::isnan(v.double_value())) {
        out += "NaN";
      } else if (std::isinf(v.double_value())) {
        out += v.double_value() > 0 ? "+Inf" : "-Inf";
      } else {
        out += *base::json::Marshal(v.double_value());
      }
      break;
    // Bytes need not be valid text, so they go in as base64, which needs no escaping.
    case common::AnyValue::kBytesValue: out += "\"" + base::Base64Encode(v.bytes_value()) + "\""; break;
    case common::AnyValue::kArrayValue: {
      out += "[";
      for (int i = 0; i < v.array_value().values_size(); ++i) {
        if (i) out += ",";
        writeJSON(v.array_value().values(i), out);
      }
      out += "]";
      break;
    }
    case common::AnyValue::kKvlistValue: {
      // Sorting makes the order of entries irrelevant: {b: 1, a: 2} and {a: 2, b: 1} both give
      // {"a":2,"b":1}. For a repeated key the last value counts.
      std::map<std::string, const common::AnyValue*> sorted;
      for (const auto& kv : v.kvlist_value().values()) sorted[kv.key()] = &kv.value();
      out += "{";
      bool first = true;
      for (const auto& [k, val] : sorted) {
        if (!first) out += ",";
        first = false;
        out += *base::json::Marshal(k) + ":";
        writeJSON(*val, out);
      }
      out += "}";
      break;
    }
    default: out += "null";
  }
}

common::AnyValue* find(common::KeyValueList& m, const std::string& key) {
  for (auto& kv : *m.mutable_values()) {
    if (kv.key() == key) return kv.mutable_value();
  }
  return nullptr;
}

// Merges src into dst, with src winning a conflict: maps are merged in depth, lists are joined,
// anything else is replaced. {a: [1], b: 2} with {a: [3], b: 4} gives {a: [1, 3], b: 4}. The two
// must be separate objects, since dst grows while src is walked.
void mergeMaps(common::KeyValueList& dst, const common::KeyValueList& src) {
  for (const auto& kv : src.values()) {
    const auto& v = kv.value();
    // An unset value carries nothing and must not wipe out what dst already has.
    if (v.value_case() == common::AnyValue::VALUE_NOT_SET) continue;
    common::AnyValue* have = find(dst, kv.key());
    if (have && v.has_kvlist_value() && have->has_kvlist_value()) {
      mergeMaps(*have->mutable_kvlist_value(), v.kvlist_value());
    } else if (have && v.has_array_value() && have->has_array_value()) {
      for (const auto& e : v.array_value().values()) *have->mutable_array_value()->add_values() = e;
    } else if (have) {
      *have = v;
    } else {
      auto* added = dst.add_values();
      added->set_key(kv.key());
      *added->mutable_value() = v;
    }
  }
}

// Attributes as a map, so that one merge serves both them and bodies.
common::KeyValueList asMap(const google::protobuf::RepeatedPtrField<common::KeyValue>& attrs) {
  common::KeyValueList m;
  *m.mutable_values() = attrs;
  return m;
}

// The group must not be empty. The first record is copied whole, so its times, severity and other
// fields stand; later records add only attributes and body. One body that is not a map fails the
// whole merge, and the partly built copy is discarded.
base::Result<logs::LogRecord> mergeLogRecords(const std::vector<const logs::LogRecord*>& group) {
  logs::LogRecord result = *group.front();
  if (!result.body().has_kvlist_value()) return base::Error::New("cannot merge non-map");
  for (size_t i = 1; i < group.size(); ++i) {
    common::KeyValueList attrs = asMap(result.attributes());
    mergeMaps(attrs, asMap(group[i]->attributes()));
    *result.mutable_attributes() = attrs.values();
    if (!group[i]->body().has_kvlist_value()) return base::Error::New("cannot merge non-map");
    mergeMaps(*result.mutable_body()->mutable_kvlist_value(), group[i]->body().kvlist_value());
  }
  return result;
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view yaml) {
  auto node = internal::Section(Type, yaml, {"attributes"});
  if (!node.ok()) return node.error();
  Config c;
  if (auto v = (*node)["attributes"]) {
    auto l = internal::Strings(v, "attributes");
    if (!l.ok()) return l.error();
    c.Attributes = *l;
  }
  return c;
}

// Attributes are written in configured order, and a missing one still takes its place as null.
// With build_identifier and backend configured, a record that has only the first, "b1", gives
// ["b1",null]. With no attributes configured every key is "[]", so a whole scope forms one group.
std::string HashKey(const Config& config, const logs::LogRecord& record) {
  std::string out = "[";
  for (size_t i = 0; i < config.Attributes.size(); ++i) {
    if (i) out += ",";
    const common::AnyValue* found = nullptr;
    for (const auto& kv : record.attributes()) {
      // The search runs on to the end, so the last of several equal keys is used.
      if (kv.key() == config.Attributes[i]) found = &kv.value();
    }
    if (found) {
      writeJSON(*found, out);
    } else {
      out += "null";
    }
  }
  return out + "]";
}

Logs ProcessLogs(const Config& config, const Logs& batch) {
  Logs out;
  for (const auto& rl : batch.resource_logs()) {
    // Resource and scope are copied even when they hold no records, so the batch keeps its shape.
    auto* orl = out.add_resource_logs();
    *orl->mutable_resource() = rl.resource();
    orl->set_schema_url(rl.schema_url());
    for (const auto& sl : rl.scope_logs()) {
      auto* osl = orl->add_scope_logs();
      *osl->mutable_scope() = sl.scope();
      osl->set_schema_url(sl.schema_url());
      // The hash map has no useful order; this list remembers when each key first appeared.
      // Records with keys A, B, A come out as the merged A, then B.
      std::vector<std::string> order;
      std::unordered_map<std::string, std::vector<const logs::LogRecord*>> groups;
      for (const auto& rec : sl.log_records()) {
        auto key = HashKey(config, rec);
        auto [it, fresh] = groups.try_emplace(key);
        if (fresh) order.push_back(key);
        it->second.push_back(&rec);
      }
      for (const auto& key : order) {
        const auto& group = groups[key];
        if (group.size() > 1) {
          // If the merge fails, control falls through to the loop below, which copies the group's
          // records unchanged, so none is lost.
          if (auto merged = mergeLogRecords(group); merged.ok()) {
            *osl->add_log_records() = *merged;
            continue;
          }
        }
        for (const auto* rec : group) *osl->add_log_records() = *rec;
      }
    }
  }
  return out;
}

}  // namespace norvak::otel::collector::processor::merge
