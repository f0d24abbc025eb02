// One metric instrument and its points per attribute set (inside the package only).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "common/pkg/telemetry/metrics.h"
#include "common/pkg/telemetry/provider.h"

namespace norvak::telemetry::internal {

// Adds up values per attribute set under one mutex and hands out copies on Collect. The kind and
// is_double_ are fixed at construction and decide which fields of a point are used.
class Instrument {
 public:
  Instrument(std::string name, std::string unit, MetricRecord::Kind kind, bool is_double);

  bool Matches(MetricRecord::Kind kind, bool is_double) const { return kind == kind_ && is_double == is_double_; }
  void AddInt(int64_t v, const Attributes& attributes);
  void AddDouble(double v, const Attributes& attributes);
  void RecordHistogram(int64_t v, const Attributes& attributes);
  void SetGauge(int64_t v, const Attributes& attributes);
  uint64_t AddCallback(Gauge::Callback cb);
  void RemoveCallback(uint64_t id);
  MetricRecord Collect();

  static const std::vector<double>& DefaultBounds();

 private:
  // Call with mu_ held; the reference points into points_ and may be used only while the lock
  // lasts.
  MetricPoint& PointLocked(const Attributes& attributes);

  const std::string name_;
  const std::string unit_;
  const MetricRecord::Kind kind_;
  const bool is_double_;
  std::mutex mu_;
  std::map<std::string, MetricPoint> points_;
  std::map<uint64_t, Gauge::Callback> callbacks_;
  // Starts at 1 because a Gauge::Registration takes id 0 as holding no callback.
  uint64_t next_id_ = 1;
};

}  // namespace norvak::telemetry::internal
