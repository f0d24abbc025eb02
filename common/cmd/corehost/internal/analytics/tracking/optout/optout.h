// The analytics send gate: whether usage events may be recorded (never waits) and sent (waits
// while the organisation requires sign-in and nobody has signed in yet).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/cmd/corehost/internal/analytics/tracking/optout/optout_settings.h"

namespace norvak::corehost::analytics::tracking::optout {

class OptOutTierValidation {
 public:
  virtual ~OptOutTierValidation() = default;
  virtual bool IsOptOut() = 0;
  virtual bool IsOptOutLazy() = 0;
  virtual void Unlock() = 0;
};

// The typed settings view the gate reads: the current values, and a change subscription.
struct SettingsView {
  std::function<settings()> get;
  std::function<void(std::function<void(const settings& old_values, const settings& new_values)>)> onChange;
};

class optOutTierValidation : public OptOutTierValidation {
 public:
  explicit optOutTierValidation(SettingsView view);
  ~optOutTierValidation() override;
  bool IsOptOut() override;
  bool IsOptOutLazy() override;
  void Unlock() override;

 private:
  // The latch: closed while sending is locked; opened from another task than the one that
  // closed it, so it is a flag and a condition, not a lock.
  std::mutex m_;
  std::condition_variable opened_;
  bool closed_ = false;
  std::atomic<bool> isOptOut_{false};
  SettingsView settings_;
  std::atomic<bool> locked_{false};
  // The settings' change callback outlives this object (a failed start drops it): it reaches
  // the object only through this link, which the destructor cuts.
  struct link {
    std::mutex m;
    optOutTierValidation* self = nullptr;
  };
  std::shared_ptr<link> link_ = std::make_shared<link>();
};

std::shared_ptr<OptOutTierValidation> NewOptOutTierValidation(SettingsView view);

}  // namespace norvak::corehost::analytics::tracking::optout
