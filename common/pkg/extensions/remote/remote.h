// What the extension code asks an image's registry: whether a reference exists, a repository's
// most recent semantic-version tag, and an image's labels for linux/amd64.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "registry/remote/remote.h"

namespace norvak::extensions::remote {

using Labels = std::map<std::string, std::string>;

class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  // The tag as the registry lists it; empty when there is none or the registry cannot tell.
  virtual std::string GetMostRecentSemverTag(const base::Context& ctx, const std::string& repository) = 0;
  // No error: the reference (for linux/amd64) exists.
  virtual base::Error ImageExists(const base::Context& ctx, const std::string& reference) = 0;
};

// The look-ups with the user's registry credentials (anonymous for registries it has none for);
// `registry` says where each registry is reached.
std::shared_ptr<RemoteClient> NewClient(registry::remote::Options registry);

// The labels of image:tag's configuration for linux/amd64, read anonymously.
base::Result<Labels> FetchLabels(const base::Context& ctx, const registry::remote::Options& registry,
                                 const std::string& image, const std::string& tag);

// The highest of the tags that are full semantic versions (no "v"), by version precedence.
std::string MostRecentSemverTag(const std::vector<std::string>& tags);

// The manifest that content resolved to stands for on linux/amd64: the last matching entry of
// an index, or the manifest itself.
base::Result<std::string> PlatformDigest(const registry::remote::Content& content, const std::string& os,
                                         const std::string& arch);

}  // namespace norvak::extensions::remote
