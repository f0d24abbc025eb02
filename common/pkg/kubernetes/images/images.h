// The single-node cluster's images: made present in an engine under the names the cluster's
// tools expect, from a mirror repository, with the mirror's tags removed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::kubernetes::images {

// The engine's image operations that a pull uses.
class ImageClient {
 public:
  virtual ~ImageClient() = default;
  // False when the engine has no such image.
  virtual base::Result<bool> ImageExists(const base::Context& ctx, const std::string& ref) = 0;
  // The engine's progress stream of the pull (the default platform, one tag).
  virtual base::Result<httpclient::Body> ImagePull(const base::Context& ctx, const std::string& ref,
                                                   const std::string& registryAuth) = 0;
  virtual base::Error ImageTag(const base::Context& ctx, const std::string& source, const std::string& target) = 0;
  // Forced, keeping untagged parents.
  virtual base::Error ImageRemove(const base::Context& ctx, const std::string& ref) = 0;
};

// The expected reference and the mirror reference of each image, for the repository R.
std::vector<std::pair<std::string, std::string>> ImageTable(const std::string& repository);
std::string BinariesImage(const std::string& repository);

// credential: the registry-authentication record's JSON, sent URL-safe base64 encoded; none: no
// authentication.
base::Error PullKubernetes(const base::Context& ctx, ImageClient& client, const std::optional<std::string>& credential,
                           const std::string& repository);

// Reads an engine's pull progress stream: one JSON message after another. The first message
// with an error ends it with that error's text.
class PullProgress {
 public:
  base::Error Feed(std::string_view chunk);
  base::Error Finish();
  size_t Messages() const { return messages; }

 private:
  base::Error message(std::string_view text);
  std::string pending;
  size_t messages = 0;
};

}  // namespace norvak::kubernetes::images
