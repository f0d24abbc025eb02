// The usage analytics of one backend: the usage data cache, the analytics client with its
// heartbeat collectors, and the analytics routes.
#pragma once

#include <functional>
#include <memory>

#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"

namespace norvak::corehost::config {

// Fills c.Analytics and c.AnalyticsRoutes; `unpause` wakes a paused VM before the last heartbeat.
void NewAnalytics(Completed& c, const std::shared_ptr<events::Dispatcher>& dispatcher,
                  std::function<base::Error(const base::Context&)> unpause);

}  // namespace norvak::corehost::config
