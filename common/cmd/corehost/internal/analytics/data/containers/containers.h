// Joins a container's redacted settings, reported when the user interface creates it, with its
// life as the engine's events tell it (signals, exit code, run time) into one container-run
// event, in whichever order the two arrive. Container starts also feed the development
// containers' heartbeat counters.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/events/events.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::analytics::data::containers {

// A fixed number of entries; the least recently used goes first.
template <typename V>
class lru {
 public:
  explicit lru(size_t size) : size_(size) {}
  void Add(const std::string& key, V value) {
    Remove(key);
    if (items_.size() >= size_) {
      index_.erase(items_.front().first);
      items_.pop_front();
    }
    items_.emplace_back(key, std::move(value));
    index_[key] = std::prev(items_.end());
  }
  std::optional<V> Get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    items_.splice(items_.end(), items_, it->second);
    return it->second->second;
  }
  void Remove(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    items_.erase(it->second);
    index_.erase(it);
  }
  size_t Len() const { return items_.size(); }

 private:
  size_t size_;
  std::list<std::pair<std::string, V>> items_;
  std::map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

struct ExitData {
  std::string ID;
  std::vector<std::string> KillSignals;
  int64_t ExitCode = 0;
  int64_t ExecDuration = 0;
  bool complete = false;
};

class containerTrackerImpl {
 public:
  struct Events {
    std::shared_ptr<base::Channel<engineclient::api::types::events::Message>> messages;
    std::shared_ptr<base::Channel<base::Error>> errors;
  };
  virtual ~containerTrackerImpl() = default;
  // The engine's container events, followed until ctx ends; returns at once.
  virtual Events events(const base::Context& ctx) = 0;
  virtual base::Error init() = 0;
  virtual base::Result<engineclient::api::types::container::InspectResponse> inspectContainer(const base::Context& ctx,
                                                                                            const std::string& id) = 0;
  virtual void track(const ExitData& exit, const data::ImageUsage& usage) = 0;
};

// Counts the development containers that start, by the tool that made them.
class devcontainerCollector : public heartbeat::Collector {
 public:
  void SubmitContainerJSON(const engineclient::api::types::container::InspectResponse& inspection);
  void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& heartbeat) override;

 private:
  std::mutex m_;
  int64_t startedVendorVSCode_ = 0;
  int64_t startedVendorJetBrains_ = 0;
};

inline constexpr size_t kCacheEntries = 512;

class ContainerEventTracker {
 public:
  ContainerEventTracker(std::unique_ptr<containerTrackerImpl> impl,
                        std::function<void(const engineclient::api::types::container::InspectResponse&)> devcontainer,
                        base::Duration retry = std::chrono::seconds(60));
  base::Error Initialize();
  // The task "Container Events Tracker" from the event loop: the engine's events are followed as a
  // channel watch and the pause before each new attempt is a timer, so no thread waits; finish
  // is called, with no error, once ctx has ended. One run at a time.
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);
  // Start, returning once ctx ends.
  base::Error Run(const base::Context& ctx);
  void SubmitUsage(const data::ImageUsage& usage);

  // For tests: what is held for a container.
  std::optional<data::ImageUsage> cachedUsage(const std::string& id);
  std::optional<ExitData> cachedExit(const std::string& id);

 private:
  struct following;
  void handle(const base::Context& ctx, const engineclient::api::types::events::Message& m);
  void addKillSignal(const std::string& id, const std::string& signal);
  void recordExit(const std::string& id, int64_t code, int64_t duration);

  std::unique_ptr<containerTrackerImpl> impl_;
  std::function<void(const engineclient::api::types::container::InspectResponse&)> devcontainerHeartbeatCollector_;
  base::Duration retry_;
  std::mutex m_;
  lru<data::ImageUsage> usageDataCache_{kCacheEntries};
  lru<ExitData> exitDataCache_{kCacheEntries};
  std::shared_ptr<following> running_;
};

// The tracker over the engine's raw pipe (made at Initialize) and the usage-event tracker's
// TrackEvent; registers the development containers' collector as "devcontainer-run".
std::shared_ptr<ContainerEventTracker> NewContainerEventTracker(
    std::function<void(const data::EventContainerRunV2&)> trackEvent, heartbeat::Heartbeat& hb,
    std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newEngineClient);

}  // namespace norvak::corehost::analytics::data::containers
