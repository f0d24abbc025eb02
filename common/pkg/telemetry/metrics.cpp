/*
 * Implements the metric handles and the instruments behind them. A factory such as IntCounter asks
 * the current meter provider for an instrument and wraps it in a light handle; the handle forwards
 * each value to the instrument, which keeps one point per attribute set. Collect later copies
 * those points and adds what the gauge callbacks report. Without a provider, or while metrics are
 * off, the handle holds no instrument and its calls do nothing.
 */
#include "common/pkg/telemetry/metrics.h"

#include <algorithm>

#include "base/json_any.h"

#include "common/pkg/telemetry/instrument.h"
#include "common/pkg/telemetry/provider.h"

namespace norvak::telemetry {

namespace internal {

namespace {

// The identity of an attribute set, whatever order the caller gave it in.
std::string SetKey(Attributes& sorted) {
  // Sorts the caller's vector in place, which PointLocked then stores. Both {b=2, a=1} and {a=1,
  // b=2} end up as the same key.
  std::sort(sorted.begin(), sorted.end(), [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  std::string key;
  for (const auto& a : sorted) {
    key += a.key;
    // The separators keep the borders visible: without them key "ab" with value "c" and key "a"
    // with value "bc" would read the same.
    key.push_back('\x1f');
    key += ToString(a.value);
    key.push_back('\x1e');
  }
  return key;
}

// Runs before the key is built, so an invalid attribute neither reaches the output nor splits one
// set into two points.
Attributes ValidOnly(const Attributes& attributes) {
  Attributes out;
  out.reserve(attributes.size());
  for (const auto& a : attributes) {
    if (a.Valid()) out.push_back(a);
  }
  return out;
}

}  // namespace

Instrument::Instrument(std::string name, std::string unit, MetricRecord::Kind kind, bool is_double)
    : name_(std::move(name)), unit_(std::move(unit)), kind_(kind), is_double_(is_double) {}

// The bounds must stay in ascending order, as RecordHistogram searches them by bisection. They
// also set the number of buckets in each new point.
const std::vector<double>& Instrument::DefaultBounds() {
  static const std::vector<double> bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

// Finds the point for this set of attributes or makes it on first use. Needs mu_ held by the
// caller.
MetricPoint& Instrument::PointLocked(const Attributes& attributes) {
  Attributes sorted = ValidOnly(attributes);
  std::string key = SetKey(sorted);
  auto it = points_.find(key);
  if (it == points_.end()) {
    MetricPoint p;
    p.attributes = std::move(sorted);
    p.is_double = is_double_;
    // One bucket more than there are bounds, 16 for the 15 here, so that values above the last
    // bound have a place.
    if (kind_ == MetricRecord::Kind::Histogram) p.bucket_counts.assign(DefaultBounds().size() + 1, 0);
    it = points_.emplace(std::move(key), std::move(p)).first;
  }
  return it->second;
}

void Instrument::AddInt(int64_t v, const Attributes& attributes) {
  std::lock_guard lock(mu_);
  // The total runs on for the life of the instrument, as Collect copies points without resetting
  // them.
  PointLocked(attributes).int_value += v;
}

void Instrument::AddDouble(double v, const Attributes& attributes) {
  std::lock_guard lock(mu_);
  PointLocked(attributes).double_value += v;
}

void Instrument::RecordHistogram(int64_t v, const Attributes& attributes) {
  std::lock_guard lock(mu_);
  MetricPoint& p = PointLocked(attributes);
  double d = static_cast<double>(v);
  // The first value sets both min and max, whatever they held before; otherwise a start value of 0
  // could pass for a measurement.
  if (p.count == 0 || d < p.min) p.min = d;
  if (p.count == 0 || d > p.max) p.max = d;
  ++p.count;
  p.sum += d;
  const auto& bounds = DefaultBounds();
  // Finds the first bound that is not below the value, so each bound belongs to its own bucket: 5
  // goes to index 1, 6 to index 2 (bound 10), and 10001 to the last, index 15.
  size_t i = std::lower_bound(bounds.begin(), bounds.end(), d) - bounds.begin();
  ++p.bucket_counts[i];
}

void Instrument::SetGauge(int64_t v, const Attributes& attributes) {
  std::lock_guard lock(mu_);
  PointLocked(attributes).int_value = v;
}

uint64_t Instrument::AddCallback(Gauge::Callback cb) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(cb));
  return id;
}

void Instrument::RemoveCallback(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

MetricRecord Instrument::Collect() {
  MetricRecord r;
  r.name = name_;
  r.unit = unit_;
  r.kind = kind_;
  if (kind_ == MetricRecord::Kind::Histogram) r.bounds = DefaultBounds();
  std::vector<Gauge::Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    // Points and callbacks are copied under the lock, so recording can go on as soon as the block
    // ends.
    for (auto& [key, p] : points_) r.points.push_back(p);
    for (auto& [id, cb] : callbacks_) callbacks.push_back(cb);
  }
  // Callbacks run without the lock: they may take locks of their own owners.
  for (auto& cb : callbacks) {
    // Observed points go straight into this record and not into points_, so they last for one
    // collection, and two reports with the same attributes stay two points. The observer refers to
    // the local record and must not be kept after the callback returns.
    cb([&](int64_t v, const Attributes& attributes) {
      MetricPoint p;
      p.attributes = ValidOnly(attributes);
      p.int_value = v;
      r.points.push_back(std::move(p));
    });
  }
  return r;
}

}  // namespace internal

namespace {

// A handle made from a null result stays a no-op for good, even if metrics are turned on later;
// the caller has to ask for a new one.
std::shared_ptr<internal::Instrument> Lookup(std::string_view name, std::string_view unit,
                                             internal::MetricRecord::Kind kind, bool is_double) {
  if (!internal::g_metrics_on.load(std::memory_order_relaxed)) return nullptr;
  auto meter = internal::CurrentMeterProvider();
  return meter ? meter->Get(name, unit, kind, is_double) : nullptr;
}

}  // namespace

// Add is defined for int64_t and double only, so a Counter of any other type would not link.
template <>
void Counter<int64_t>::Add(const base::Context&, int64_t value, const Attributes& attributes) const {
  if (inst_) inst_->AddInt(value, attributes);
}
template <>
void Counter<double>::Add(const base::Context&, double value, const Attributes& attributes) const {
  if (inst_) inst_->AddDouble(value, attributes);
}

void Histogram::Record(const base::Context&, int64_t value, const Attributes& attributes) const {
  if (inst_) inst_->RecordHistogram(value, attributes);
}

Gauge::Registration& Gauge::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is removed before the other one is taken over. Setting the other id
    // to 0 keeps its destructor from removing the callback that has just moved here.
    Reset();
    inst_ = std::move(other.inst_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// May be called repeatedly, since id 0 ends it at once. The weak pointer does not keep the
// instrument alive; if it is gone, its callbacks went with it.
void Gauge::Registration::Reset() {
  if (id_ == 0) return;
  if (auto inst = inst_.lock()) inst->RemoveCallback(id_);
  id_ = 0;
  inst_.reset();
}

Gauge::Registration Gauge::RegisterCallback(Callback cb) const {
  // Without an instrument the callback is dropped and the registration is empty.
  if (!inst_) return {};
  return Registration(inst_, inst_->AddCallback(std::move(cb)));
}

void Gauge::Set(int64_t value, const Attributes& attributes) const {
  if (inst_) inst_->SetGauge(value, attributes);
}

// The last argument must agree with the counter's type: AddInt fills int_value and AddDouble fills
// double_value, while each point is marked from this flag.
Counter<int64_t> IntCounter(std::string_view name, std::string_view unit) {
  return Counter<int64_t>(Lookup(name, unit, internal::MetricRecord::Kind::Sum, false));
}
Counter<double> FloatCounter(std::string_view name, std::string_view unit) {
  return Counter<double>(Lookup(name, unit, internal::MetricRecord::Kind::Sum, true));
}
Gauge IntGauge(std::string_view name, std::string_view unit) {
  return Gauge(Lookup(name, unit, internal::MetricRecord::Kind::Gauge, false));
}
Histogram IntHistogram(std::string_view name, std::string_view unit) {
  return Histogram(Lookup(name, unit, internal::MetricRecord::Kind::Histogram, false));
}

void CountIncrIntUnit(const base::Context& ctx, std::string_view name, int64_t increment, std::string_view unit,
                      const Attributes& attributes) {
  // Lookup tests the flag as well; testing it here avoids building a handle while metrics are off.
  if (!internal::g_metrics_on.load(std::memory_order_relaxed)) return;
  IntCounter(name, unit).Add(ctx, increment, attributes);
}

void CountIncrFloatUnit(const base::Context& ctx, std::string_view name, double increment, std::string_view unit,
                        const Attributes& attributes) {
  if (!internal::g_metrics_on.load(std::memory_order_relaxed)) return;
  FloatCounter(name, unit).Add(ctx, increment, attributes);
}

void GaugeObserveIntUnit(std::string_view name, int64_t value, std::string_view unit, const Attributes& attributes) {
  if (!internal::g_metrics_on.load(std::memory_order_relaxed)) return;
  IntGauge(name, unit).Set(value, attributes);
}

void Metadata(const std::map<std::string, base::json::Any>& properties) {
  if (!internal::g_metrics_on.load(std::memory_order_relaxed)) return;
  auto meter = internal::CurrentMeterProvider();
  if (!meter) return;
  Attributes attrs;
  for (const auto& [k, v] : properties) {
    Attribute a = KeyValueOfJSON(k, v);
    // Null properties are left out, while arrays and objects arrive as JSON text.
    if (a.Valid()) attrs.push_back(std::move(a));
  }
  meter->AddMetadata(std::move(attrs));
}

}  // namespace norvak::telemetry
