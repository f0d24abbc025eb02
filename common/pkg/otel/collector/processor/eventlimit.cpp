/*
 * Lets a fixed number of log records through for each event name, then drops that name's records
 * until its interval ends. ProcessLogs first sweeps out ended budgets, then asks keep about each
 * record, and removes scopes and resources left empty. The budgets outlast a batch and are guarded
 * by the mutex.
 */
#include "base/format.h"
#include "common/pkg/otel/collector/processor/config.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector::processor::eventlimit {

base::Result<Config> ParseConfig(std::string_view yaml) {
  auto node = internal::Section(Type, yaml, {"count", "reset_interval"});
  if (!node.ok()) return node.error();
  Config c;
  if (auto v = (*node)["count"]) {
    auto n = internal::Int(v, "count");
    if (!n.ok()) return n.error();
    c.Count = *n;
  }
  if (auto v = (*node)["reset_interval"]) {
    auto d = internal::Duration(v, "reset_interval");
    if (!d.ok()) return d.error();
    c.ResetInterval = *d;
  }
  // Count defaults to 0, so a section without a count fails here too.
  if (c.Count <= 0) return base::Error::New(base::Sprintf("eventlimit count must be a positive integer: %d", c.Count));
  if (c.ResetInterval <= base::Duration::zero()) {
    return base::Error::New(base::Sprintf("eventlimit reset interval must be a positive duration: %s",
                                          base::FormatDuration(c.ResetInterval)));
  }
  return c;
}

void Processor::ProcessLogs(Logs& batch) {
  std::lock_guard g(mu);
  const MonoTime now = nowFunc();
  // Sweeping first lets the next record of an ended name start a full budget, and keeps old names
  // from piling up in the map.
  std::erase_if(counts, [now](const auto& kv) { return kv.second.ExpiresAt <= now; });
  auto keep = [&](const opentelemetry::proto::logs::v1::LogRecord& rec) {
    const opentelemetry::proto::common::v1::AnyValue* name = nullptr;
    for (const auto& kv : rec.attributes()) {
      // There is no break, so the last event.name wins.
      if (kv.key() == "event.name") name = &kv.value();
    }
    // A record without a name in text form cannot be counted and is removed.
    if (!name || !name->has_string_value()) return false;
    // An existing budget and its expiry are left as they are, so the interval runs from the name's
    // first record. With a count of 2, two records bring the budget to 1 and 0, and the third is
    // refused.
    auto [it, fresh] = counts.try_emplace(name->string_value(), value{cfg.Count, now + cfg.ResetInterval});
    if (it->second.Count == 0) return false;
    --it->second.Count;
    return true;
  };
  auto* rls = batch.mutable_resource_logs();
  for (int r = 0; r < rls->size();) {
    auto* sls = rls->Mutable(r)->mutable_scope_logs();
    for (int s = 0; s < sls->size();) {
      auto* recs = sls->Mutable(s)->mutable_log_records();
      for (int i = 0; i < recs->size();) {
        // A deletion moves the next record into place i, so the index advances only past a kept
        // record.
        keep(recs->Get(i)) ? void(++i) : recs->DeleteSubrange(i, 1);
      }
      recs->empty() ? sls->DeleteSubrange(s, 1) : void(++s);
    }
    sls->empty() ? rls->DeleteSubrange(r, 1) : void(++r);
  }
}

}  // namespace norvak::otel::collector::processor::eventlimit
