// The router of the engine socket that containers bind-mount inside the VM.
#pragma once

#include <memory>

#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/lock/lock.h"
#include "common/pkg/proxy/passthrough.h"

namespace norvak::proxy::guest {

// What the container-socket router reads of its configuration; copied whole at construction.
struct RouterConfig {
  std::shared_ptr<proxy::Dialer> Dialer;
  // Present: container starts, build sessions and builds wait while it is locked.
  std::shared_ptr<lock::Handler> RouteLocker;
  // Present: every request is approved or refused as a whole before it reaches the engine.
  std::shared_ptr<RequestRewriter> NorvakSocketCmdApprover;
};

Handler NewRouterGuestContainerNorvakSocket(RouterConfig cfg);

}  // namespace norvak::proxy::guest
