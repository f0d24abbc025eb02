/*
 * Hands feature changes from the manager to listeners, each with its own channel. OnChange records
 * the new values and starts one task per listener and change, so a slow receiver blocks only its
 * own task. Register reads the recorded value and adds the listener under the same mutex, and the
 * end of the listener's context closes the channel and removes the entry.
 */
#include "common/cmd/corehost/internal/features/broadcaster.h"

#include "base/task.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::features {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("features");
  return l;
}

}  // namespace

// Adding the listener and reading the state under one lock leaves no gap in which a change could
// be missed. A feature not yet reported yields a default FeatureFlagValue.
std::pair<FeatureFlagValue, std::shared_ptr<base::Channel<FeatureChangeEvent>>> broadcaster::Register(
    const base::Context& ctx, const std::string& id, const FeatureName& name) {
  std::lock_guard lock(mu_);
  auto ch = std::make_shared<base::Channel<FeatureChangeEvent>>(0);
  listeners_[name].push_back({ch, id, ctx});
  std::weak_ptr<broadcaster> self = weak_from_this();
  // The listener belongs to its context: its channel closes when that ends, broadcaster or not.
  base::AfterFuncOfContext(ctx, [self, ch, id, name] {
    auto b = self.lock();
    ch->Close();
    if (!b) return;
    std::lock_guard lock(b->mu_);
    auto& list = b->listeners_[name];
    for (auto it = list.begin(); it != list.end(); ++it) {
      // Several listeners may share an id, so the channel pointer decides which entry goes.
      if (it->changes == ch && it->id == id) {
        list.erase(it);
        break;
      }
    }
  });
  auto it = state_.find(name);
  return {it == state_.end() ? FeatureFlagValue{} : it->second, ch};
}

void broadcaster::OnChange(const std::map<FeatureName, FeatureFlagValue>& changed) {
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : changed) {
    state_[name] = value;
    auto it = listeners_.find(name);
    if (it == listeners_.end()) continue;
    for (const auto& l : it->second) {
      // The task holds its own copy of the listener, so it can finish after the entry has left the
      // list.
      base::ProcessTasks().Go("feature change delivery", [l, name = name, value = value,
                                                         stall = stallReport_](const base::Context&) {
        const base::Time start = base::Now();
        while (true) {
          // Each round waits at most `stall`, then warns and sends the same event again; with 10
          // seconds the warnings come after about 10, 20 and 30 seconds.
          auto [wait, cancel] = base::WithTimeout(l.ctx, stall);
          base::Error err = l.changes->Send(FeatureChangeEvent{name, value}, wait);
          cancel();
          // Delivered, or the listener is gone (its queue closed, its context ended).
          if (!err || l.ctx.IsDone() || base::Is(err, base::ErrChanClosed)) return;
          log().Warnf("listener %s of %s has been stalled for %d seconds", l.id, name,
                      std::chrono::duration_cast<std::chrono::seconds>(base::Now() - start).count());
        }
      });
    }
  }
}

std::shared_ptr<broadcaster> NewBroadcaster(Manager& manager, base::Duration stall_report) {
  auto b = std::make_shared<broadcaster>(stall_report);
  std::weak_ptr<broadcaster> weak = b;
  // The manager keeps its callbacks, so a weak pointer lets the broadcaster die first; the
  // callback then does nothing.
  manager.OnFeatureChange([weak](const std::map<FeatureName, FeatureFlagValue>& changed) {
    if (auto b = weak.lock()) b->OnChange(changed);
  });
  return b;
}

}  // namespace norvak::corehost::features
