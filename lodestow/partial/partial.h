// The image abstraction the model store and the registry client share, a local file as a
// layer, and the operations every model derives from its raw manifest, config and layers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "lodestow/types/types.h"
#include "registry/registry.h"

namespace norvak::lodestow::partial {

using ReadCloser = registry::ReadSeekCloser;

// One layer of an image. Model layers are stored uncompressed, so digest and diff ID agree.
class ImageLayer {
 public:
  virtual ~ImageLayer() = default;
  virtual base::Result<std::string> Digest() const = 0;
  virtual base::Result<std::string> DiffID() const = 0;
  virtual base::Result<int64_t> Size() const = 0;
  virtual base::Result<std::string> MediaType() const = 0;
  // A fresh stream of the content; the caller closes it.
  virtual base::Result<std::unique_ptr<ReadCloser>> Uncompressed() const = 0;
};
using LayerPtr = std::shared_ptr<const ImageLayer>;

class WithRawConfigFile {
 public:
  virtual ~WithRawConfigFile() = default;
  virtual base::Result<std::string> RawConfigFile() const = 0;
};

class WithRawManifest {
 public:
  virtual ~WithRawManifest() = default;
  virtual base::Result<std::string> RawManifest() const = 0;
};

class WithLayers : public virtual WithRawConfigFile {
 public:
  virtual base::Result<std::vector<LayerPtr>> Layers() const = 0;
};

// An image as the store writes it and the registry client fetches or pushes it.
class Image : public virtual WithLayers, public virtual WithRawManifest {
 public:
  virtual base::Result<std::string> ConfigName() const = 0;
  virtual base::Result<int64_t> Size() const = 0;
  virtual base::Result<std::string> Digest() const = 0;
  virtual base::Result<types::Manifest> Manifest() const = 0;
  virtual base::Result<std::string> MediaType() const = 0;
};

// A file on disk as a layer: its content unchanged.
class Layer : public ImageLayer {
 public:
  Layer(std::string path, types::BlobDescriptor d) : path_(std::move(path)), desc_(std::move(d)) {}
  const std::string& Path() const { return path_; }
  const types::BlobDescriptor& Descriptor() const { return desc_; }
  base::Result<std::string> Digest() const override { return desc_.Digest; }
  base::Result<std::string> DiffID() const override { return desc_.Digest; }
  base::Result<int64_t> Size() const override { return desc_.Size; }
  base::Result<std::string> MediaType() const override { return desc_.MediaType; }
  base::Result<std::unique_ptr<ReadCloser>> Uncompressed() const override;
  base::Result<std::unique_ptr<ReadCloser>> Compressed() const { return Uncompressed(); }

 private:
  std::string path_;
  types::BlobDescriptor desc_;
};

// Reads the file once, streaming it through the digest.
base::Result<std::shared_ptr<Layer>> NewLayer(const std::string& path, const std::string& media_type);
// The file opened for reading as a stream (an open failure unwrapped).
base::Result<std::unique_ptr<ReadCloser>> OpenFile(const std::string& path);

base::Result<types::ConfigFile> ConfigFile(const WithRawConfigFile& m);
base::Result<types::Config> Config(const WithRawConfigFile& m);
base::Result<types::Descriptor> Descriptor(const WithRawConfigFile& m);
base::Result<std::string> ID(const WithRawManifest& m);
base::Result<std::string> GGUFPath(const WithLayers& m);
base::Result<types::Manifest> ManifestForLayers(const WithLayers& m);

extern const base::Error ErrInvalidForModel;

}  // namespace norvak::lodestow::partial
