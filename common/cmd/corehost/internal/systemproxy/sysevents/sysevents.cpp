#include "common/cmd/corehost/internal/systemproxy/sysevents/sysevents.h"

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/windows/registry/registry.h"

namespace norvak::corehost::systemproxy::sysevents {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger* l = new logger::ComponentLogger(logger::Component("sysevents"));
  return *l;
}

}  // namespace

void ListenForConfigChanges(const base::Context& ctx, const std::function<void(const base::Context&)>& changed) {
  log().Infof("watching registry key %s for HTTP proxies", kInternetSettingsKey);
  auto watcher = windows::registry::NewRegistryKeyWatcher(kInternetSettingsKey);
  auto ended = watcher->Watch(ctx, [ctx, changed] {
    log().Info("HTTP proxy configuration has changed in the registry");
    changed(ctx);
  });
  if (!ended.ok()) {
    log().Errorf("%v", base::Wrap(ended.error(), base::Sprintf("attempting to watch registry key %s for HTTP proxies",
                                                               kInternetSettingsKey)));
    return;
  }
  changed(ctx);
  auto err = (*ended)->Recv(ctx);
  if (err && *err) {
    log().Errorf("%v", base::Wrap(*err, base::Sprintf("watching registry key %s for HTTP proxies", kInternetSettingsKey)));
  }
  watcher->Stop();
}

}  // namespace norvak::corehost::systemproxy::sysevents
