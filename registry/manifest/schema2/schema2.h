// The image manifest of the registry API, version 2.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/manifest/versioned.h"
#include "registry/registry.h"

namespace norvak::registry::manifest::schema2 {

inline constexpr std::string_view MediaTypeManifest = "application/vnd.norvak.distribution.manifest.v2+json";

struct Manifest : manifest::Versioned {
  registry::Descriptor Config;
  std::vector<registry::Descriptor> Layers;
  std::vector<registry::Descriptor> References() const;
  registry::Descriptor Target() const { return Config; }
};
BOOST_DESCRIBE_STRUCT(Manifest, (manifest::Versioned), (Config, Layers))
NORVAK_TAGS(Manifest, {"Config", R"(json:"config")"}, {"Layers", R"(json:"layers")"})

// A manifest with the exact bytes it was parsed from, which are its payload and its JSON.
class DeserializedManifest : public registry::Manifest {
 public:
  schema2::Manifest Manifest;
  base::Error UnmarshalJSON(std::string_view bytes);
  base::Result<std::string> MarshalJSON() const;
  std::vector<registry::Descriptor> References() const override { return Manifest.References(); }
  base::Result<ManifestPayload> Payload() const override;

 private:
  std::string canonical_;
};

// The parser filed under MediaTypeManifest.
base::Result<UnmarshalResult> Unmarshal(std::string_view bytes);
// True once the parser is filed (it is, while the process starts).
extern const bool Registered;

}  // namespace norvak::registry::manifest::schema2
