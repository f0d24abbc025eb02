// The VM's data root: the ISO cache and the data disk's statistics file.

#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"
#include "common/pkg/paths/paths.h"
#include "osmason/pkg/common/isocache/isocache.h"
#include "osmason/pkg/kindling/disk/disk.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;

// The host's ISO, and its digest as sha256sum prints it (made once: the entry reads it at
// every kill).
const std::string& IsoData() {
  static const std::string data = [] {
    std::string d;
    for (int i = 0; i < 20000; i++) d += std::to_string(i) + " sectors\n";
    return d;
  }();
  return data;
}

const std::string& IsoDigest() {
  static const std::string digest = [] {
    const std::string path = fs::temp_directory_path() / ("iso-digest-" + std::to_string(getpid()));
    WriteBytes(path, IsoData());
    base::Command c("sha256sum", {path});
    auto [out, err] = c.Output();
    fs::remove(path);
    return err ? std::string() : out.substr(0, 64);
  }();
  return digest;
}

// A host ISO copied into the cache. The copy may be cut anywhere, but its ".hash" mark appears
// only with a whole copy, and the next start answers a verified copy.
StateWrite IsoCacheCopy() {
  auto iso = [] { return paths::Home("host", "norvak.iso"); };
  auto root = [] { return paths::Home("data", "isocache"); };
  auto copy = [root] { return root() + "/entries/norvak.iso/" + IsoDigest(); };
  return {
      .name = "ISO cache copy",
      .prepare =
          [iso] {
            fs::create_directories(fs::path(iso()).parent_path());
            WriteBytes(iso(), IsoData());
          },
      .begin =
          [iso, root] {
            return [iso, root, digest = IsoDigest()] { (void)osmason::common::isocache::Cache(root()).Copy(iso(), digest); };
          },
      .read = [iso, root]() -> base::Result<std::string> {
        auto path = osmason::common::isocache::Cache(root()).Copy(iso(), IsoDigest());
        if (!path.ok()) return path.error();
        if (ReadBytes(*path) != IsoData()) return base::Error::New("the cache answered a copy of other bytes");
        return std::string("verified copy\n");
      },
      .state =
          [iso, copy] {
            auto mark = ReadBytes(copy() + ".hash");
            auto bytes = ReadBytes(copy());
            return State{mark ? *mark : "<absent>", !bytes ? "<absent>" : *bytes == IsoData() ? "whole" : "cut"};
          },
      .acceptable =
          [](const State& before, const State& seen, const State& after) {
            // Unmarked, the copy may be anything; marked, it is the whole file.
            return seen == after || (seen[0] == before[0] && seen[0] == "<absent>");
          },
  };
}

// The data disk's usage, written at the end of each run where corehost reads it after the run.
StateWrite DiskStats() {
  auto file = [] { return paths::Home("mnt", "norvak-desktop-disk", "stats.json"); };
  auto write = [file](uint64_t used) {
    fs::create_directories(fs::path(file()).parent_path());
    (void)osmason::kindling::disk::writeStats(file(), {.total_bytes = uint64_t{1} << 40, .used_bytes = used, .timestamp = 1766180000});
  };
  return {
      .name = "data disk stats.json",
      .prepare = [write] { write(4096); },
      .begin = [write] { return [write] { write(uint64_t{5} << 30); }; },
      .read = [file]() -> base::Result<std::string> {
        auto data = ReadBytes(file());
        if (!data) return base::Error::New("no stats.json");
        auto stats = corehost::engines::wslengine::wslprovisioner::decodeStats(*data);
        if (!stats.ok()) return stats.error();
        return std::to_string(stats->Total) + " " + std::to_string(stats->Used) + " " + std::to_string(stats->Timestamp);
      },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

}  // namespace

std::vector<StateWrite> DataWrites() { return {IsoCacheCopy(), DiskStats()}; }

}  // namespace norvak::crashsafety
