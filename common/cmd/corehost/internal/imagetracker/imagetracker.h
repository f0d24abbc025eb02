// Follows the engine's container starts and exits: counts the starts for the daily heartbeat
// and, while the flag TrackTrustedImages is on, reports the base-image repositories of an
// exited container's image, as the image-analysis service knows them, with its run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"
#include "common/cmd/corehost/internal/analytics/data/lookward/lookward.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/events/events.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::imagetracker {

// A base-image repository as the image-analysis service reports it.
struct baseRepo {
  std::string Badge;
  std::string Host;
  std::string Repo;
  std::vector<std::string> SupportedTags;
  std::vector<std::string> PreferredTags;
};
BOOST_DESCRIBE_STRUCT(baseRepo, (), (Badge, Host, Repo, SupportedTags, PreferredTags))

struct imageCacheEntry {
  std::vector<baseRepo> baseRepos;
  base::Time Age;
};

// The answer's "data" member, as the tracker reads it.
base::Result<std::vector<baseRepo>> decodeImagesByDiffIds(std::string_view answer);

// The reference the cache and the query use: the image's path and tag without its registry.
base::Result<std::string> imageReference(std::string_view image);

// The usage-event tracker's entry for this event.
using TrackFunc = std::function<void(const analytics::data::EventTrustedImage&)>;

struct Options {
  // The image-analysis service's GraphQL endpoint; empty: the built-in one.
  std::string endpoint;
  // Makes the engine client at Initialize.
  std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newEngineClient;
  std::function<base::Time()> now = base::Now;
  base::Duration retry = std::chrono::seconds(2);
};

class ImageTracker : public analytics::heartbeat::Collector {
 public:
  ImageTracker(TrackFunc tracker, std::shared_ptr<features::Query> featureQuery, Options options);
  base::Error Initialize();
  // The task "Trusted Images Tracker"; returns once ctx ends or the engine's stream ends.
  base::Error Run(const base::Context& ctx);
  // The same from the event loop: returns at once, and finish gets what Run would return once
  // the task has ended and nothing of it is left. No thread waits while the engine is quiet.
  // The tracker lives until then.
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);
  void CollectHeartbeatData(const base::Context& ctx, analytics::data::DailyHeartbeat& heartbeat) override;

 private:
  struct Following;
  void handle(const base::Context& ctx, const engineclient::api::types::events::Message& m);
  base::Result<std::vector<baseRepo>> baseRepos(const base::Context& ctx, const std::string& ref);

  TrackFunc tracker_;
  std::shared_ptr<engineclient::client::Client> norvakClient_;
  analytics::data::lookward::Client analysisClient_;
  // Least recently used first; at most kCacheSize entries.
  std::list<std::pair<std::string, imageCacheEntry>> imageCache_;
  std::map<std::string, std::list<std::pair<std::string, imageCacheEntry>>::iterator> index_;
  std::shared_ptr<features::Query> featureQuery_;
  std::atomic<uint32_t> totalContainerRuns_{0};
  Options options_;
};

inline constexpr size_t kCacheSize = 256;
inline constexpr base::Duration kEntryLife = std::chrono::hours(8);

// Builds the tracker over the process's default HTTP client and registers it with the heartbeat
// as the collector "ImageTracker".
std::shared_ptr<ImageTracker> NewImageTracker(TrackFunc tracker, std::shared_ptr<features::Query> featureQuery,
                                              analytics::heartbeat::Heartbeat& heartbeat, Options options = {});

}  // namespace norvak::corehost::imagetracker
