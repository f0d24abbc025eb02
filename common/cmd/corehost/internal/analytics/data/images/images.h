// Whether a container's image counts as public and what is said of it, and the filter that
// decides whether an image-usage report is used at all: a gate (consent, the remote flag, the
// public registry reachable), per-image and per-run quotas, the image's metadata, and the
// redaction of the settings of public images.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"
#include "common/cmd/corehost/internal/analytics/data/lookward/lookward.h"
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/image/image.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::analytics::data::images {

struct LookwardMetaData {
  int64_t UnknownLayers = 0;
  std::vector<std::string> LayerStructure;
  std::string BaseImage;
  std::vector<std::string> Badges;
  std::vector<std::string> Hosts;
  bool operator==(const LookwardMetaData&) const = default;
};
struct ImageMetaData : LookwardMetaData {
  bool IsHubPublic = false;
  std::string Registry;
  std::vector<std::string> Layers;
  bool HasCraftmillComment = false;
  bool IsBuildAndTagTimeEquivalent = false;
  bool operator==(const ImageMetaData&) const = default;
};

struct ParsedRepoDigest {
  std::string Path;
  std::string Digest;
  std::string Registry;
  std::string FamiliarName;
};
base::Result<ParsedRepoDigest> metaDataFromRepoDigest(std::string_view repoDigest);

// Whether the familiar name is one of the popular public repositories of the public registry.
bool isImageWhitelisted(std::string_view familiarName);

// The public registry: its API's origin, its token service and the service name tokens are for.
struct Hub {
  std::string registry = "https://registry-1.norvak.io";
  std::string tokenService = "https://auth.norvak.io/token";
  std::string service = "registry.norvak.io";
};

class publicImageChecker {
 public:
  publicImageChecker(::norvak::httpclient::Client http, Hub hub) : httpClient(std::move(http)), hub_(std::move(hub)) {}
  base::Result<std::string> getNorvakHubToken(const base::Context& ctx, const std::string& path);
  // None: the registry holds a manifest with that digest in that repository.
  base::Error IsPublicHubImage(const base::Context& ctx, const ParsedRepoDigest& d);

 private:
  ::norvak::httpclient::Client httpClient;
  Hub hub_;
};

// The reduction of the analysis answer for the image's layers.
LookwardMetaData getLookwardMetaData(const std::vector<std::string>& layers,
                                     const lookward::BaseImagesByDiffIdsQuery& answer);

// Whether `created` (RFC 3339) lies within 45 s of the last tag time.
bool buildAndTagTimeEquivalent(std::string_view created, const base::timefield::Time& lastTagTime);

struct WhitelistOptions {
  Hub hub;
  // The image-analysis service's GraphQL URL; empty: nothing is asked and every image fails.
  std::string analysisEndpoint;
  std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newEngineClient;
};

class WhitelistFilter {
 public:
  explicit WhitelistFilter(WhitelistOptions options);
  base::Error Initialize();
  base::Result<ImageMetaData> imageFilter(const base::Context& ctx, const std::string& image);

 private:
  WhitelistOptions options_;
  std::shared_ptr<publicImageChecker> checker_;
  lookward::Client analysisClient_;
  std::shared_ptr<engineclient::client::Client> norvakClient_;
  std::map<std::string, ImageMetaData> cache_;
};

std::shared_ptr<WhitelistFilter> NewWhitelistFilter(WhitelistOptions options);

// What a report becomes: the settings to complete with the container's exit (public images
// only) and the image's registry event.
struct Redacted {
  std::optional<data::ImageUsage> usage;
  std::optional<data::EventImageRegistry> event;
};

class ImageUsageFilter {
 public:
  struct Deps {
    std::function<base::Result<ImageMetaData>(const base::Context&, const std::string&)> getImageMetaData;
    std::function<bool(const base::Context&)> isHubReachable;
    redact::PathsCheck pathsCheck;
    bool telemetryEnabled = false;
    bool isOptedOut = true;
  };
  explicit ImageUsageFilter(Deps deps);

  void SetEnabled(bool enabled);
  // On error nothing of the report may be sent.
  base::Result<Redacted> RedactImageUsage(const base::Context& ctx, const backend::analytics::ImageUsage& usage);
  void ResetUsageCounter();

 private:
  Deps deps_;
  std::mutex m_;
  std::map<std::string, int> history_;
};

inline constexpr int kMaxReportsPerImage = 20;
inline constexpr size_t kMaxImages = 100;

// The filter over the allow-list filter, the remote flag "NorvakPublicImageUsage" (followed as
// it changes) and the consent as it is now; the reachability probe asks the hub once.
std::shared_ptr<ImageUsageFilter> NewImageUsageFilter(const std::shared_ptr<WhitelistFilter>& whitelist,
                                                      const std::shared_ptr<features::Manager>& features,
                                                      bool isOptedOut, const Hub& hub, redact::PathsCheck pathsCheck);

}  // namespace norvak::corehost::analytics::data::images
