// The local model store: its index, its manifests and its blobs.

#include <filesystem>

#include "base/format.h"
#include "common/pkg/paths/paths.h"
#include "lodestow/gguf/gguf_testing.h"
#include "lodestow/gguf/model.h"
#include "lodestow/store/store.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;
namespace store = lodestow::store;

std::string Root() { return paths::Home(".norvak", "models"); }
// A second store where the model to be written waits, packed once, so that every run of the
// write stores the same bytes.
std::string Staging() { return paths::Home(".norvak", "staging"); }

std::shared_ptr<store::LocalStore> Open(const std::string& root) { return store::LocalStore::New(root).value(); }

void Stage(const std::string& tag, uint64_t data_bytes) {
  const std::string file = paths::Home(tag + ".gguf");
  fs::create_directories(fs::path(file).parent_path());
  lodestow::gguf::testing::Write(file, {.dataBytes = data_bytes});
  auto m = lodestow::gguf::NewModel(file).value();
  Open(Staging())->Write(*m, {tag}).IgnoreError();
}

void Store(const std::string& tag) { Open(Root())->Write(*Open(Staging())->Read(tag).value(), {tag}).IgnoreError(); }

std::string Hex(const std::string& digest) { return lodestow::types::DigestHex(digest); }

// What the next start reads of the two models: each readable with its weights, or absent.
base::Result<std::string> ReadModels() {
  auto s = Open(Root());
  if (auto entries = s->List(); !entries.ok()) return entries.error();
  std::string out;
  for (const std::string tag : {"ns/a", "ns/b"}) {
    auto m = s->Read(tag);
    if (!m.ok()) {
      out += tag + " absent\n";
      continue;
    }
    auto path = m.value()->GGUFPath();
    if (!path.ok()) return path.error();
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec) return base::Errorf("model %s lists weights %s that are gone", tag, *path);
    out += tag + " " + m.value()->ID().value() + " " + std::to_string(size) + "\n";
  }
  return out;
}

// The files a write of model b touches.
std::vector<std::string> Files() {
  auto b = Open(Staging())->Read("ns/b").value();
  const std::string layer = b->Manifest().value().Layers[0].Digest;
  return {Open(Root())->IndexPath(), Open(Root())->ManifestsDir() + "/" + Hex(b->ID().value()),
          Open(Root())->BlobsDir() + "/" + Hex(layer)};
}

// A pull of a second model: a kill leaves the index with or without it, and the blob under
// its final name whole or absent, never a final name over unverified bytes.
StateWrite ModelAdded() {
  return {
      .name = "models.json, manifest and blob of a pull",
      .prepare =
          [] {
            Stage("ns/a", 64);
            Stage("ns/b", 4096);
            Store("ns/a");
          },
      .begin = [] { return [] { Store("ns/b"); }; },
      .read = ReadModels,
      .files = Files,
  };
}

// The last tag of a model deleted: its entry goes first, then its files.
StateWrite ModelDeleted() {
  return {
      .name = "models.json and manifest of a deletion",
      .prepare =
          [] {
            Stage("ns/a", 64);
            Stage("ns/b", 64);
            Store("ns/a");
            Store("ns/b");
          },
      .begin = [] { return [] { Open(Root())->Delete("ns/b").IgnoreError(); }; },
      .read = ReadModels,
      .files = Files,
  };
}

}  // namespace

std::vector<StateWrite> ModelWrites() { return {ModelAdded(), ModelDeleted()}; }

}  // namespace norvak::crashsafety
