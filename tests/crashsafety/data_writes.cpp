// The VM's data root: the ISO cache, the data disk's statistics file, and the engine's network
// definitions and record of the containers its stop stopped.

#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"
#include "common/pkg/paths/paths.h"
#include "osmason/pkg/common/isocache/isocache.h"
#include "osmason/pkg/kindling/disk/disk.h"
#include "standins/norvakd/containers.h"
#include "standins/norvakd/daemon.h"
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

// The engine's record of the "unless-stopped" containers its last stop stopped, read at its start.
StateWrite StoppedContainers() {
  auto file = [] { return paths::Home("norvak-engine", "unless-stopped"); };
  auto write = [file](std::vector<std::string> ids) {
    fs::create_directories(fs::path(file()).parent_path());
    (void)standins::norvakd::WriteStoppedRecord(file(), ids);
  };
  return {
      .name = "engine's stopped unless-stopped containers",
      .prepare = [write] { write({std::string(64, 'a')}); },
      .begin = [write] { return [write] { write({std::string(64, 'b'), std::string(64, 'c')}); }; },
      .read = [file]() -> base::Result<std::string> {
        std::string out;
        for (const auto& id : standins::norvakd::ReadStoppedRecord(file())) out += id + "\n";
        return out;
      },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// A network definition of the engine's former backend moved to its present one at its start: the
// next start finds the network in one form or the other, never neither nor both.
StateWrite MigratedNetwork() {
  auto dir = [] { return paths::Home("norvak-engine", "networks"); };
  const std::string conflist = R"({"name":"kept","plugins":[{"type":"bridge","bridge":"cni-podman1","isGateway":true,)"
                               R"("ipam":{"type":"host-local","ranges":[[{"subnet":"10.89.0.0/24"}]]}}]})";
  auto files = [dir] {
    return std::vector<std::string>{dir() + "/kept.conflist", dir() + "/kept.json", dir() + "/kept.conflist.migrated"};
  };
  return {
      .name = "engine network definition migrated",
      .prepare = [dir, conflist] {
        fs::create_directories(dir());
        WriteBytes(dir() + "/kept.conflist", conflist);
      },
      .begin = [dir] { return [dir] { (void)standins::norvakd::MigrateCNINetworks(dir()); }; },
      .read = [dir]() -> base::Result<std::string> {
        auto left = standins::norvakd::MigrateCNINetworks(dir());
        if (!left.empty()) return base::Error::New(left.front());
        auto json = ReadBytes(dir() + "/kept.json");
        if (!json || json->find(R"("name": "kept")") == std::string::npos) return base::Error::New("no network kept");
        return std::string("kept\n");
      },
      .files = files,
      // The definition's time is its source's, which each run lays down anew: the new definition is
      // whole when it names the network, the others are there or not.
      .state =
          [files] {
            State st;
            for (const auto& f : files()) {
              auto bytes = ReadBytes(f);
              if (!bytes) st.push_back("<absent>");
              else if (!f.ends_with(".json")) st.push_back("present");
              else st.push_back(bytes->find(R"("name": "kept")") != std::string::npos && bytes->ends_with("}\n") ? "whole" : "cut");
            }
            return st;
          },
  };
}

}  // namespace

std::vector<StateWrite> DataWrites() { return {IsoCacheCopy(), DiskStats(), StoppedContainers(), MigratedNetwork()}; }

}  // namespace norvak::crashsafety
