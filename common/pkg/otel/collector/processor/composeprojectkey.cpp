/*
 * Gives spans of the "compose" service a key hashed from their first Compose file, and tells on
 * "project/up" spans whether the project is over its share. ProcessTraces selects the resources
 * and process writes both attributes; no span is removed. The map of tracked projects lives across
 * batches and is shared, under the mutex, with the hourly Cleanup.
 */
#include <xxhash.h>

#include "base/format.h"
#include "common/pkg/otel/collector/processor/config.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector::processor::composeprojectkey {
namespace {

namespace v1 = opentelemetry::proto;

void set(v1::trace::v1::Span& span, const std::string& key, const v1::common::v1::AnyValue& value) {
  for (auto& kv : *span.mutable_attributes()) {
    if (kv.key() == key) {
      *kv.mutable_value() = value;
      return;
    }
  }
  auto* kv = span.add_attributes();
  kv->set_key(key);
  *kv->mutable_value() = value;
}

bool isCompose(const v1::resource::v1::Resource& r) {
  for (const auto& kv : r.attributes()) {
    // The first service.name decides, even if a later entry has the same key.
    if (kv.key() == "service.name") return kv.value().has_string_value() && kv.value().string_value() == "compose";
  }
  return false;
}

}  // namespace

base::Error ParseConfig(std::string_view yaml) {
  // With no known keys, Section refuses any key at all, while an empty text passes.
  auto n = internal::Section(Type, yaml, {});
  return n.ok() ? base::Error() : n.error();
}

std::optional<std::string> ProjectKey(const google::protobuf::RepeatedPtrField<v1::common::v1::KeyValue>& attrs) {
  for (const auto& kv : attrs) {
    if (kv.key() != "project.compose_files") continue;
    // A missing list, an empty one, or a first entry that is not a non-empty string gives no key,
    // and process then leaves the span untouched.
    if (!kv.value().has_array_value() || kv.value().array_value().values_size() == 0) return std::nullopt;
    const auto& first = kv.value().array_value().values(0);
    if (!first.has_string_value() || first.string_value().empty()) return std::nullopt;
    const uint64_t h = XXH3_64bits(first.string_value().data(), first.string_value().size());
    return base::Sprintf("%x", h);
  }
  return std::nullopt;
}

Processor::Processor(const base::Context& ctx) {
  cleanup = base::Periodic("compose project keys", std::chrono::hours(1), [this, ctx] {
    // The cutoff moves with the clock: a project first seen at 06:00 is dropped by the first pass
    // after midnight, 18 hours later.
    if (!ctx.IsDone()) Cleanup(base::Now() - Expiry);
    return base::Duration(std::chrono::hours(1));
  });
}

Processor::~Processor() { cleanup.Reset(); }

void Processor::Cleanup(base::Time cutoff) {
  std::lock_guard g(mu);
  std::erase_if(tracked, [cutoff](const auto& kv) { return kv.second.firstSeen < cutoff; });
}

void Processor::ProcessTraces(Traces& batch) {
  for (auto& rs : *batch.mutable_resource_spans()) {
    if (!isCompose(rs.resource())) continue;
    for (auto& ss : *rs.mutable_scope_spans()) {
      for (auto& span : *ss.mutable_spans()) process(span);
    }
  }
}

void Processor::process(v1::trace::v1::Span& span) {
  auto key = ProjectKey(span.attributes());
  if (!key) return;
  v1::common::v1::AnyValue k;
  k.set_string_value(*key);
  set(span, "orlumo.project.key", k);
  // Other spans get the key but neither a flag nor a place in the project's count.
  if (span.name() != "project/up") return;
  bool throttled = false;
  {
    std::lock_guard g(mu);
    if (auto it = tracked.find(*key); it != tracked.end()) {
      // The first span stored a count of 1, so the 25th brings it to 25 and passes; the 26th is
      // throttled.
      throttled = ++it->second.count > MaxSpansPerProject;
    } else if (tracked.size() >= MaxProjects) {
      // An eleventh project is throttled without being recorded, until Cleanup makes room.
      throttled = true;
    } else {
      // The age runs from the span's own start time, not from its arrival, and later spans do not
      // renew it.
      tracked[*key] = {base::Time(std::chrono::nanoseconds(static_cast<int64_t>(span.start_time_unix_nano()))), 1};
    }
  }
  // The span belongs to the caller's batch, so the lock is no longer needed for writing to it.
  v1::common::v1::AnyValue t;
  t.set_bool_value(throttled);
  set(span, "orlumo.project.throttled", t);
}

}  // namespace norvak::otel::collector::processor::composeprojectkey
