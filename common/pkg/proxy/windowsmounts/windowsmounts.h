// The mount rewriter of the Linux engine's proxy for Windows host paths, assembled from its
// peers: the folders the user shares, the sharing question asked through the backend and the
// WSL cross-distribution service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/proxy_settings.h"

namespace norvak::proxy::windowsmounts {

std::shared_ptr<MountRewriter> NewMountRewriter(std::function<Settings()> get_settings);

}  // namespace norvak::proxy::windowsmounts
