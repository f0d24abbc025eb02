#include "common/pkg/extensions/restart/restart.h"

#include <atomic>

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::restart {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

base::Error exposeAll(const base::Context& ctx, extensionmanager::ExtensionManager& manager,
                      extensionmanager::SocketForwarder& forwarder) {
  log().Infof("forwarding extension sockets...");
  auto list = manager.List(ctx, false);
  if (!list.ok()) return list.error();
  for (const auto& x : *list) {
    // Only the folder name of the layout is used here.
    auto e = extension::New(x.Metadata.Image, "/");
    base::Error err = e.ok() ? extensionmanager::ExposeSocket(forwarder, *e, x.Metadata) : e.error();
    if (err) log().Warnf("Error: %s\n", err.Message());
  }
  log().Infof("forwarding extension sockets done");
  return {};
}

}  // namespace

base::Periodic RestartExtensions(const base::Context& ctx, std::shared_ptr<extensionmanager::ExtensionManager> manager,
                                 std::shared_ptr<extensionmanager::SocketForwarder> forwarder,
                                 std::function<void(base::Error)> done, base::Duration retry) {
  log().Infof("waiting for tunnelry to be available to forward extension sockets...");
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Once it has run the timer has nothing left to do; it stays idle until its owner resets it.
  constexpr base::Duration kIdle = std::chrono::hours(24 * 365);
  return base::Periodic("extension sockets", base::Duration::zero(),
                        [ctx, manager, forwarder, done = std::move(done), finished, retry]() -> base::Duration {
                          if (finished->load()) return kIdle;
                          base::Error outcome;
                          if (ctx.Err()) {
                            outcome = ctx.Err();
                          } else {
                            auto [probe, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
                            base::ScopedCancel end(cancel);
                            if (auto err = forwarder->List(probe)) {
                              log().Warnf("%v", err);
                              return retry;
                            }
                            outcome = exposeAll(ctx, *manager, *forwarder);
                          }
                          finished->store(true);
                          done(std::move(outcome));
                          return kIdle;
                        });
}

}  // namespace norvak::extensions::restart
