// The mount rewriter of the Linux engine's proxy for Windows host paths, assembled from its
// peers: the folders the user shares, the sharing question asked through the backend and the
// WSL cross-distribution service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"

#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/proxy_settings.h"

namespace norvak::proxy::windowsmounts {

// How long a bind of a distribution's folder waits for the cross-distribution service.
inline constexpr base::Duration kCrossDistroWithin = std::chrono::seconds(20);

// Makes the missing folders of an approved drive path (C:\\Users\\me\\new), only where that path
// leads: an element that is now a link or junction, or not a folder, refuses it with "making
// the folder <path>: ...".
base::Error MakeDriveFolder(const std::string& host);

std::shared_ptr<MountRewriter> NewMountRewriter(std::function<Settings()> get_settings);

}  // namespace norvak::proxy::windowsmounts
