// After each start of the extension manager, once the backend's forwarding answers, every
// installed extension's socket is exposed on its host pipe again (the forwarding table starts
// empty with every backend start).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/periodic.h"
#include "common/pkg/extensions/extensionmanager/manager.h"

namespace norvak::extensions::restart {

// Probes the forwarding every `retry` on the event loop's pool, holding no thread while it
// waits, and exposes the sockets once it answers. `done` is called once with the outcome (the
// context's error when it ends first). The timer lives as long as the returned registration.
base::Periodic RestartExtensions(const base::Context& ctx, std::shared_ptr<extensionmanager::ExtensionManager> manager,
                                 std::shared_ptr<extensionmanager::SocketForwarder> forwarder,
                                 std::function<void(base::Error)> done,
                                 base::Duration retry = std::chrono::milliseconds(100));

}  // namespace norvak::extensions::restart
