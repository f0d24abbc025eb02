// The tables of allowed images: which repositories may mount the engine socket and by which
// content digests, and the layer stacks of allowed images present in the engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::sealcell::mount_approver {

struct imageDigestInfo {
  bool anyTag = false;
  std::vector<std::string> digests;
};

class imageDigestTable {
 public:
  bool insert(const std::string& name, bool anyTag, const std::string& digest);
  bool remove(const std::string& name);
  std::optional<imageDigestInfo> find(const std::string& name) const;
  std::optional<std::vector<std::string>> getDigest(const std::string& name) const;
  // The first of digests listed under name.
  std::optional<std::string> findDigestFor(const std::string& name, const std::vector<std::string>& digests) const;
  // The first of digests listed under any name.
  std::optional<std::string> findDigest(const std::vector<std::string>& digests) const;
  std::vector<std::string> listImages() const;
  std::vector<std::string> listImagesAndDigests() const;
  bool isEmpty() const { return table_.empty(); }
  void clear() { table_.clear(); }

 private:
  std::map<std::string, imageDigestInfo> table_;
};

class imageLayerTable {
 public:
  void insert(const std::string& key, std::vector<std::string> layers) { table_[key] = std::move(layers); }
  bool remove(const std::string& key) { return table_.erase(key) > 0; }
  std::optional<std::vector<std::string>> getImageLayer(const std::string& key) const;
  std::vector<std::string> listImages() const;
  void clear() { table_.clear(); }

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

// True for "<algorithm>:<hex digits>".
bool IsDigest(std::string_view s);

// The normalised repository name and the digest (empty when none) of an entry of the
// configured list or of an image reference; "team/app:*" names every tag of team/app.
base::Result<std::pair<std::string, std::string>> parseImageRef(std::string_view text);

// True for the wildcard-tag form "repository:*".
bool IsWildcardTag(std::string_view text);

}  // namespace norvak::sealcell::mount_approver
