/*
 * Parses manifest lists and OCI image indexes into one shared type and files a parser for each
 * media type. Both parsers go through UnmarshalJSON, which keeps the input bytes beside the
 * decoded members, and then check the media type by their own rule. Payload and MarshalJSON hand
 * back the kept bytes instead of encoding again, so the content stays byte for byte what was
 * parsed.
 */
#include "registry/manifest/manifestlist/manifestlist.h"

#include <optional>

#include "base/json.h"

namespace norvak::registry::manifest::manifestlist {
namespace {

// Only whether the document holds what an image manifest holds.
struct unknownDocument {
  // Kept raw, so the probe need not know the shape of either value; present() treats a JSON null
  // like a missing member.
  std::optional<base::json::RawMessage> Config;
  std::optional<base::json::RawMessage> Layers;
};
BOOST_DESCRIBE_STRUCT(unknownDocument, (), (Config, Layers))
NORVAK_TAGS(unknownDocument, {"Config", R"(json:"config,omitempty")"}, {"Layers", R"(json:"layers,omitempty")"})

bool present(const std::optional<base::json::RawMessage>& v) { return v && !v->bytes.empty() && v->bytes != "null"; }


}  // namespace

std::vector<registry::Descriptor> ManifestList::References() const {
  std::vector<registry::Descriptor> out;
  // The cast copies just the Descriptor base of each entry, in document order.
  for (const auto& m : Manifests) out.push_back(static_cast<const registry::Descriptor&>(m));
  return out;
}

base::Error DeserializedManifestList::UnmarshalJSON(std::string_view bytes) {
  std::string canonical(bytes);
  // Decoding goes into a local, so a parse error leaves the object's earlier members and bytes
  // untouched.
  manifestlist::ManifestList m;
  if (auto err = base::json::Unmarshal(canonical, m)) return err;
  canonical_ = std::move(canonical);
  ManifestList = std::move(m);
  return {};
}

base::Result<std::string> DeserializedManifestList::MarshalJSON() const {
  // Empty bytes mean UnmarshalJSON has not succeeded on this object.
  if (canonical_.empty()) return base::Error::New("JSON representation not initialized in DeserializedManifestList");
  return canonical_;
}

base::Result<ManifestPayload> DeserializedManifestList::Payload() const {
  std::string media_type = ManifestList.MediaType.empty() ? std::string(MediaTypeImageIndex) : ManifestList.MediaType;
  return ManifestPayload{std::move(media_type), canonical_};
}

base::Result<UnmarshalResult> UnmarshalList(std::string_view bytes) {
  auto m = std::make_shared<DeserializedManifestList>();
  if (auto err = m->UnmarshalJSON(bytes)) return err;
  // An absent mediaType is refused here, unlike in UnmarshalIndex.
  if (m->ManifestList.MediaType != MediaTypeManifestList) {
    return base::Errorf("mediaType in manifest list should be '%s' not '%s'", MediaTypeManifestList,
                        m->ManifestList.MediaType);
  }
  return Parsed(std::move(m), MediaTypeManifestList, bytes);
}

base::Result<UnmarshalResult> UnmarshalIndex(std::string_view bytes) {
  unknownDocument probe;
  if (auto err = base::json::Unmarshal(bytes, probe)) return err;
  // Checked first because an index may omit its mediaType, so an image manifest could otherwise be
  // taken for an index. {"config":{}} is refused, {"config":null} is not.
  if (present(probe.Config) || present(probe.Layers)) {
    return base::Error::New("index: expected index but found manifest");
  }
  auto m = std::make_shared<DeserializedManifestList>();
  if (auto err = m->UnmarshalJSON(bytes)) return err;
  if (!m->ManifestList.MediaType.empty() && m->ManifestList.MediaType != MediaTypeImageIndex) {
    return base::Errorf("if present, mediaType in image index should be '%s' not '%s'", MediaTypeImageIndex,
                        m->ManifestList.MediaType);
  }
  return Parsed(std::move(m), MediaTypeImageIndex, bytes);
}

// Evaluated during static initialisation; the list parser is filed first, and the index parser
// only if that gave true.
const bool Registered = RegisterOrDie(MediaTypeManifestList, UnmarshalList, "Unable to register manifest") &&
                        RegisterOrDie(MediaTypeImageIndex, UnmarshalIndex, "Unable to register OCI Image Index");

}  // namespace norvak::registry::manifest::manifestlist
