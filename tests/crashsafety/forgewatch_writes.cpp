// forgewatch's state: the index of imported builds, a blob of the store, the last-access stamp.

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/time.h"
#include "common/pkg/paths/paths.h"
#include "forgewatch/buildstore/store.h"
#include "forgewatch/server/server.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace bs = forgewatch::buildstore;
namespace fs = std::filesystem;

std::string Root() { return paths::Home(".norvak", "kilnview", "buildstore"); }

// Callers use the pointer unchecked, because a store that does not open aborts the process. Each
// call opens the same folder afresh, so an index read after an import comes from disk.
std::shared_ptr<bs::Store> Open() {
  bs::Opt opt;
  opt.StoragePath = Root();
  opt.gcStartDelay = std::chrono::hours(1);
  auto s = bs::Store::New(base::Context::Background(), opt);
  if (!s.ok()) std::abort();
  return *s;
}

// An exported archive holding one record, packed by tar.
std::string Archive(const std::string& ref) {
  // The folder and the tar file are named after the reference, so "first" and "second" do not
  // overwrite each other.
  const std::string dir = paths::Home("archive-" + ref);
  fs::create_directories(dir + "/blobs/sha256");
  // Stores the data under its digest without the 7 characters of "sha256:", and returns the full
  // digest for the document that refers to it.
  auto blob = [&](const std::string& data) {
    const std::string d = bs::DigestOf(data);
    std::ofstream(dir + "/blobs/sha256/" + d.substr(7), std::ios::binary) << data;
    return d;
  };
  // The order follows the references: the manifest quotes the config's digest and index.json
  // quotes the manifest's, so each blob must be written before the text that names it.
  const std::string cfg = blob(R"({"Ref":")" + ref + R"("})");
  const std::string m = blob(R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.craftmill.historyrecord.v0",)"
                             R"("digest":")" + cfg + R"(","size":1}})");
  std::ofstream(dir + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream(dir + "/index.json") << R"({"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                                        R"("digest":")" + m + R"(","size":1}]})";
  const std::string out = dir + ".tar";
  // Packing "." from inside the folder keeps the entry names relative to the archive's root. The
  // output lies beside the folder, not in it, so tar does not meet its own archive.
  base::Command tar("tar", {"-C", dir, "-cf", out, "."});
  if (tar.Run()) std::abort();
  return out;
}

void Import(const std::string& path) {
  auto s = Open();
  std::ifstream in(path, std::ios::binary);
  auto refs = s->Import(base::Context::Background(), [&in](char* buf, size_t n) -> base::Result<size_t> {
    // A short last read sets the stream's fail bit, but gcount still holds the bytes delivered.
    // For a 10-byte file and n = 8 the callback returns 8, then 2, then 0, which marks the end.
    in.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount());
  });
  if (!refs.ok()) std::abort();
}

// Text that does not parse counts as not after, so a torn stamp is refused just as the 2020 one
// is. The comparison is strict: the first instant of 2026 itself is refused too.
bool IsTimeAfter2026(std::string_view line) {
  auto t = base::ParseRFC3339(line);
  return t.ok() && *t > *base::ParseRFC3339("2026-01-01T00:00:00Z");
}

// A second import rewrites the index: a kill leaves the old index or the new one.
StateWrite ImportedIndex() {
  return {
      .name = "imported builds index",
      .prepare = [] { Import(Archive("first")); },
      .begin =
          [] {
            // The second archive is packed before the write is returned, so neither its files nor
            // the tar process belong to the write, only the import does.
            const std::string second = Archive("second");
            return [second] { Import(second); };
          },
      .read = []() -> base::Result<std::string> {
        std::string out;
        std::vector<std::string> refs;
        for (const auto& b : Open()->List()) refs.push_back(b->Record.ref());
        // Sorting makes the text independent of the order in which the store lists its builds.
        std::sort(refs.begin(), refs.end());
        for (const auto& r : refs) out += r + "\n";
        return out;
      },
      .files = [] { return std::vector<std::string>{Root() + "/db.json"}; },
  };
}

// A blob stored by an import: absent or whole, never torn, and no half-written file under its name.
StateWrite StoredBlob() {
  // Static storage lets the lambdas below use the data without capturing it, and keeps it alive
  // after this function returns.
  static const std::string data(200000, 'b');
  return {
      .name = "imported build blob",
      .prepare = [] { fs::create_directories(Root() + "/content"); },
      .begin =
          [] {
            return [] {
              bs::ContentStore cs(Root() + "/content");
              size_t off = 0;
              // Hands out the data in pieces no longer than n. With n = 32768 that is six full
              // pieces, then 3392 bytes, then 0 for the end. The offset is local to the write, so
              // each run starts from the first byte.
              auto got = cs.Write([&](char* buf, size_t n) -> base::Result<size_t> {
                const size_t k = std::min(n, data.size() - off);
                std::copy(data.data() + off, data.data() + off + k, buf);
                off += k;
                return k;
              }, "sha256", "", 1 << 20);
              if (!got.ok()) std::abort();
            };
          },
      .read = []() -> base::Result<std::string> {
        bs::ContentStore cs(Root() + "/content");
        auto got = cs.ReadAll(bs::DigestOf(data), 1 << 20);
        // Any read error counts as absent; "torn" is kept for bytes that the store returns but
        // that differ from the data.
        if (!got.ok()) return std::string("<absent>\n");
        return std::string(*got == data ? "whole" : "torn") + "\n";
      },
      .files = [] { return std::vector<std::string>{Root() + "/content/blobs/sha256/" + bs::DigestOf(data).substr(7)}; },
  };
}

// The listing's stamp: the old time or a new one, never a torn text.
StateWrite LastAccess() {
  auto write = [] {
    forgewatch::server::Options opts;
    opts.folder = paths::Home(".norvak", "kilnview");
    auto none = [] { return base::Error::New("not needed here"); };
    // The server is built only to write its stamp, so this factory just returns an error if it is
    // called.
    opts.factories.builderManager = [none]() -> base::Result<std::shared_ptr<forgewatch::api::BuilderManager>> { return none(); };
    forgewatch::server::Server s(opts, true, {});
    if (s.writeLastAccess()) std::abort();
  };
  return {
      .name = "build listing last access",
      .prepare = [] { WriteBytes(paths::Home(".norvak", "kilnview", ".lastaccess"), "2020-01-01T00:00:00Z"); },
      .begin = [write] { return write; },
      .read = []() -> base::Result<std::string> {
        return ReadBytes(paths::Home(".norvak", "kilnview", ".lastaccess")).value_or("<absent>") + "\n";
      },
      .files = [] { return std::vector<std::string>{paths::Home(".norvak", "kilnview", ".lastaccess")}; },
      .acceptable =
          [](const State& before, const State& seen, const State&) {
            // The state after a full write is ignored, since each run stamps its own time. An item
            // passes if it is unchanged or if its stamp is later than the start of 2026, which
            // requires the machine's clock to be past that date. States are matched by position,
            // and at() throws if more items are seen than there were before.
            for (size_t i = 0; i < seen.size(); ++i) {
              const std::string& item = seen[i];
              const auto nl = item.find('\n');
              // An item with a newline is judged by the text after the first one; without a
              // newline the whole item must be the time.
              if (item != before.at(i) && !IsTimeAfter2026(nl == std::string::npos ? item : item.substr(nl + 1))) {
                return false;
              }
            }
            return true;
          },
  };
}

}  // namespace

std::vector<StateWrite> ForgewatchWrites() { return {ImportedIndex(), StoredBlob(), LastAccess()}; }

}  // namespace norvak::crashsafety
