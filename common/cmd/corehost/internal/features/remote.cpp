/*
 * Keeps the manager's remote flag values in step with the flag service. StartRemoteFeatureWatcher
 * runs one cache-first sync under a deadline and returns a function that starts the watch; follow
 * then makes remote-first passes at once, when its timer fires and when the settings change. Both
 * paths end in syncFeatures, which takes the manager's current values, asks the client for the
 * toggles and hands back a complete new set. The watcher holds the manager by reference, so the
 * manager must outlive the watch.
 */
#include "common/cmd/corehost/internal/features/remote.h"

#include <algorithm>

#include "base/format.h"
#include "base/loop.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::features {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("features");
  return l;
}

// Ceiling of the doubling pause between tries, 12 hours. From the default 300 s the pauses grow to
// 38400 s at the eighth; the ninth would be 76800 s and is cut to 43200 s.
constexpr base::Duration kMaxClientRetry = std::chrono::seconds(43200);

std::string valueText(const FeatureFlagValue& v) { return base::Sprintf("{%v %s}", v.Enabled, v.Variant); }

}  // namespace

base::Result<bool> remoteClient::IsEnabled(const base::Context& ctx, const std::string& name) {
  return c->IsEnabled(ctx, name);
}

base::Result<std::map<std::string, remoteFeature>> remoteClient::ListFeatures(const base::Context& ctx,
                                                                              const unleash::UserContext& user,
                                                                              bool cacheFirst) {
  auto listed = c->ListFeatures(ctx, user, cacheFirst);
  if (!listed.ok()) return listed.error();
  std::map<std::string, remoteFeature> out;
  for (const auto& [name, f] : *listed) out[name] = {f.Name, f.Enabled, f.Variant.Name()};
  return out;
}

remoteFeatureWatcher::remoteFeatureWatcher(Manager& manager, bool stage, RemoteWatcherDeps deps)
    : manager(manager), stage(stage), deps(std::move(deps)) {}

// Blocks its caller between tries until the factory gives a client or ctx ends, so the only error
// it returns is the context's. With the default 300 s pause and one-second start-up deadline, a
// single failure uses up the start-up sync.
base::Result<std::shared_ptr<featureClient>> remoteFeatureWatcher::startClient(const base::Context& ctx) {
  base::Duration delay = deps.firstClientRetry;
  for (;;) {
    auto client = deps.clientFactory(stage);
    if (client.ok()) return client;
    log().Errorf("initializing remote client: %v", client.error());
    if (ctx.WaitFor(delay)) return ctx.Err();
    delay = std::min(delay * 2, kMaxClientRetry);
  }
}

base::Error remoteFeatureWatcher::loadRemoteFeatures(const base::Context& ctx, bool cacheFirst) {
  auto client = startClient(ctx);
  if (!client.ok()) {
    if (!ctx.IsDone()) log().Errorf("creating remote client: %v", client.error());
    return client.error();
  }
  return syncFeatures(ctx, **client, cacheFirst);
}

// Builds the new values from the names the manager already holds, so a toggle it does not know is
// ignored. When the listing fails it returns before setRemoteValues, and the earlier values stay.
base::Error remoteFeatureWatcher::syncFeatures(const base::Context& ctx, featureClient& client, bool cacheFirst) {
  const features::settings s = deps.getSettings();
  const auto user = unleash::MakeUserContext(ctx, "Norvak Desktop", deps.getUserID(), s.UserEmail, stage,
                                             s.Organisations, deps.appVersion());
  const auto current = manager.remoteFeatureValuesWithoutDevOverrides(ctx);
  auto listed = client.ListFeatures(ctx, user, cacheFirst);
  if (!listed.ok()) return listed.error();
  std::map<FeatureName, FeatureFlagValue> next;
  for (const auto& [name, value] : current) {
    auto it = listed->find(name);
    if (it == listed->end()) {
      // A feature the answer leaves out becomes off with no variant, whatever it was before.
      next[name] = {};
      continue;
    }
    auto enabled = client.IsEnabled(ctx, name);
    if (!enabled.ok()) {
      log().Warnf("couldn't check feature %s: %v, keeping the current value", name, enabled.error());
      // Only the on/off state is kept; the variant still comes from the new list. Holding {true a}
      // with b listed gives {true b}.
      next[name] = {value.Enabled, it->second.variant};
    } else {
      next[name] = {*enabled, it->second.variant};
    }
  }
  for (const auto& [name, value] : next) {
    const auto& before = current.at(name);
    if (before != value) {
      log().Infof("remote feature flag configuration changed feature %s from %v to %v", name, valueText(before),
                  valueText(value));
    }
  }
  manager.setRemoteValues(ctx, std::move(next));
  return {};
}

