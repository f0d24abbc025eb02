// The index of a local OCI image layout as the build engine client writes it after an export,
// and a blob the engine writes into such a layout through the session's content store.

#include <filesystem>
#include <fstream>

#include <openssl/sha.h>

#include "base/strings.h"
#include "buildengine/client/ociindex/ociindex.h"
#include "buildengine/session/content/store.h"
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
            oi::NewStoreIndex(Store()).Put(manifest("sha256:1111"), {oi::Tag("v1"), oi::Tag("v2")}).IgnoreError();
          },
      .begin =
          [] {
            return std::function<void()>(
                [] { oi::NewStoreIndex(Store()).Put(manifest("sha256:2222"), {oi::Tag("v1")}).IgnoreError(); });
          },
      .read = readState,
      .files = [] { return std::vector<std::string>{Store() + "/index.json"}; },
      .state = IndexState,
      .acceptable = [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

std::string sha256(const std::string& b) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), sum);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

// Each blob of the layout and whether its bytes are those its name says.
State BlobsState() {
  State s;
  const std::string dir = Store() + "/blobs/sha256";
  if (!std::filesystem::exists(dir)) return s;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string name = "sha256:" + e.path().filename().string();
    s.push_back(name + (sha256(bytes) == name ? " whole" : " torn"));
  }
  std::sort(s.begin(), s.end());
  return s;
}

// A committed blob appears whole under its digest or not at all; what a kill leaves of the
// ingest is the engine's to resume or drop.
StateWrite Commit() {
  static const std::string blob(1 << 20, 'l');
  return {
      .name = "oci layout blob: commit",
      .prepare = [] { std::filesystem::create_directories(Store()); },
      .begin =
          [] {
            return std::function<void()>([] {
              auto cs = buildengine::session::content::NewLocalStore(Store());
              if (!cs.ok()) return;
              auto w = (*cs)->Writer(base::Context::Background(), {"layer", {}});
              if (!w.ok()) return;
              (void)(*w)->Write(blob);
              (void)(*w)->Commit(base::Context::Background(), static_cast<int64_t>(blob.size()), sha256(blob), {});
            });
          },
      .read =
          [] {
            std::string out;
            for (const auto& line : BlobsState()) out += line + "\n";
            return base::Result<std::string>(out);
          },
      .files = [] { return std::vector<std::string>{Store() + "/blobs/sha256/" + sha256(blob).substr(7)}; },
      .state = BlobsState,
      .acceptable = [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

}  // namespace

std::vector<StateWrite> BuildEngineWrites() { return {Put(), Commit()}; }

}  // namespace norvak::crashsafety
