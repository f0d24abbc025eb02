// The OCI image manifest.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "registry/manifest/versioned.h"
#include "registry/registry.h"

namespace norvak::registry::manifest::ocischema {

// Used as the parser's key, as the only non-empty mediaType accepted and as the type of the
// payload.
inline constexpr std::string_view MediaTypeImageManifest = "application/vnd.oci.image.manifest.v1+json";

struct Manifest : manifest::Versioned {
  registry::Descriptor Config;
  std::vector<registry::Descriptor> Layers;
  // Left out of the JSON when empty.
  std::map<std::string, std::string> Annotations;
  std::vector<registry::Descriptor> References() const;
  // Gives the config descriptor, which is also the first element of References().
  registry::Descriptor Target() const { return Config; }
};
BOOST_DESCRIBE_STRUCT(Manifest, (manifest::Versioned), (Config, Layers, Annotations))
NORVAK_TAGS(Manifest, {"Config", R"(json:"config")"}, {"Layers", R"(json:"layers")"},
            {"Annotations", R"(json:"annotations,omitempty")"})

class DeserializedManifest : public registry::Manifest {
 public:
  // Qualified because the member's name hides the type's inside this class.
  ocischema::Manifest Manifest;
  // On error, neither Manifest nor canonical_ changes.
  base::Error UnmarshalJSON(std::string_view bytes);
  base::Result<std::string> MarshalJSON() const;
  std::vector<registry::Descriptor> References() const override { return Manifest.References(); }
  // Always under the OCI image manifest media type, whatever the document says.
  base::Result<ManifestPayload> Payload() const override;

 private:
  // Empty until a parse succeeds, which MarshalJSON reports as an error. Edits made to Manifest
  // later do not reach these bytes.
  std::string canonical_;
};

// The parser filed under MediaTypeImageManifest: refuses an index.
base::Result<UnmarshalResult> Unmarshal(std::string_view bytes);
extern const bool Registered;

}  // namespace norvak::registry::manifest::ocischema
