/*
 * Caps how many datapoints pass in an interval, cutting short the metric that crosses the limit
 * and removing those that follow. ProcessMetrics sweeps out an ended budget and hands each metric
 * to shouldInclude, which trims it through limitDatapoints and charges what was kept. Scopes and
 * resources left empty go as well. All metrics draw on one budget, which lasts across batches
 * under the mutex.
 */
#include <xxhash.h>

#include "base/format.h"
#include "common/pkg/otel/collector/processor/config.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector::processor::metriclimit {
namespace {

namespace v1 = opentelemetry::proto::metrics::v1;

// Keeps the first `budget` datapoints; the number kept.
template <typename Points>
int64_t keepFirst(Points* points, int64_t budget) {
  const int64_t n = points->size();
  if (n <= budget) return n;
  // Here budget is below n, which came from an int size, so both casts keep their values.
  points->DeleteSubrange(static_cast<int>(budget), static_cast<int>(n - budget));
  return budget;
}

// Returns the number of points left to charge. 0 tells the caller to remove the metric: the budget
// is spent, the metric has no points, or it is of a kind not listed here, such as a summary.
int64_t limitDatapoints(v1::Metric& m, int64_t budget) {
  if (budget <= 0) return 0;
  switch (m.data_case()) {
    case v1::Metric::kGauge: return keepFirst(m.mutable_gauge()->mutable_data_points(), budget);
    case v1::Metric::kSum: return keepFirst(m.mutable_sum()->mutable_data_points(), budget);
    case v1::Metric::kHistogram: return keepFirst(m.mutable_histogram()->mutable_data_points(), budget);
    default: return 0;
  }
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view yaml) {
  auto node = internal::Section(Type, yaml, {"count", "reset_interval", "group_by"});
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
  if (auto v = (*node)["group_by"]) c.GroupBy = v.as<std::string>("");
  // Checked after the defaults are in place; Count starts at 0, so a section without a count is
  // refused.
  if (auto err = Validate(c)) return err;
  return c;
}

base::Error Validate(const Config& c) {
  if (c.Count <= 0) return base::Error::New(base::Sprintf("metriclimit count must be a positive integer: %d", c.Count));
  if (c.ResetInterval <= base::Duration::zero()) {
    return base::Error::New(base::Sprintf("metriclimit reset interval must be a positive duration: %s",
                                          base::FormatDuration(c.ResetInterval)));
  }
  return {};
}

int64_t Hash(const std::vector<std::optional<std::string>>& values) {
  if (values.empty()) return 0;
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  static const char zero = 0;
  for (const auto& v : values) {
    // A missing value is hashed as this text, which keeps it apart from an empty one.
    const std::string text = v.value_or("<nil>");
    XXH3_64bits_update(state, text.data(), text.size());
    // The zero byte marks where a value ends: without it {"a", "bc"} and {"ab", "c"} would feed
    // the same bytes and share a hash.
    XXH3_64bits_update(state, &zero, 1);
  }
  const uint64_t digest = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return static_cast<int64_t>(digest);
}

base::Result<std::unique_ptr<Processor>> Processor::New(Config config, MonoClock now) {
  // A Config can also be filled in directly, without ParseConfig, so its limits are checked here
  // again.
  if (auto err = Validate(config)) return err;
  // No configuration of this system groups metrics: a statement is refused rather than read as
  // one group.
  if (!config.GroupBy.empty()) {
    return base::Error::New(base::Sprintf("metriclimit group_by: unsupported statement %q", config.GroupBy));
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Processor>(new Processor(std::move(config), std::move(now)));
}

bool Processor::shouldInclude(v1::Metric& m, MonoTime now) {
  const int64_t group = 0;
  // A full budget applies only if none is stored; a stored one keeps its expiry, so traffic does
  // not extend the window. With a count of 100, a gauge of 70 points leaves 30, the next one of 50
  // is cut to 30, and a third is removed.
  value budget{cfg.Count, now + cfg.ResetInterval};
  if (auto it = counts.find(group); it != counts.end()) budget = it->second;
  const int64_t kept = limitDatapoints(m, budget.Count);
  if (kept == 0) return false;
  // Stored only once something has passed, so the window starts with the first metric kept. The
  // caller holds mu.
  counts[group] = {budget.Count - kept, budget.ExpiresAt};
  return true;
}

void Processor::ProcessMetrics(Metrics& batch) {
  std::lock_guard g(mu);
  const MonoTime now = nowFunc();
  // With the ended entry gone, the next metric finds no budget and opens a new window.
  std::erase_if(counts, [now](const auto& kv) { return kv.second.ExpiresAt <= now; });
  auto* resources = batch.mutable_resource_metrics();
  for (int r = 0; r < resources->size();) {
    auto* scopes = resources->Mutable(r)->mutable_scope_metrics();
    for (int s = 0; s < scopes->size();) {
      auto* metrics = scopes->Mutable(s)->mutable_metrics();
      // Deleting shifts the following metrics down, so the index moves only when one is kept.
      for (int i = 0; i < metrics->size();) {
        if (shouldInclude(*metrics->Mutable(i), now)) {
          ++i;
        } else {
          metrics->DeleteSubrange(i, 1);
        }
      }
      // Checked after the metrics are filtered, so that an emptied scope can in turn empty its
      // resource. A scope that arrived without metrics is removed too.
      if (metrics->empty()) {
        scopes->DeleteSubrange(s, 1);
      } else {
        ++s;
      }
    }
    if (scopes->empty()) {
      resources->DeleteSubrange(r, 1);
    } else {
      ++r;
    }
  }
}

}  // namespace norvak::otel::collector::processor::metriclimit
