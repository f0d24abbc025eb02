/*
 * Parses version 2 image manifests and files their parser by media type. UnmarshalJSON decodes the
 * document, checks its type and keeps the original bytes, which Payload and MarshalJSON then
 * return unchanged.
 */
#include "registry/manifest/schema2/schema2.h"

#include "base/json.h"

namespace norvak::registry::manifest::schema2 {

std::vector<registry::Descriptor> Manifest::References() const {
  std::vector<registry::Descriptor> out{Config};
  out.insert(out.end(), Layers.begin(), Layers.end());
  return out;
}

base::Error DeserializedManifest::UnmarshalJSON(std::string_view bytes) {
  std::string canonical(bytes);
  schema2::Manifest m;
  if (auto err = base::json::Unmarshal(canonical, m)) return err;
  // An exact match is required, so a document without a mediaType is refused.
  if (m.MediaType != MediaTypeManifest) {
    return base::Errorf("mediaType in manifest should be '%s' not '%s'", MediaTypeManifest, m.MediaType);
  }
  // Both members are replaced only after the checks, so they describe the same document.
  canonical_ = std::move(canonical);
  Manifest = std::move(m);
  return {};
}

base::Result<std::string> DeserializedManifest::MarshalJSON() const {
  if (canonical_.empty()) return base::Error::New("JSON representation not initialized in DeserializedManifest");
  return canonical_;
}

base::Result<ManifestPayload> DeserializedManifest::Payload() const {
  // After a successful parse this equals MediaTypeManifest, since UnmarshalJSON accepts no other
  // value.
  return ManifestPayload{Manifest.MediaType, canonical_};
}

base::Result<UnmarshalResult> Unmarshal(std::string_view bytes) {
  auto m = std::make_shared<DeserializedManifest>();
  if (auto err = m->UnmarshalJSON(bytes)) return err;
  return Parsed(std::move(m), MediaTypeManifest, bytes);
}

const bool Registered = RegisterOrDie(MediaTypeManifest, Unmarshal, "Unable to register manifest");

}  // namespace norvak::registry::manifest::schema2
