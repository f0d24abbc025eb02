// The little of an image registry that the shims need: an image's layers for one platform,
// pulled anonymously over the registry's HTTP API. Every manifest and blob is checked
// against the digest that names it before anything reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/reference/reference.h"

namespace norvak::osmason::init::wasm {

struct Platform {
  std::string OS;
  std::string Architecture;
};

// A layer as its manifest describes it.
struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
};

// The parts of a manifest or an index that a pull reads.
struct Manifest {
  std::string MediaType;
  // An image manifest's layers, in order.
  std::vector<Descriptor> Layers;
  // An index's manifests, each with its platform.
  struct Entry {
    Descriptor Target;
    Platform For;
  };
  std::vector<Entry> Manifests;
  bool IsIndex() const { return !Manifests.empty() || MediaType.find("index") != std::string::npos ||
                                MediaType.find("manifest.list") != std::string::npos; }
};

// Reads a manifest or an index sent with the given content type (the document's own
// "mediaType" wins when it has one).
base::Result<Manifest> ParseManifest(const std::string& content_type, std::string_view body);

// "sha256:" and the hex digest of data.
std::string SHA256Digest(std::string_view data);

class Layer {
 public:
  virtual ~Layer() = default;
  // The layer's tar stream, decompressed. Its bytes were checked against the digest first.
  virtual base::Result<httpclient::Body> Uncompressed() = 0;
};

class Image {
 public:
  virtual ~Image() = default;
  virtual base::Result<std::vector<std::shared_ptr<Layer>>> Layers() = 0;
};

// Fetches an image's description for a platform; the real one reads a registry.
using FetchFunc = std::function<base::Result<std::shared_ptr<Image>>(
    const base::Context& ctx, const engineclient::reference::Reference& ref, const Platform& platform)>;

struct RemoteOptions {
  // Null: a client of its own.
  std::shared_ptr<httpclient::Client> client;
  // Where blobs wait for their digest check before they are read (unnamed files).
  std::string scratch_dir = "/tmp";
  // Larger manifests are refused.
  size_t max_manifest = 4 << 20;
};

// The registry's image. Registries on loopback are spoken to in plain HTTP, others in HTTPS.
FetchFunc Remote(RemoteOptions opts = {});

struct ShippedOptions {
  // An image layout folder (blobs/sha256/<hex>) that came with the machine's own image.
  std::string layout;
  std::string scratch_dir = "/tmp";
  size_t max_manifest = 4 << 20;
};

// The image of the layout folder when the reference's digest names a manifest it holds (every
// manifest and blob checked against its digest as the registry's are); any other reference
// goes to fallback. An offline machine so installs what its image ships.
FetchFunc Shipped(ShippedOptions opts, FetchFunc fallback);

}  // namespace norvak::osmason::init::wasm
