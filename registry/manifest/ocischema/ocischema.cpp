/*
 * Parses OCI image manifests and files the parser under their media type. Unmarshal first probes
 * for a list of manifests to turn away an index, then UnmarshalJSON decodes the document, checks
 * its media type and keeps the input bytes. Those bytes are what Payload and MarshalJSON return,
 * so nothing is encoded again.
 */
#include "registry/manifest/ocischema/ocischema.h"

#include <optional>

#include "base/json.h"

namespace norvak::registry::manifest::ocischema {
namespace {

// Only whether the document holds a list of manifests.
struct unknownDocument {
  // Raw, since only its presence matters and not what the entries look like.
  std::optional<base::json::RawMessage> Manifests;
};
BOOST_DESCRIBE_STRUCT(unknownDocument, (), (Manifests))
NORVAK_TAGS(unknownDocument, {"Manifests", R"(json:"manifests,omitempty")"})

bool present(const std::optional<base::json::RawMessage>& v) { return v && !v->bytes.empty() && v->bytes != "null"; }

}  // namespace

std::vector<registry::Descriptor> Manifest::References() const {
  // The config comes first, then the layers in document order.
  std::vector<registry::Descriptor> out{Config};
  out.insert(out.end(), Layers.begin(), Layers.end());
  return out;
}

base::Error DeserializedManifest::UnmarshalJSON(std::string_view bytes) {
  std::string canonical(bytes);
  ocischema::Manifest m;
  if (auto err = base::json::Unmarshal(canonical, m)) return err;
  // An absent mediaType is accepted; one that is present has to match exactly.
  if (!m.MediaType.empty() && m.MediaType != MediaTypeImageManifest) {
    return base::Errorf("if present, mediaType in manifest should be '%s' not '%s'", MediaTypeImageManifest,
                        m.MediaType);
  }
  // Assigned after both checks, so a refused document leaves the previous members and bytes in
  // place.
  canonical_ = std::move(canonical);
  Manifest = std::move(m);
  return {};
}

base::Result<std::string> DeserializedManifest::MarshalJSON() const {
  if (canonical_.empty()) return base::Error::New("JSON representation not initialized in DeserializedManifest");
  return canonical_;
}

base::Result<ManifestPayload> DeserializedManifest::Payload() const {
  return ManifestPayload{std::string(MediaTypeImageManifest), canonical_};
}

base::Result<UnmarshalResult> Unmarshal(std::string_view bytes) {
  unknownDocument probe;
  if (auto err = base::json::Unmarshal(bytes, probe)) return err;
  // Needed because mediaType is optional: an index without one would pass the later check. A null
  // "manifests" counts as absent.
  if (present(probe.Manifests)) return base::Error::New("ocimanifest: expected manifest but found index");
  auto m = std::make_shared<DeserializedManifest>();
  if (auto err = m->UnmarshalJSON(bytes)) return err;
  return Parsed(std::move(m), MediaTypeImageManifest, bytes);
}

// Initialised with the process's statics, which is when the parser gets filed.
const bool Registered = RegisterOrDie(MediaTypeImageManifest, Unmarshal, "Unable to register manifest");

}  // namespace norvak::registry::manifest::ocischema
