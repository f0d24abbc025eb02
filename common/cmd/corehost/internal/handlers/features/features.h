// The feature-flag routes: the flags with their effective values, developer overrides set by
// the user interface, and the stream of flag changes.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/features/features.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::features {

using backend::features::Feature;
using backend::features::FeatureName;

// The flag operations the handler needs. Being abstract, it lets the tests put a counting wrapper
// in front of the real manager.
class FeatureManager {
 public:
  virtual ~FeatureManager() = default;
  // Returns a plain map rather than a Result, so an implementation cannot report a failure through
  // it.
  virtual std::map<FeatureName, Feature> List(const base::Context& ctx) = 0;
  // The handler passes just the flags that differ from the current ones, and skips the call when
  // there are none.
  virtual base::Error SetDevOverrides(const base::Context& ctx, const std::map<FeatureName, Feature>& features) = 0;
  virtual base::Error StreamFeatures(ipc::Session& session) = 0;
};

class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<FeatureManager> manager) : manager(std::move(manager)) {}

  std::vector<ipc::Route> Routes() override;

  base::Result<std::map<FeatureName, Feature>> GetFeatures(const base::Context& ctx);
  base::Result<std::map<FeatureName, Feature>> UpdateFeatures(const base::Context& ctx,
                                                              const std::map<FeatureName, Feature>& features);

 private:
  // The route functions capture the handler itself, so the handler, and with it this pointer, must
  // outlive the routes.
  std::shared_ptr<FeatureManager> manager;
};

}  // namespace norvak::corehost::handlers::features
