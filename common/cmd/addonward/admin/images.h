// What generate asks an extension image's registry: its tags, the digest a tag points to, the
// platforms it holds with their sizes and creation times, and its labels.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/semver.h"
#include "base/timefield.h"
#include "common/pkg/extensions/marketplace/records.h"
#include "registry/remote/remote.h"

namespace norvak::addonward::admin {

// One platform's image: its layers' sizes as the manifest declares them and its creation time.
struct ImageInfo {
  std::vector<int64_t> layerSizes;
  base::timefield::Time created;
};

class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  virtual base::Result<std::vector<std::string>> FetchTags(const base::Context& ctx, const std::string& repository) = 0;
  virtual base::Result<std::string> FetchManifestListDigest(const base::Context& ctx, const std::string& repository,
                                                            const std::string& tag) = 0;
  // linux/amd64 and linux/arm64, amd64 first; an image lacking either fails.
  virtual base::Result<std::vector<extensions::marketplace::Platform>> FetchPlatforms(const base::Context& ctx,
                                                                                      const std::string& repository,
                                                                                      const std::string& tag) = 0;
  // The labels of the linux/amd64 image.
  virtual base::Result<std::map<std::string, std::string>> FetchLabels(const base::Context& ctx,
                                                                       const std::string& repository,
                                                                       const std::string& tag) = 0;
  virtual base::Result<ImageInfo> Image(const base::Context& ctx, const std::string& reference, const std::string& os,
                                        const std::string& arch) = 0;
};

// With the user's registry credentials (anonymous where there are none); `registry` says where
// each registry is reached and which transport its requests take.
std::shared_ptr<RegistryClient> NewRegistryClient(registry::remote::Options registry);

// The sum of the layers' compressed sizes; -1 when it does not fit.
int64_t CalculateImageSize(const ImageInfo& image);

// The tags that are Semantic Versioning 2.0.0 versions, highest precedence first.
std::vector<base::semver::Version> FilterSemverTags(const std::vector<std::string>& tags);
// A pinned tag as administrators write it: an optional "v", one or more numbers, then an
// optional pre-release and build part.
std::optional<base::semver::Version> ParseLenientVersion(std::string_view tag);
// "1.2" is "1.2.0": at least three numbers, then "-pre" and "+build".
std::string VersionText(const base::semver::Version& v);

// The image manifest's layers and the configuration's creation time, from registry answers.
base::Result<std::vector<int64_t>> DecodeLayerSizes(std::string_view manifest);
base::Result<base::timefield::Time> DecodeCreated(std::string_view config);

}  // namespace norvak::addonward::admin
