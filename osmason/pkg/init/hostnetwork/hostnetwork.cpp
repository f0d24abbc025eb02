/*
 * Decides whether host networking runs, and reports through the log and a notification when it
 * cannot. Run checks readiness, then the setting, then loads the dataplane, and it returns no
 * error on any of these paths.
 */
#include "osmason/pkg/init/hostnetwork/hostnetwork.h"

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::hostnetwork {

base::Error Run(const base::Context& ctx, const Deps& d) {
  auto log = logger::Component("hostnetwork");
  if (!d.ready(ctx)) return {};
  auto enabled = d.enabled(ctx);
  if (!enabled.ok()) {
    // An unreadable setting is not taken as off: nothing is flushed.
    log.Error(base::Errorf("Host networking is disabled because getting settings failed: %w", enabled.error()).Message());
    return {};
  }
  if (!*enabled) {
    // A failed flush is logged and changes nothing else.
    if (auto err = d.flushVolatile(ctx)) log.Error(err.Message());
    log.Info("Host networking is disabled because the feature is not enabled in the settings");
    return {};
  }
  if (auto err = d.loadBPF(ctx)) {
    log.Error(base::Errorf("loading hostnetwork bpf: %w", err).Message());
    if (auto nerr = d.notify(ctx, base::Sprintf("Host Networking could not be started: %v", err), "SystemInformation")) {
      log.Error(base::Errorf("failed to post system notification to NotificationCenter: %w", nerr).Message());
    }
    return {};
  }
  log.Info("Host networking is enabled");
  return {};
}

}  // namespace norvak::osmason::init::hostnetwork
