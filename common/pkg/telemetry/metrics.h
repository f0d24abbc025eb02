// Counters, histograms and gauges of the meter "norvak_desktop". Every instrument is named
// "norvak_desktop_" followed by the caller's name. While metrics are off the instruments are
// no-ops and the counting helpers cost one branch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_types.h"
#include "common/pkg/telemetry/attribute.h"

namespace norvak::telemetry {

namespace internal {
class Instrument;
}

template <typename T>
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<internal::Instrument> inst) : inst_(std::move(inst)) {}
  void Add(const base::Context& ctx, T value, const Attributes& attributes = {}) const;

 private:
  std::shared_ptr<internal::Instrument> inst_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<internal::Instrument> inst) : inst_(std::move(inst)) {}
  void Record(const base::Context& ctx, int64_t value, const Attributes& attributes = {}) const;

 private:
  std::shared_ptr<internal::Instrument> inst_;
};

// Reports values at every collection. A callback lives as long as its Registration.
class Gauge {
 public:
  using Observer = std::function<void(int64_t value, const Attributes& attributes)>;
  using Callback = std::function<void(const Observer& observe)>;
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<internal::Instrument> inst, uint64_t id) : inst_(std::move(inst)), id_(id) {}
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    std::weak_ptr<internal::Instrument> inst_;
    uint64_t id_ = 0;
  };

  Gauge() = default;
  explicit Gauge(std::shared_ptr<internal::Instrument> inst) : inst_(std::move(inst)) {}
  [[nodiscard]] Registration RegisterCallback(Callback cb) const;
  // Sets the value reported for this attribute set at every collection from now on.
  void Set(int64_t value, const Attributes& attributes = {}) const;

 private:
  std::shared_ptr<internal::Instrument> inst_;
};

Counter<int64_t> IntCounter(std::string_view name, std::string_view unit = {});
Counter<double> FloatCounter(std::string_view name, std::string_view unit = {});
Gauge IntGauge(std::string_view name, std::string_view unit = {});
Histogram IntHistogram(std::string_view name, std::string_view unit = {});

void CountIncrIntUnit(const base::Context& ctx, std::string_view name, int64_t increment, std::string_view unit,
                      const Attributes& attributes = {});
void CountIncrFloatUnit(const base::Context& ctx, std::string_view name, double increment, std::string_view unit,
                        const Attributes& attributes = {});
// The gauge `name` reports `value` for these attributes at every collection; a later call with
// the same attributes replaces the value rather than adding a callback.
void GaugeObserveIntUnit(std::string_view name, int64_t value, std::string_view unit,
                         const Attributes& attributes = {});

// The properties of a queued usage event, reported once (value 1) by the gauge
// "metadata_info" at the next collection, with "userId". One callback serves every event;
// sets waiting for a collection are bounded.
void Metadata(const std::map<std::string, base::json::Any>& properties);

}  // namespace norvak::telemetry
