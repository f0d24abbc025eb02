// The usage analytics of one backend: the usage data cache, the analytics client with its
// heartbeat collectors, and the analytics routes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::config {

// Fills c.Analytics and c.AnalyticsRoutes; `unpause` wakes a paused VM before the last heartbeat;
// `newEngineClient` makes the Linux engine's client. Returns the task of the container event
// tracker, which the image-usage route feeds.
std::function<::norvak::services::InitResult(const base::Context&)> NewAnalytics(
    Completed& c, const std::shared_ptr<events::Dispatcher>& dispatcher,
    std::function<base::Error(const base::Context&)> unpause, const std::shared_ptr<features::Manager>& features,
    std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newEngineClient);

// The image-analysis service's GraphQL endpoint, which usage analytics and the trusted-image
// tracker share: at NORVAK_IMAGE_ANALYSIS_ORIGIN when set, else at the host of a stand-in of
// the maker's cloud (NORVAK_CLOUD_ORIGIN), else at the build's address; "" when there is none.
std::string ImageAnalysisEndpoint();

}  // namespace norvak::corehost::config
