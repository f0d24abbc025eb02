// A GGUF weights file packed as a model artefact: its one layer is the file, its config is
// derived from the file's header, and its manifest is computed whenever it is asked for.
#pragma once

#include <memory>
#include <string>

#include "lodestow/gguf/reader.h"
#include "lodestow/partial/partial.h"
#include "lodestow/types/types.h"

namespace norvak::lodestow::gguf {

class Model : public partial::Image, public types::Model {
 public:
  Model(types::ConfigFile cf, std::shared_ptr<partial::Layer> layer) : cf_(std::move(cf)), layer_(std::move(layer)) {}

  base::Result<std::vector<partial::LayerPtr>> Layers() const override { return std::vector<partial::LayerPtr>{layer_}; }
  base::Result<std::string> RawConfigFile() const override { return types::MarshalConfigFile(cf_); }
  base::Result<std::string> ConfigName() const override;
  base::Result<types::ConfigFile> ConfigFile() const { return partial::ErrInvalidForModel; }
  base::Result<types::Manifest> Manifest() const override { return partial::ManifestForLayers(*this); }
  base::Result<std::string> RawManifest() const override;
  base::Result<std::string> Digest() const override;
  base::Result<int64_t> Size() const override;
  base::Result<std::string> MediaType() const override;
  base::Result<partial::LayerPtr> LayerByDigest(const std::string& digest) const;
  base::Result<partial::LayerPtr> LayerByDiffID(const std::string& digest) const { return LayerByDigest(digest); }

  base::Result<types::Config> Config() const override { return partial::Config(*this); }
  base::Result<types::Descriptor> Descriptor() const override { return partial::Descriptor(*this); }
  base::Result<std::string> GGUFPath() const override { return partial::GGUFPath(*this); }
  base::Result<std::string> ID() const override { return partial::ID(*this); }
  std::vector<std::string> Tags() const override { return {}; }

 private:
  types::ConfigFile cf_;
  std::shared_ptr<partial::Layer> layer_;
};

// Packs the file; a file that is not readable GGUF still packs, with an empty config.
base::Result<std::shared_ptr<Model>> NewModel(const std::string& path);

// The config of a parsed file whose size on disk is file.FileSize.
types::Config ConfigFromFile(const File& file);
// "1.71 B", "360 M", "999"; "1.86 GiB", "1 GB", "999 B".
std::string ParameterCountText(uint64_t v);
std::string ByteSizeText(uint64_t v);
// The name of a GGUF file type number.
std::string FileTypeName(uint64_t n);

}  // namespace norvak::lodestow::gguf
