// Version texts of node images, kubeadm and the container tools: semantic versions (three
// numbers, pre-release and build parts) and generic ones (two or more numbers, the rest ignored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::kubeclusters::pkg::internal::version {

class Version {
 public:
  uint64_t Major() const { return components_.at(0); }
  uint64_t Minor() const { return components_.at(1); }
  uint64_t Patch() const { return components_.size() > 2 ? components_[2] : 0; }
  const std::string& PreRelease() const { return preRelease_; }
  const std::string& BuildMetadata() const { return buildMetadata_; }
  const std::vector<uint64_t>& Components() const { return components_; }

  Version WithMajor(uint64_t v) const;
  Version WithMinor(uint64_t v) const;
  Version WithPatch(uint64_t v) const;
  Version WithPreRelease(std::string v) const;
  Version WithBuildMetadata(std::string v) const;

  std::string String() const;
  // -1, 0 or 1 against the text parsed in this version's dialect.
  base::Result<int> Compare(const std::string& other) const;
  bool AtLeast(const Version& other) const { return compareInternal(other) != -1; }
  bool LessThan(const Version& other) const { return compareInternal(other) == -1; }

 private:
  friend base::Result<Version> parse(const std::string& str, bool semver);
  Version withComponents() const;
  int compareInternal(const Version& other) const;

  std::vector<uint64_t> components_;
  bool semver_ = false;
  std::string preRelease_;
  std::string buildMetadata_;
};

base::Result<Version> ParseSemantic(const std::string& str);
base::Result<Version> ParseGeneric(const std::string& str);
// For built-in constants only: a text that does not parse stops the program.
Version MustParseSemantic(const std::string& str);

}  // namespace norvak::kubeclusters::pkg::internal::version
