// Image manifests kept on disk grouped by manifest list: one folder per list, one file per
// image manifest.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/manifest/types/types.h"

namespace norvak::cli::manifest::store {

using Reference = engineclient::reference::Reference;

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<types::ImageManifest> Get(const Reference& list, const Reference& manifest) = 0;
  virtual base::Result<std::vector<types::ImageManifest>> GetList(const Reference& list) = 0;
  virtual base::Error Remove(const Reference& list) = 0;
  virtual base::Error Save(const Reference& list, const Reference& manifest, const types::ImageManifest& m) = 0;
};

std::unique_ptr<Store> NewStore(std::string root);

// "No such manifest: <object>", in the not-found class.
base::Error NewNotFoundError(const std::string& object);
bool IsNotFound(const base::Error& err);
// A reference's text with ":" as "-" and "/" as "_".
std::string MakeFilesafeName(const std::string& ref);

}  // namespace norvak::cli::manifest::store
