// The command line's own files: the manifest store.

#include <filesystem>

#include "cli/manifest/store/store.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;

std::string ManifestsDir() { return paths::Home(".norvak", "manifests"); }

const engineclient::reference::Reference& List() {
  static const auto ref = *engineclient::reference::ParseNormalizedNamed("localhost:5000/app:v1");
  return ref;
}
const engineclient::reference::Reference& Item() {
  static const auto ref =
      *engineclient::reference::ParseNormalizedNamed("localhost:5000/app@sha256:" + std::string(64, '1'));
  return ref;
}

// A stored image manifest whose config names `config`.
cli::manifest::types::ImageManifest Stored(char config) {
  const std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":2,"digest":"sha256:)" +
                           std::string(64, config) + R"("},"layers":[]})";
  auto m = std::make_shared<registry::manifest::ocischema::DeserializedManifest>();
  (void)m->UnmarshalJSON(body);
  cli::manifest::types::OCIDescriptor d;
  d.MediaType = "application/vnd.oci.image.manifest.v1+json";
  d.Digest = registry::FromBytes(body);
  d.Size = static_cast<int64_t>(body.size());
  return cli::manifest::types::NewOCIImageManifest(Item(), d, m);
}

std::string StoredFile() {
  return (fs::path(ManifestsDir()) / cli::manifest::store::MakeFilesafeName(List().String()) /
          cli::manifest::store::MakeFilesafeName(Item().String()))
      .string();
}

// An image manifest saved again over its earlier form: a kill leaves the one or the other.
StateWrite ManifestStoreFile() {
  return {
      .name = "manifest store file",
      .prepare = [] { (void)cli::manifest::store::NewStore(ManifestsDir())->Save(List(), Item(), Stored('a')); },
      .begin = [] { return [] { (void)cli::manifest::store::NewStore(ManifestsDir())->Save(List(), Item(), Stored('b')); }; },
      .read =
          []() -> base::Result<std::string> {
            auto m = cli::manifest::store::NewStore(ManifestsDir())->Get(List(), Item());
            if (!m.ok()) return m.error();
            return m->Blobs().front() + "\n";
          },
      .files = [] { return std::vector<std::string>{StoredFile()}; },
  };
}

}  // namespace

std::vector<StateWrite> CLIWrites() { return {ManifestStoreFile()}; }

}  // namespace norvak::crashsafety
