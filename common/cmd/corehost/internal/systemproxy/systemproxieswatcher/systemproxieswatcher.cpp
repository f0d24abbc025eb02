#include "common/cmd/corehost/internal/systemproxy/systemproxieswatcher/systemproxieswatcher.h"

#include "base/task.h"
#include "common/cmd/corehost/internal/systemproxy/sysevents/sysevents.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::systemproxy::systemproxieswatcher {

void watcher::Start(const base::Context& ctx) {
  sysevents::ListenForConfigChanges(ctx, [this](const base::Context& c) {
    if (c.WaitFor(settle_)) return;  // the context ended first
    if (base::Error err = m_->SetSystemProxies()) {
      logger::Component("systemproxieswatcher").Warnf("%v", base::Wrap(err, "systemproxy.SetSystemProxies"));
    }
  });
}

void StartInBackground(const base::Context& ctx) {
  base::ProcessTasks().Go("system proxies watcher", [ctx](const base::Context& process) {
    auto [both, cancel] = base::WithCancel(ctx);
    auto onExit = base::AfterFunc(process, cancel);
    watcher(DefaultManager()).Start(both);
    cancel();
  });
}

}  // namespace norvak::corehost::systemproxy::systemproxieswatcher
