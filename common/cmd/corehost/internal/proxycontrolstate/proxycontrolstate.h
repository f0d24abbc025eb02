// The wanted state of the engine API proxy's lock, behind the backend API routes that lock
// and unlock it: it releases a lock after its timeout and publishes every change on the
// backend's event stream "/proxy-control", which every proxy control server follows.
#pragma once

#include "base/channel.h"
#include "base/context.h"
#include "common/pkg/backend/registry/registry.h"
#include "base/time.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"

namespace norvak::corehost::proxycontrolstate {

// The longest lock a caller may ask for.
inline constexpr base::Duration kMaxLockTimeout = std::chrono::seconds(10);

// The push channel of the backend API server's "/proxy-control" stream (set at its start;
// null stops publishing).
void SetPushChannel(base::Channel<ipc::ipcstream::Event>* ch);
// Stops publishing on ch if it is still the push channel: its server is going.
void ReleasePushChannel(base::Channel<ipc::ipcstream::Event>* ch);

// Locks the proxy for `timeout` (0 means 1 s). A timeout over 10 s is refused with a
// warning, and the proxy is published unlocked instead.
void LockProxy(base::Duration timeout);
void UnlockProxy();

// The sign-in hook: every sign-in change records whether sign-in is required and the user's
// name beside the lock state, and publishes the state. The token stays with the sign-in.
void HubLogin(const base::Context& ctx, const backend::registry::NorvakHubInfo& info);

// Stops every pending unlock timer and waits for their tasks; the state becomes unlocked
// without being published. For the end of the process and for tests.
void Reset();

}  // namespace norvak::corehost::proxycontrolstate
