// The remote flag watcher: one synchronisation at start-up from the cache file (at most a
// second on the network), then a fetch every 12 hours and whenever the settings that target
// the flags change, each handing the manager the remote values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/features/features_settings.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/features/unleash/unleash.h"

namespace norvak::corehost::features {

// A toggle as the watcher uses it: the variant already without "disabled".
struct remoteFeature {
  std::string name;
  bool enabled = false;
  std::string variant;
};

class featureClient {
 public:
  virtual ~featureClient() = default;
  virtual base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::map<std::string, remoteFeature>> ListFeatures(const base::Context& ctx,
                                                                          const unleash::UserContext& user,
                                                                          bool cacheFirst) = 0;
};

class remoteClient : public featureClient {
 public:
  explicit remoteClient(std::shared_ptr<unleash::Client> c) : c(std::move(c)) {}
  base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& name) override;
  base::Result<std::map<std::string, remoteFeature>> ListFeatures(const base::Context& ctx,
                                                                  const unleash::UserContext& user,
                                                                  bool cacheFirst) override;

 private:
  std::shared_ptr<unleash::Client> c;
};

using ClientFactory = std::function<base::Result<std::shared_ptr<featureClient>>(bool stage)>;

// What the watcher reads besides the manager.
struct RemoteWatcherDeps {
  ClientFactory clientFactory;
  std::function<std::string()> getUserID;
  // The settings view's record and its notification queue (the current record first).
  std::function<features::settings()> getSettings;
  std::shared_ptr<base::Channel<features::settings>> settingsChanges;
  // The application version.
  std::function<base::Result<std::string>()> appVersion;
  base::Duration initialSyncDeadline = std::chrono::seconds(1);
  base::Duration period = std::chrono::hours(12);
  base::Duration firstClientRetry = std::chrono::seconds(300);
};

class remoteFeatureWatcher {
 public:
  remoteFeatureWatcher(Manager& manager, bool stage, RemoteWatcherDeps deps);

  // One pass: the client, the user context, the values handed to the manager.
  base::Error loadRemoteFeatures(const base::Context& ctx, bool cacheFirst);
  // Passes remote first: one at once, then after each period or change of the settings, until
  // ctx ends; no thread waits in between.
  base::ChannelWatch follow(const base::Context& ctx, std::shared_ptr<remoteFeatureWatcher> self);
  base::Duration initialSyncDeadline() const { return deps.initialSyncDeadline; }

 private:
  base::Result<std::shared_ptr<featureClient>> startClient(const base::Context& ctx);
  base::Error syncFeatures(const base::Context& ctx, featureClient& client, bool cacheFirst);

  Manager& manager;
  bool stage;
  RemoteWatcherDeps deps;
};

}  // namespace norvak::corehost::features
