// Module images turned into plain files: one platform of an image pinned by digest is pulled
// from the module registry without any container engine, written as an image-layout archive,
// and its layers unpacked in order into a folder. Every manifest and blob is checked against
// its digest before it is kept, and the unpacked bytes are bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::modules::utils {

inline constexpr std::string_view kMediaTypeOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeOCILayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view kMediaTypeManifestList = "application/vnd.norvak.distribution.manifest.list.v2+json";
inline constexpr std::string_view kMediaTypeManifest = "application/vnd.norvak.distribution.manifest.v2+json";
inline constexpr std::string_view kMediaTypeLayerGzip = "application/vnd.norvak.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view kMediaTypeSignedManifest = "application/vnd.norvak.distribution.manifest.v1+prettyjws";

class ManifestNotFoundError : public base::ErrorImpl {
 public:
  ManifestNotFoundError(std::string os, std::string platform) : os(std::move(os)), platform(std::move(platform)) {}
  std::string Message() const override;
  std::string os;
  std::string platform;
};

struct Credentials {
  std::string user;
  std::string password;
  bool anonymous() const { return user.empty(); }
};

// The credentials for a registry or token realm host: NORVAK_HUB_USER and NORVAK_HUB_PASSWORD
// when both are set, else the "auths" entry of <home>/.norvak/config.json kept under exactly
// that host, else anonymous access.
base::Result<Credentials> RegistryCredentials(const std::string& host);

struct PullOptions {
  // The module registry's address ("https://host[:port]"); image references name its host.
  std::string registryURL;
  // Null: the process's default transport.
  std::shared_ptr<httpclient::RoundTripper> transport;
  int attempts = 10;
  base::Duration retryDelay = std::chrono::seconds(1);
  // The most bytes one unpacking writes, layers together.
  int64_t maxUnpackedBytes = int64_t(1) << 30;
};

// Pulls one platform of `reference` (<registry host>/<repository>@<digest>) into an
// image-layout archive at `archive` (mode 0600).
base::Error PullPlatform(const base::Context& ctx, const PullOptions& options, const std::string& reference,
                         const std::string& archive, const std::string& os, const std::string& arch);

// Unpacks the layers of the platform's manifest from such an archive into `destination`.
base::Error Extract(const std::string& archive, const std::string& arch, const std::string& os,
                    const std::string& destination, int64_t maxUnpackedBytes = int64_t(1) << 30);

// Unpacks the gzip layer `digest` read from `blob` into `destination`, each decompressed byte
// taken from `*budget`; past it the unpacking fails.
base::Error UnpackLayer(httpclient::ReadCloser& blob, const std::string& destination, int64_t* budget,
                        const std::string& digest);

class ImageExtractor {
 public:
  virtual ~ImageExtractor() = default;
  virtual base::Error ExtractFromImage(const base::Context& ctx, const std::string& reference, const std::string& os,
                                       const std::string& arch, const std::string& destination) = 0;
};

class ContainerdImageExtractor : public ImageExtractor {
 public:
  explicit ContainerdImageExtractor(PullOptions options) : options(std::move(options)) {}
  base::Error ExtractFromImage(const base::Context& ctx, const std::string& reference, const std::string& os,
                               const std::string& arch, const std::string& destination) override;

 private:
  PullOptions options;
};

// Runs attempt up to `count` times, `delay` apart; the context's end stops the wait.
base::Error Retry(const base::Context& ctx, int count, base::Duration delay, const std::function<base::Error()>& attempt);

// The descriptors of an image index or manifest list, and the layers of a manifest, as read
// from a registry's or an archive's bytes.
struct Descriptor {
  std::string mediaType;
  std::string digest;
  int64_t size = 0;
  std::string os;
  std::string architecture;
  bool hasPlatform = false;
};
base::Result<std::vector<Descriptor>> ParseIndex(std::string_view bytes);
struct ParsedManifest {
  Descriptor config;
  std::vector<Descriptor> layers;
};
base::Result<ParsedManifest> ParseManifest(std::string_view bytes);

}  // namespace norvak::corehost::modules::utils
