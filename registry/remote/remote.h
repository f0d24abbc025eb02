// Reads of an image straight from its registry, without an engine: what a tag names (a
// manifest or an index), blobs such as the image configuration, the repository's tags; each
// behind the registry's own challenges (a token service's anonymous tokens unless credentials
// are given). The decoders read only the members these reads need.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/reference/reference.h"
#include "registry/client/auth/auth.h"
#include "registry/manifest/manifestlist/manifestlist.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/manifest/schema2/schema2.h"
#include "registry/registry.h"

namespace norvak::registry::remote {

inline constexpr std::string_view kMediaTypeOCIIndex = manifest::manifestlist::MediaTypeImageIndex;
inline constexpr std::string_view kMediaTypeOCIManifest = manifest::ocischema::MediaTypeImageManifest;
inline constexpr std::string_view kMediaTypeManifestList = manifest::manifestlist::MediaTypeManifestList;
inline constexpr std::string_view kMediaTypeManifest = manifest::schema2::MediaTypeManifest;

struct Options {
  // The registry's base URL for a domain; DefaultEndpoint when empty.
  std::function<std::string(const std::string& domain)> endpoint;
  // Null: anonymous.
  client::auth::Store credentials;
  // Null: the process's default transport.
  std::shared_ptr<httpclient::RoundTripper> transport;
  // The token service's requests, which may have to take another road than the registry's
  // own (a desktop proxy); null: `transport`.
  std::shared_ptr<httpclient::RoundTripper> tokenTransport;
  std::string userAgent;
};

// The default domain's official endpoint; loopback registries over plain HTTP, others over HTTPS.
std::string DefaultEndpoint(const std::string& domain);

// The user's credentials for a registry from the command-line configuration, or anonymous
// access when it holds none.
client::auth::Store Keychain(const std::string& domain);

// The repository of a normalised reference, its challenges answered for pulls.
base::Result<std::shared_ptr<Repository>> Open(const base::Context& ctx, const Options& o,
                                               const engineclient::reference::Reference& ref);

struct Content {
  std::string MediaType;
  std::string Digest;
  std::string Bytes;
};

// The manifest or index under a tag or a digest, as the registry sent it.
base::Result<Content> GetManifest(const base::Context& ctx, Repository& repo, const std::string& tagOrDigest);
// Every tag, every page.
base::Result<std::vector<std::string>> ListTags(const base::Context& ctx, Repository& repo);
// A blob as its descriptor declares it: no more than its size, checked against its digest.
base::Result<std::string> GetBlob(const base::Context& ctx, Repository& repo, const Descriptor& blob);

struct IndexEntry {
  std::string MediaType;
  std::string Digest;
  // Absent when the entry names no platform.
  std::optional<std::pair<std::string, std::string>> Platform;  // os, architecture
};
// The "manifests" of an index (or a manifest list).
base::Result<std::vector<IndexEntry>> DecodeIndex(std::string_view bytes);
// A manifest's "config": its digest and declared size (a configuration larger than a few
// megabytes is refused here, before it is asked for).
base::Result<Descriptor> DecodeManifestConfig(std::string_view bytes);
// The "config"."Labels" of an image configuration; empty when it has none.
base::Result<std::map<std::string, std::string>> DecodeConfigLabels(std::string_view bytes);

bool IsIndex(std::string_view mediaType);
bool IsManifest(std::string_view mediaType);

}  // namespace norvak::registry::remote
