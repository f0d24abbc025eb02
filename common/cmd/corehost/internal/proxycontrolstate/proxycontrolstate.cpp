#include "common/cmd/corehost/internal/proxycontrolstate/proxycontrolstate.h"

#include <list>
#include <memory>
#include <mutex>

#include "base/no_destructor.h"
#include "base/task.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/proxy/proxycontrol/proxycontrol.h"

namespace norvak::corehost::proxycontrolstate {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("proxycontrolstate"));
  return *log;
}

struct Timer {
  base::Context ctx;
  base::CancelFunc stop;
  base::Task task;
};

struct Publisher {
  std::mutex m;
  proxy::proxycontrol::State state;
  bool mustLogIn = false;
  std::string username;
  std::shared_ptr<Timer> pending;
  base::Channel<ipc::ipcstream::Event>* ch = nullptr;
  // Every timer armed and not yet reaped; an older lock's timer keeps running.
  std::list<std::shared_ptr<Timer>> timers;
};

Publisher& P() {
  static base::NoDestructor<Publisher> p;
  return *p;
}

// Under the publisher's mutex, so events leave in the order of the calls.
void PublishLocked(Publisher& p) {
  if (!p.ch) return;
  base::json::Any content = {{"Locked", p.state.Locked}, {"MustLogIn", p.mustLogIn}, {"Username", p.username}};
  if (auto err = p.ch->Send(ipc::ipcstream::NewEvent("proxy", "", content)))
    Log().Warnf("publishing proxy state %s: %v", p.state.String(), err);
}

void ReapLocked(Publisher& p, std::list<std::shared_ptr<Timer>>& done) {
  for (auto it = p.timers.begin(); it != p.timers.end();) {
    if ((*it)->task.Finished()) {
      done.push_back(*it);
      it = p.timers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void SetPushChannel(base::Channel<ipc::ipcstream::Event>* ch) {
  std::lock_guard l(P().m);
  P().ch = ch;
}

void ReleasePushChannel(base::Channel<ipc::ipcstream::Event>* ch) {
  std::lock_guard l(P().m);
  if (P().ch == ch) P().ch = nullptr;
}

void LockProxy(base::Duration timeout) {
  auto& p = P();
  std::list<std::shared_ptr<Timer>> done;
  {
    std::lock_guard l(p.m);
    ReapLocked(p, done);
    p.state.Locked = true;
    if (timeout == base::Duration::zero()) timeout = std::chrono::seconds(1);
    if (timeout > kMaxLockTimeout) {
      p.state.Locked = false;
      Log().Warnf("specified timeout value of %s exceeds maximum of %s", base::FormatDuration(timeout),
                  base::FormatDuration(kMaxLockTimeout));
    }
    if (p.state.Locked) {
      auto t = std::make_shared<Timer>();
      auto [ctx, stop] = base::WithCancel(base::Context::Background());
      t->ctx = ctx;
      t->stop = stop;
      t->task = base::Task("proxy-unlock-timer", [ctx, timeout] {
        if (timeout > base::Duration::zero() && ctx.WaitFor(timeout)) return;
        if (ctx.IsDone()) return;
        UnlockProxy();
      });
      // An earlier pending timer is left to fire: the first to fire unlocks.
      p.pending = t;
      p.timers.push_back(t);
    }
    PublishLocked(p);
  }
  for (auto& t : done) t->task.Join();
}

void UnlockProxy() {
  auto& p = P();
  std::lock_guard l(p.m);
  p.state.Locked = false;
  if (p.pending) {
    p.pending->stop();
    p.pending.reset();
  }
  PublishLocked(p);
}

void HubLogin(const base::Context&, const backend::registry::NorvakHubInfo& info) {
  auto& p = P();
  std::lock_guard l(p.m);
  p.mustLogIn = info.MustLogIn;
  p.username = info.Id;
  PublishLocked(p);
}

void Reset() {
  auto& p = P();
  std::list<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard l(p.m);
    timers.swap(p.timers);
    p.pending.reset();
    p.state.Locked = false;
    p.mustLogIn = false;
    p.username.clear();
  }
  for (auto& t : timers) t->stop();
  for (auto& t : timers) t->task.Join();
}

}  // namespace norvak::corehost::proxycontrolstate