// `self` must own this same object: the closure outlives this call and reaches the watcher only
// through `f`, which also keeps alive the queues handed to the watch as raw pointers.
base::ChannelWatch remoteFeatureWatcher::follow(const base::Context& ctx, std::shared_ptr<remoteFeatureWatcher> self) {
  struct following {
    std::shared_ptr<remoteFeatureWatcher> watcher;
    // Held as long as the watch knows the queue, even once it is closed.
    std::shared_ptr<base::Channel<features::settings>> changes;
    bool changesClosed = false;
    // Filled when a period has passed since the last pass.
    std::shared_ptr<base::Channel<bool>> due = std::make_shared<base::Channel<bool>>(1);
    base::LoopRegistration period;
    bool first = true;
    base::Duration clientRetry{};
  };
  auto f = std::make_shared<following>();
  f->clientRetry = deps.firstClientRetry;
  f->watcher = std::move(self);
  f->changes = deps.settingsChanges;
  // The queue starts with the record the initial sync already used.
  if (f->changes) (void)f->changes->TryRecv();
  std::vector<base::detail::ChannelBase*> channels = {f->due.get()};
  if (f->changes) channels.push_back(f->changes.get());
  return base::ChannelWatch("remote features", ctx, std::move(channels), [f, ctx]() -> base::ChannelWatch::Next {
    if (ctx.IsDone()) {
      f->period.Reset();
      return base::ChannelWatch::kEnd;
    }
    bool pass = std::exchange(f->first, false);
    if (f->due->TryRecv()) pass = true;
    // Drains the queue, so several quick changes cost one pass, which reads the settings afresh
    // through getSettings. Once closed, the queue is not read again.
    if (f->changes && !f->changesClosed) {
      while (f->changes->TryRecv(&f->changesClosed)) pass = true;
    }
    if (!pass) return base::ChannelWatch::kWait;
    const RemoteWatcherDeps& deps = f->watcher->deps;
    base::Duration next = deps.period;
    {
      base::LongWork network;  // the flag service answers when it likes
      // A client that cannot be made is tried again after a pause that doubles each time, on
      // the timer: the pass does not wait for it.
      auto client = deps.clientFactory(f->watcher->stage);
      if (!client.ok()) {
        log().Errorf("initializing remote client: %v", client.error());
        // The pause used is the value before doubling: 300 s, then 600 s. A client that is made
        // resets it.
        next = f->clientRetry;
        f->clientRetry = std::min(f->clientRetry * 2, kMaxClientRetry);
      } else {
        f->clientRetry = deps.firstClientRetry;
        // A failed sync, unlike a failed client, leaves `next` at the full period.
        if (auto err = f->watcher->syncFeatures(ctx, **client, false); err && !ctx.IsDone()) {
          log().Warnf("syncing features: %s", err);
        }
      }
    }
    // Armed after the pass, so the period counts from its end and a pass caused by a settings
    // change starts it anew. The callback captures only `due`, since holding `f` could form a
    // cycle through f->period.
    f->period = base::EventLoop::Process().After(
        "remote features due", next, [due = f->due] { (void)due->TrySend(true); }, base::RunOn::kLoop);
    return base::ChannelWatch::kWait;
  });
}

std::function<base::ChannelWatch(const base::Context&)> Manager::StartRemoteFeatureWatcher(const base::Context& ctx,
                                                                                            bool stage,
                                                                                            RemoteWatcherDeps deps) {
  auto watcher = std::make_shared<remoteFeatureWatcher>(*this, stage, std::move(deps));
  {
    auto [initial, cancel] = base::WithTimeout(ctx, watcher->initialSyncDeadline());
    // A failure is only logged: start-up goes on and the watch's first pass tries again.
    if (auto err = watcher->loadRemoteFeatures(initial, true)) log().Warnf("syncing features: %s", err);
    cancel();
  }
  return [watcher](const base::Context& c) { return watcher->follow(c, watcher); };
}

}  // namespace norvak::corehost::features
