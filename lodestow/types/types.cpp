#include "lodestow/types/types.h"

#include "base/format.h"
#include "base/json.h"

namespace norvak::lodestow::types {

base::Error ValidateDigest(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  if (digest.size() != prefix.size() + 64 || digest.substr(0, prefix.size()) != prefix) {
    return base::Errorf("invalid digest %q", digest);
  }
  for (char c : digest.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return base::Errorf("invalid digest %q", digest);
  }
  return {};
}

base::Result<std::string> MarshalConfigFile(const ConfigFile& c) { return base::json::Marshal(c); }

base::Result<ConfigFile> ParseConfigFile(std::string_view raw) {
  ConfigFile c;
  if (auto err = base::json::Unmarshal(raw, c)) return err;
  return c;
}

base::Result<std::string> MarshalManifest(const Manifest& m) { return base::json::Marshal(m); }

base::Result<Manifest> ParseManifest(std::string_view raw) {
  Manifest m;
  if (auto err = base::json::Unmarshal(raw, m)) return err;
  // The manifest's media type is optional and an empty one is written as none, which reads
  // back as the OCI manifest type: an empty one reads as that too, so that a manifest read,
  // written and read again is the same manifest.
  if (m.MediaType.empty()) m.MediaType = MediaTypeOCIManifest;
  if (auto err = ValidateDigest(m.Config.Digest)) return base::Errorf("manifest config: %w", err);
  for (const auto& l : m.Layers) {
    if (auto err = ValidateDigest(l.Digest)) return base::Errorf("manifest layer: %w", err);
    if (l.Size < 0) return base::Errorf("manifest layer %s: negative size", l.Digest);
  }
  return m;
}

}  // namespace norvak::lodestow::types
