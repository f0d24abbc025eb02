// What the platform adds to the backend's run: the application loop hooks (nothing to run on
// this platform) and whether WSL must be updated before the WSL engine can start.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/features/manager.h"

namespace norvak::corehost::sys {

// The platform's application loop on the main thread, and its end. Neither has work here.
void RunApplication();
void StopApplication();

// The WSL updater's question.
class WslUpdater {
 public:
  virtual ~WslUpdater() = default;
  // useMinimumVersion: compare with the minimum WSL version rather than the older kernel test.
  virtual base::Result<bool> UpdateRequired(const base::Context& ctx, bool useMinimumVersion) = 0;
};
using NewWslUpdater = std::function<std::shared_ptr<WslUpdater>()>;

// Asks a new updater, with the feature flag "MinimumWSLVersion", inside the span
// "wsl_check_update_required".
base::Result<bool> CheckWslUpdateRequired(const base::Context& ctx, features::Query& features,
                                          const NewWslUpdater& newUpdater);

}  // namespace norvak::corehost::sys
