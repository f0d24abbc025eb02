// The records of a model artefact: its media types, the config blob's content, the manifest
// that ties the config and the weights layer together, and the model interface through which
// the rest of the model service sees a model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::lodestow::types {

inline constexpr const char* MediaTypeGGUF = "application/vnd.norvak.ai.gguf.v3";
inline constexpr const char* MediaTypeModelConfig = "application/vnd.norvak.ai.model.config.v0.1+json";
inline constexpr const char* MediaTypeOCIManifest = "application/vnd.oci.image.manifest.v1+json";

using Format = std::string;
inline constexpr const char* FormatGGUF = "gguf";

struct Config {
  types::Format Format;
  std::string Quantization;
  std::string Parameters;
  std::string Architecture;
  std::string Size;
};
BOOST_DESCRIBE_STRUCT(Config, (), (Format, Quantization, Parameters, Architecture, Size))
NORVAK_TAGS(Config, {"Format", R"(json:"format,omitempty")"}, {"Quantization", R"(json:"quantization,omitempty")"},
            {"Parameters", R"(json:"parameters,omitempty")"}, {"Architecture", R"(json:"architecture,omitempty")"},
            {"Size", R"(json:"size,omitempty")"})

struct Descriptor {
  std::optional<base::Time> Created;
};
BOOST_DESCRIBE_STRUCT(Descriptor, (), (Created))
NORVAK_TAGS(Descriptor, {"Created", R"(json:"created,omitempty")"})

struct RootFS {
  std::string Type = "rootfs";
  std::vector<std::string> DiffIDs;
};
BOOST_DESCRIBE_STRUCT(RootFS, (), (Type, DiffIDs))
NORVAK_TAGS(RootFS, {"Type", R"(json:"type")"}, {"DiffIDs", R"(json:"diff_ids")"})

struct ConfigFile {
  types::Config Config;
  types::Descriptor Descriptor;
  types::RootFS RootFS;
};
BOOST_DESCRIBE_STRUCT(ConfigFile, (), (Config, Descriptor, RootFS))
NORVAK_TAGS(ConfigFile, {"Config", R"(json:"config")"}, {"Descriptor", R"(json:"descriptor")"},
            {"RootFS", R"(json:"rootfs")"})

// A content descriptor of a manifest: only the three fields a model's manifest uses.
struct BlobDescriptor {
  std::string MediaType;
  int64_t Size = 0;
  std::string Digest;
};
BOOST_DESCRIBE_STRUCT(BlobDescriptor, (), (MediaType, Size, Digest))
NORVAK_TAGS(BlobDescriptor, {"MediaType", R"(json:"mediaType")"}, {"Size", R"(json:"size")"},
            {"Digest", R"(json:"digest")"})

// An OCI image manifest as a model uses it.
struct Manifest {
  int64_t SchemaVersion = 2;
  std::string MediaType = MediaTypeOCIManifest;
  BlobDescriptor Config;
  std::vector<BlobDescriptor> Layers;
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (SchemaVersion, MediaType, Config, Layers))
NORVAK_TAGS(Manifest, {"SchemaVersion", R"(json:"schemaVersion")"}, {"MediaType", R"(json:"mediaType,omitempty")"},
            {"Config", R"(json:"config")"}, {"Layers", R"(json:"layers")"})

// Compact JSON of the records above, and their decoders. A decoded manifest must name a
// config and digests in the one form the store accepts.
base::Result<std::string> MarshalConfigFile(const ConfigFile& c);
base::Result<ConfigFile> ParseConfigFile(std::string_view raw);
base::Result<std::string> MarshalManifest(const Manifest& m);
base::Result<Manifest> ParseManifest(std::string_view raw);

// "sha256:" and 64 lower-case hex digits; anything else is refused.
base::Error ValidateDigest(std::string_view digest);
// The 64 hex digits of a valid digest.
inline std::string DigestHex(std::string_view digest) { return std::string(digest.substr(7)); }

// What the model service uses of a model, stored or packed from a file.
class Model {
 public:
  virtual ~Model() = default;
  virtual base::Result<types::Config> Config() const = 0;
  virtual base::Result<types::Descriptor> Descriptor() const = 0;
  virtual base::Result<std::string> GGUFPath() const = 0;
  virtual base::Result<std::string> ID() const = 0;
  virtual std::vector<std::string> Tags() const = 0;
};

}  // namespace norvak::lodestow::types
