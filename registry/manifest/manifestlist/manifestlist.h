// The multi-platform manifest list and the OCI image index.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/manifest/versioned.h"
#include "registry/registry.h"

namespace norvak::registry::manifest::manifestlist {

// Serves both as the key UnmarshalList is filed under and as the exact mediaType it demands.
inline constexpr std::string_view MediaTypeManifestList = "application/vnd.norvak.distribution.manifest.list.v2+json";
// The key for UnmarshalIndex, and the type Payload reports for a document without a mediaType.
inline constexpr std::string_view MediaTypeImageIndex = "application/vnd.oci.image.index.v1+json";

// The defaulted comparison covers all members, and the two feature lists compare in order, so the
// same features listed differently make unequal platforms.
struct PlatformSpec {
  std::string Architecture;
  std::string OS;
  // Stored under the dotted key "os.version" and left out when empty, whereas architecture and os
  // are written even when empty.
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
  std::vector<std::string> Features;
  friend bool operator==(const PlatformSpec&, const PlatformSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(PlatformSpec, (), (Architecture, OS, OSVersion, OSFeatures, Variant, Features))
NORVAK_TAGS(PlatformSpec, {"Architecture", R"(json:"architecture")"}, {"OS", R"(json:"os")"},
            {"OSVersion", R"(json:"os.version,omitempty")"}, {"OSFeatures", R"(json:"os.features,omitempty")"},
            {"Variant", R"(json:"variant,omitempty")"}, {"Features", R"(json:"features,omitempty")"})

// One entry: the descriptor's members, with the entry's own platform under "platform".
struct ManifestDescriptor : registry::Descriptor {
  PlatformSpec Platform;
};
// Naming Descriptor as the base here is what brings its members into the entry's JSON.
BOOST_DESCRIBE_STRUCT(ManifestDescriptor, (registry::Descriptor), (Platform))
NORVAK_TAGS(ManifestDescriptor, {"Platform", R"(json:"platform")"})

struct ManifestList : manifest::Versioned {
  std::vector<ManifestDescriptor> Manifests;
  // Each entry's descriptor, platforms dropped.
  std::vector<registry::Descriptor> References() const;
};
BOOST_DESCRIBE_STRUCT(ManifestList, (manifest::Versioned), (Manifests))
NORVAK_TAGS(ManifestList, {"Manifests", R"(json:"manifests")"})

class DeserializedManifestList : public registry::Manifest {
 public:
  // The type is qualified because the member has the same name and hides it inside the class.
  manifestlist::ManifestList ManifestList;
  // Sets the members and the kept bytes together. It does not check the media type; UnmarshalList
  // and UnmarshalIndex do that afterwards.
  base::Error UnmarshalJSON(std::string_view bytes);
  base::Result<std::string> MarshalJSON() const;
  std::vector<registry::Descriptor> References() const override { return ManifestList.References(); }
  // The document's media type, or the OCI index's when it names none.
  base::Result<ManifestPayload> Payload() const override;

 private:
  // The input exactly as parsed. Changing ManifestList directly does not change these bytes, so
  // Payload would still give the old document.
  std::string canonical_;
};

// Requires the manifest list media type to be stated in the document.
base::Result<UnmarshalResult> UnmarshalList(std::string_view bytes);
// Accepts a missing mediaType, but refuses a document holding a non-null config or layers.
base::Result<UnmarshalResult> UnmarshalIndex(std::string_view bytes);
extern const bool Registered;

}  // namespace norvak::registry::manifest::manifestlist
