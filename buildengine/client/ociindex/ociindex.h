// The index of a local OCI image layout: "index.json", which lists the stored manifests, kept
// apart from other writers by a lock file beside it. An export adds its manifest under the
// names or tags asked for; a cache import looks one up by tag.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/ocispec/descriptor.h"

namespace norvak::buildengine::client::ociindex {

using Descriptor = engineclient::api::types::ocispec::Descriptor;

// The image index of the OCI image specification.
struct Index {
  int SchemaVersion = 0;
  std::string MediaType;
  std::string ArtifactType;
  std::vector<Descriptor> Manifests;
  std::optional<Descriptor> Subject;
  std::map<std::string, std::string> Annotations;
};
BOOST_DESCRIBE_STRUCT(Index, (), (SchemaVersion, MediaType, ArtifactType, Manifests, Subject, Annotations))
NORVAK_TAGS(Index, {"SchemaVersion", R"(json:"schemaVersion")"}, {"MediaType", R"(json:"mediaType,omitempty")"},
            {"ArtifactType", R"(json:"artifactType,omitempty")"}, {"Manifests", R"(json:"manifests")"},
            {"Subject", R"(json:"subject,omitempty")"}, {"Annotations", R"(json:"annotations,omitempty")"})

inline constexpr const char* kImageNameAnnotation = "io.containerd.image.name";
inline constexpr const char* kRefNameAnnotation = "org.opencontainers.image.ref.name";
inline constexpr const char* kIndexMediaType = "application/vnd.oci.image.index.v1+json";

// A tag, or an image name.
struct NameOrTag {
  bool isTag = false;
  std::string value;
};
inline NameOrTag Tag(std::string t) { return {true, std::move(t)}; }
inline NameOrTag Name(std::string n) { return {false, std::move(n)}; }

class StoreIndex {
 public:
  const std::string& indexPath() const { return indexPath_; }
  const std::string& lockPath() const { return lockPath_; }
  const std::string& layoutPath() const { return layoutPath_; }

  // The index, under a shared lock; a busy lock fails at once.
  base::Result<Index> Read() const;
  // The first entry stored under the image name, else the first under the reference name;
  // nothing when neither is there.
  base::Result<std::optional<Descriptor>> Get(const std::string& tag) const;
  // Adds desc under each name or tag (once without a name when none is given), replacing what
  // was stored under the same one, under the exclusive lock. The index is replaced whole.
  base::Error Put(const Descriptor& desc, const std::vector<NameOrTag>& names = {}) const;

 private:
  friend StoreIndex NewStoreIndex(const std::string& storePath);
  std::string indexPath_, lockPath_, layoutPath_;
};

StoreIndex NewStoreIndex(const std::string& storePath);

// Adds desc to idx under name (or under none), dropping the entries it replaces.
base::Error insertDesc(Index* idx, const Descriptor& desc, const std::optional<NameOrTag>& name);
// What follows the repository in an image name: a tag, "@" and a digest, or both; the whole
// name when it is no reference.
std::string ociReferenceName(const std::string& name);

namespace detail {
// For tests: runs between opening the lock file and locking it, where another process may
// release and remove it.
extern std::function<void()> afterLockFileOpen;
}  // namespace detail

}  // namespace norvak::buildengine::client::ociindex
