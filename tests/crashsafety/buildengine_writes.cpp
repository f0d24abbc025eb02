// The index of a local OCI image layout as the build engine client writes it after an export.

#include <filesystem>

#include "buildengine/client/ociindex/ociindex.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace oi = buildengine::client::ociindex;

std::string Store() { return paths::Home("oci-export"); }

oi::Descriptor manifest(const std::string& digest) {
  oi::Descriptor d;
  d.MediaType = "application/vnd.oci.image.manifest.v1+json";
  d.Digest = digest;
  d.Size = 512;
  return d;
}

// The index's entries, one line each, as the next export or cache import reads them.
State IndexState() {
  auto idx = oi::NewStoreIndex(Store()).Read();
  if (!idx.ok()) {
    if (!std::filesystem::exists(Store() + "/index.json")) return {"<absent>"};
    return {"<unreadable> " + idx.error().Message()};
  }
  State s;
  for (const auto& m : idx->Manifests) {
    auto ref = m.Annotations.find(oi::kRefNameAnnotation);
    s.push_back(m.Digest + " " + (ref == m.Annotations.end() ? "" : ref->second));
  }
  return s;
}

base::Result<std::string> readState() {
  std::string out;
  for (const auto& line : IndexState()) out += line + "\n";
  return out;
}

// A Put replaces the index whole: a kill leaves the old entries or the new ones, never a torn
// file, and never a lock that holds the next export off.
StateWrite Put() {
  return {
      .name = "oci layout index: put",
      .prepare =
          [] {
            std::filesystem::create_directories(Store());
            (void)oi::NewStoreIndex(Store()).Put(manifest("sha256:1111"), {oi::Tag("v1"), oi::Tag("v2")});
          },
      .begin =
          [] {
            return std::function<void()>(
                [] { (void)oi::NewStoreIndex(Store()).Put(manifest("sha256:2222"), {oi::Tag("v1")}); });
          },
      .read = readState,
      .files = [] { return std::vector<std::string>{Store() + "/index.json"}; },
      .state = IndexState,
      .acceptable = [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

}  // namespace

std::vector<StateWrite> BuildEngineWrites() { return {Put()}; }

}  // namespace norvak::crashsafety
