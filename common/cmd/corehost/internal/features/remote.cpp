#include "common/cmd/corehost/internal/features/remote.h"

#include <algorithm>

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::features {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("features");
  return l;
}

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
      next[name] = {};
      continue;
    }
    auto enabled = client.IsEnabled(ctx, name);
    if (!enabled.ok()) {
      log().Warnf("couldn't check feature %s: %v, keeping the current value", name, enabled.error());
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

void remoteFeatureWatcher::watch(const base::Context& ctx) {
  auto changes = deps.settingsChanges;
  // The queue starts with the record the initial sync already used.
  if (changes) (void)changes->TryRecv();
  while (!ctx.IsDone()) {
    if (auto err = loadRemoteFeatures(ctx, false); err && !ctx.IsDone()) {
      log().Warnf("syncing features: %s", err);
    }
    auto [wait, cancel] = base::WithTimeout(ctx, deps.period);
    if (changes) {
      bool closed = false;
      (void)base::Select(wait, {base::SelectCase::Recv<features::settings>(*changes, [&](auto v) { closed = !v; })});
      if (closed) changes.reset();
    } else {
      wait.Wait();
    }
    cancel();
  }
}

std::function<void(const base::Context&)> Manager::StartRemoteFeatureWatcher(const base::Context& ctx, bool stage,
                                                                            RemoteWatcherDeps deps) {
  auto watcher = std::make_shared<remoteFeatureWatcher>(*this, stage, std::move(deps));
  {
    auto [initial, cancel] = base::WithTimeout(ctx, watcher->initialSyncDeadline());
    if (auto err = watcher->loadRemoteFeatures(initial, true)) log().Warnf("syncing features: %s", err);
    cancel();
  }
  return [watcher](const base::Context& c) { watcher->watch(c); };
}

}  // namespace norvak::corehost::features
