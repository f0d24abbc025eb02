/*
 * Decides whether a span about to start is recorded. The samplers nest: the manual override looks
 * at the start attributes and otherwise asks its next sampler, the parent rule copies the parent's
 * decision and asks its root sampler only when there is no parent, and the constant and ratio
 * rules end the chain. SamplerFromEnvironment builds such a chain from two environment variables,
 * without the manual override.
 */
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "common/pkg/telemetry/provider.h"

namespace norvak::telemetry::internal {

namespace {

class alwaysSampler : public Sampler {
 public:
  explicit alwaysSampler(bool on) : on_(on) {}
  bool ShouldSample(const SpanContext*, const TraceID&, const Attributes&) override { return on_; }

 private:
  bool on_;
};

// The trace-ID ratio rule: the low 8 bytes of the identifier, shifted right by one, below
// fraction * 2^63.
class ratioSampler : public Sampler {
 public:
  explicit ratioSampler(double fraction) {
    if (fraction >= 1) {
      // The shifted value stays below 2^63, so this bound accepts every identifier, while a bound
      // of 0 accepts none.
      bound_ = UINT64_MAX;
    } else if (fraction <= 0) {
      bound_ = 0;
    } else {
      // A fraction of 0.25 gives 2^61, a quarter of the 2^63 possible shifted values.
      bound_ = static_cast<uint64_t>(fraction * 9223372036854775808.0);
    }
  }
  bool ShouldSample(const SpanContext*, const TraceID& id, const Attributes&) override {
    uint64_t x = 0;
    // Reads bytes 8 to 15 with the highest first. The result depends on the identifier alone, so
    // one trace gets one answer.
    for (int i = 8; i < 16; ++i) x = x << 8 | id[i];
    return (x >> 1) < bound_;
  }

 private:
  uint64_t bound_ = 0;
};

class parentBasedSampler : public Sampler {
 public:
  explicit parentBasedSampler(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  bool ShouldSample(const SpanContext* parent, const TraceID& id, const Attributes& attrs) override {
    if (!parent) return root_->ShouldSample(parent, id, attrs);
    return parent->IsSampled();
  }

 private:
  std::shared_ptr<Sampler> root_;
};

class manualOverrideSampler : public Sampler {
 public:
  manualOverrideSampler(std::shared_ptr<Sampler> always, std::shared_ptr<Sampler> next)
      : always_(std::move(always)), next_(std::move(next)) {}
  bool ShouldSample(const SpanContext* parent, const TraceID& id, const Attributes& attrs) override {
    for (const auto& a : attrs) {
      if (a.key != "nd.sample") continue;
      bool on = false;
      if (auto* b = std::get_if<bool>(&a.value)) on = *b;
      if (auto* i = std::get_if<int64_t>(&a.value)) on = *i != 0;
      // Negative zero counts as on; only positive zero turns the span off.
      if (auto* d = std::get_if<double>(&a.value)) on = !(*d == 0 && !std::signbit(*d));
      // The first matching key decides and later duplicates are not read. Off ends here without
      // asking next_, even under a sampled parent; a text value leaves `on` false.
      return on && always_->ShouldSample(parent, id, attrs);
    }
    return next_->ShouldSample(parent, id, attrs);
  }

 private:
  std::shared_ptr<Sampler> always_;
  std::shared_ptr<Sampler> next_;
};

double RatioArg() {
  const char* arg = std::getenv("OTEL_TRACES_SAMPLER_ARG");
  if (!arg || !*arg) return 1.0;
  char* end = nullptr;
  double v = std::strtod(arg, &end);
  // Unset, trailing text and out-of-range values fall back to 1.0: both "0.25x" and "1.5" keep
  // everything.
  return end && *end == 0 && v >= 0 && v <= 1 ? v : 1.0;
}

}  // namespace

std::shared_ptr<Sampler> AlwaysOn() { return std::make_shared<alwaysSampler>(true); }
std::shared_ptr<Sampler> AlwaysOff() { return std::make_shared<alwaysSampler>(false); }
std::shared_ptr<Sampler> TraceIDRatio(double fraction) { return std::make_shared<ratioSampler>(fraction); }
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<parentBasedSampler>(std::move(root));
}
std::shared_ptr<Sampler> ManualOverride(std::shared_ptr<Sampler> always, std::shared_ptr<Sampler> next) {
  return std::make_shared<manualOverrideSampler>(std::move(always), std::move(next));
}

std::shared_ptr<Sampler> SamplerFromEnvironment() {
  const char* v = std::getenv("OTEL_TRACES_SAMPLER");
  std::string name = v ? base::ToLower(base::TrimSpace(v)) : "";
  if (name == "always_on") return AlwaysOn();
  if (name == "always_off") return AlwaysOff();
  if (name == "traceidratio") return TraceIDRatio(RatioArg());
  if (name == "parentbased_always_off") return ParentBased(AlwaysOff());
  if (name == "parentbased_traceidratio") return ParentBased(TraceIDRatio(RatioArg()));
  // Also the answer for an unset variable or an unknown name.
  return ParentBased(AlwaysOn());
}

}  // namespace norvak::telemetry::internal
