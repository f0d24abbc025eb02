#include "common/pkg/extensions/restart/restart.h"

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::restart {

base::Error RestartExtensions(const base::Context& ctx, extensionmanager::ExtensionManager& manager,
                              extensionmanager::SocketForwarder& forwarder) {
  const logger::ComponentLogger log = logger::Component("extensions");
  log.Infof("waiting for tunnelry to be available to forward extension sockets...");
  while (!ctx.Err()) {
    auto [probe, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    base::ScopedCancel done(cancel);
    if (auto err = forwarder.List(probe)) {
      log.Warnf("%v", err);
      // A refused connection fails at once; the pause keeps the probe from spinning.
      ctx.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    log.Infof("forwarding extension sockets...");
    auto list = manager.List(ctx, false);
    if (!list.ok()) return list.error();
    for (const auto& x : *list) {
      // Only the folder name of the layout is used here.
      auto e = extension::New(x.Metadata.Image, "/");
      base::Error err = e.ok() ? extensionmanager::ExposeSocket(forwarder, *e, x.Metadata) : e.error();
      if (err) log.Warnf("Error: %s\n", err.Message());
    }
    log.Infof("forwarding extension sockets done");
    return {};
  }
  return ctx.Err();
}

}  // namespace norvak::extensions::restart
