// The mount rewriter of a user's WSL distribution: bind sources of the distribution become
// the VM's paths of their published copies, and a bind of the distribution's engine socket
// becomes one of the copy of guestlink's own socket (or, in the isolation mode, of the
// distribution's container proxy socket), so that containers reach the engine through
// guestlink again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/proxy_settings.h"
#include "common/pkg/proxy/wslmounts.h"

namespace norvak::osmason::guestlink {

class CrossDistroMountRewriter final : public proxy::MountRewriter {
 public:
  CrossDistroMountRewriter(std::string distroRoot, std::shared_ptr<proxy::WslMountManager> wslMountManager,
                           std::function<proxy::Settings()> settingsGetter,
                           std::shared_ptr<proxy::MountRewriter> norvakSocketRewriter)
      : distroRoot_(std::move(distroRoot)),
        wslMountManager_(std::move(wslMountManager)),
        settingsGetter_(std::move(settingsGetter)),
        norvakSocketRewriter_(std::move(norvakSocketRewriter)) {}

  base::Result<proxy::RewriteMountResult> RewriteMount(const base::Context& ctx, const proxy::Mount& m) override;

 private:
  const std::string distroRoot_;
  const std::shared_ptr<proxy::WslMountManager> wslMountManager_;
  const std::function<proxy::Settings()> settingsGetter_;
  const std::shared_ptr<proxy::MountRewriter> norvakSocketRewriter_;
};

// distroRoot: the distribution's root as the VM sees it. Publishes the engine socket through
// the manager (which may be null) first.
base::Result<std::shared_ptr<CrossDistroMountRewriter>> NewCrossDistroMountRewriter(
    const std::string& distroName, std::string distroRoot, std::shared_ptr<proxy::WslMountManager> wslMountManager,
    std::function<proxy::Settings()> settingsGetter);

}  // namespace norvak::osmason::guestlink
