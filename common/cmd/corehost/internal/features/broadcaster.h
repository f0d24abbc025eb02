// The feature change broadcaster: one queue per interested listener and feature. A listener
// gets the feature's value when it registers and then every change of it until its context
// ends; a listener that does not take its events is reported, and never holds anyone up.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "common/cmd/corehost/internal/features/manager.h"

namespace norvak::corehost::features {

struct FeatureChangeEvent {
  features::FeatureName FeatureName;
  features::FeatureFlagValue FeatureFlagValue;
};

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual std::pair<FeatureFlagValue, std::shared_ptr<base::Channel<FeatureChangeEvent>>> Register(
      const base::Context& ctx, const std::string& id, const FeatureName& name) = 0;
};

class broadcaster : public Broadcaster, public std::enable_shared_from_this<broadcaster> {
 public:
  explicit broadcaster(base::Duration stall_report = std::chrono::seconds(10)) : stallReport_(stall_report) {}

  std::pair<FeatureFlagValue, std::shared_ptr<base::Channel<FeatureChangeEvent>>> Register(
      const base::Context& ctx, const std::string& id, const FeatureName& name) override;
  // The manager's change callback.
  void OnChange(const std::map<FeatureName, FeatureFlagValue>& changed);

 private:
  struct listener {
    std::shared_ptr<base::Channel<FeatureChangeEvent>> changes;
    std::string id;
    base::Context ctx;
  };

  base::Duration stallReport_;
  std::mutex mu_;
  std::map<FeatureName, FeatureFlagValue> state_;
  std::map<FeatureName, std::vector<listener>> listeners_;
};

// A broadcaster registered with the manager (which tells it every feature's value at once).
std::shared_ptr<broadcaster> NewBroadcaster(Manager& manager, base::Duration stall_report = std::chrono::seconds(10));

}  // namespace norvak::corehost::features
