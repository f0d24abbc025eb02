// The local model store: content-addressed blobs and manifests under one root, and the index
// of the models with their tags. Any number of stores on one root, in one process or many,
// see the same models: every change of the index and the manifests is one read-change-write
// under the root's lock, and every file is written whole through a temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "lodestow/partial/partial.h"
#include "lodestow/store/index.h"
#include "lodestow/types/types.h"

namespace norvak::lodestow::store {

// A progress record of a layer copy: complete is the running count of bytes (total 0).
struct Progress {
  int64_t Total = 0;
  int64_t Complete = 0;
  base::Error Error;
};
using ProgressChannel = base::Channel<Progress>;

// A stored model as read back: its manifest, and its blobs read in place.
class Model : public partial::Image, public types::Model {
 public:
  Model(std::string raw_manifest, std::string blobs_dir, std::vector<std::string> tags)
      : raw_(std::move(raw_manifest)), blobs_(std::move(blobs_dir)), tags_(std::move(tags)) {}

  base::Result<std::string> RawManifest() const override { return raw_; }
  base::Result<types::Manifest> Manifest() const override;
  base::Result<std::string> Digest() const override;
  base::Result<int64_t> Size() const override { return static_cast<int64_t>(raw_.size()); }
  base::Result<std::string> MediaType() const override;
  base::Result<std::vector<partial::LayerPtr>> Layers() const override;
  base::Result<partial::LayerPtr> LayerByDigest(const std::string& digest) const;
  base::Result<partial::LayerPtr> LayerByDiffID(const std::string& digest) const { return LayerByDigest(digest); }
  base::Result<std::string> RawConfigFile() const override;
  base::Result<std::string> ConfigName() const override;
  base::Result<types::ConfigFile> ConfigFile() const { return partial::ErrInvalidForModel; }

  base::Result<types::Config> Config() const override { return partial::Config(*this); }
  base::Result<types::Descriptor> Descriptor() const override { return partial::Descriptor(*this); }
  base::Result<std::string> GGUFPath() const override { return partial::GGUFPath(*this); }
  base::Result<std::string> ID() const override { return partial::ID(*this); }
  std::vector<std::string> Tags() const override { return tags_; }

 private:
  std::string raw_;
  std::string blobs_;
  std::vector<std::string> tags_;
};

class LocalStore {
 public:
  static base::Result<std::shared_ptr<LocalStore>> New(const std::string& root);

  const std::string& RootPath() const { return root_; }
  std::string Version() const;
  base::Result<std::vector<IndexEntry>> List() const;
  base::Result<std::shared_ptr<Model>> Read(const std::string& reference) const;
  // Stores the image's blobs, each hashed while copied and given its final name only when its
  // bytes have the digest it is stored under, then its manifest and its index entry.
  base::Error Write(const partial::Image& image, const std::vector<std::string>& tags,
                    ProgressChannel* progress = nullptr);
  base::Error Delete(const std::string& reference);
  base::Error AddTags(const std::string& reference, const std::vector<std::string>& tags);
  base::Error RemoveTags(const std::vector<std::string>& tags);

  std::string BlobsDir() const { return root_ + "/blobs/sha256"; }
  std::string ManifestsDir() const { return root_ + "/manifests/sha256"; }
  std::string IndexPath() const { return root_ + "/models.json"; }
  std::string LayoutPath() const { return root_ + "/layout.json"; }
  // Held around every read-change-write of the index and the manifests.
  std::string LockPath() const { return root_ + "/models.json.lock"; }

 private:
  explicit LocalStore(std::string root) : root_(std::move(root)) {}
  base::Error initialize() const;
  base::Result<Index> readIndex() const;
  base::Error writeIndex(const Index& index) const;

  std::string root_;
};

}  // namespace norvak::lodestow::store
