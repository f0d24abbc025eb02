// The feature-flag manager: whether each named feature is on, from the built-in table, the
// remote flag service's values (while experimental features are allowed) and the developer
// overrides file; change callbacks and the change broadcaster follow every effective change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel_watch.h"
#include "base/context.h"
#include "base/error.h"
#include "common/pkg/backend/features/features.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::features {

struct RemoteWatcherDeps;

using backend::features::Feature;
using backend::features::FeatureName;

struct FeatureFlagValue {
  bool Enabled = false;
  std::string Variant;
  friend bool operator==(const FeatureFlagValue&, const FeatureFlagValue&) = default;
};
using FeatureChangeFunc = std::function<void(const std::map<FeatureName, FeatureFlagValue>& changed)>;

// The built-in table, in its order.
const std::vector<std::pair<FeatureName, Feature>>& AvailableFeatures();

class Query {
 public:
  virtual ~Query() = default;
  virtual bool IsEnabled(const base::Context& ctx, const FeatureName& name) = 0;
};

// The table and the overrides, for start-up code that runs before the settings exist.
class StartupStore : public Query {
 public:
  explicit StartupStore(std::string overrides_file);
  bool IsEnabled(const base::Context& ctx, const FeatureName& name) override;

 private:
  std::map<FeatureName, Feature> features_;
  std::map<FeatureName, FeatureFlagValue> devOverrideValues_;
};

class Manager : public Query {
 public:
  // `allow_experimental` reads the setting AllowExperimentalFeatures.
  Manager(std::string overrides_file, std::function<bool()> allow_experimental);

  bool IsEnabled(const base::Context& ctx, const FeatureName& name) override;
  Feature GetFeature(const base::Context& ctx, const FeatureName& name);
  std::map<FeatureName, Feature> List(const base::Context& ctx);
  base::Error ToggleFeature(const base::Context& ctx, const FeatureName& name, bool enabled,
                            const std::string& variant);
  base::Error SetDevOverrides(const base::Context& ctx, const std::map<FeatureName, Feature>& features);
  // The signed-in user's state for the remote flags: once signed out, the remote values no
  // longer apply until the watcher fetches them again. The user's e-mail and organisations,
  // which the watcher sends, are the sign-in's settings.
  void UpdateOnlineFeatures(const base::Context& ctx, bool signedIn, const std::vector<std::string>& orgs);
  // Registers the callback and calls it at once with every table feature's current value.
  void OnFeatureChange(FeatureChangeFunc callback);
  // Serves the feature events to an IPC session: the whole list first, then the features of
  // each change.
  base::Error StreamFeatures(ipc::Session& session);

  // Runs the first synchronisation with the remote flag service (cache first, at most a
  // second on the network) and returns what starts the watch: it follows the settings and its
  // period from the event loop until its context ends (Join waits for that).
  std::function<base::ChannelWatch(const base::Context&)> StartRemoteFeatureWatcher(const base::Context& ctx,
                                                                                     bool stage,
                                                                                     RemoteWatcherDeps deps);

  // For the remote flag watcher.
  void setRemoteValues(const base::Context& ctx, std::map<FeatureName, FeatureFlagValue> values);
  std::map<FeatureName, FeatureFlagValue> remoteFeatureValuesWithoutDevOverrides(const base::Context& ctx);

 private:
  Feature valueWithoutOverridesLocked(const FeatureName& name) const;
  Feature currentLocked(const FeatureName& name) const;
  std::map<FeatureName, FeatureFlagValue> snapshotLocked() const;
  void notifyLocked(const std::map<FeatureName, FeatureFlagValue>& snapshot);
  base::Error saveFeatures(const std::map<FeatureName, Feature>& overrides) const;

  std::string overridesFile_;
  std::function<bool()> allowExperimental_;
  std::map<FeatureName, Feature> features_;
  std::map<FeatureName, FeatureFlagValue> devOverrideValues_;
  std::map<FeatureName, FeatureFlagValue> remoteValues_;
  mutable std::shared_mutex m_;
  std::vector<FeatureChangeFunc> onFeatureChange_;
  std::shared_ptr<ipc::Events> events_ = ipc::NewEvents();
};

// The overrides file: a JSON object of feature records by name. Anything else (a missing or
// unreadable file, another shape, an unknown member) gives no overrides.
std::map<FeatureName, Feature> ReadOverrides(const std::string& file);
std::map<FeatureName, Feature> ParseOverrides(std::string_view data);

}  // namespace norvak::corehost::features
