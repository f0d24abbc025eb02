// The sync engine's scan cache and ancestor archive.

#include <algorithm>
#include <filesystem>

#include "common/pkg/paths/paths.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/synchronization/core/cache.h"
#include "sync/pkg/synchronization/core/entry.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;

// The sync engine's scan cache: one whole-file protocol-buffer message, replaced atomically.
std::string ScanCachePath() { return paths::Home("syncwright", "caches", "session_beta"); }

sync::core::Cache ScanCache(int files) {
  sync::core::Cache cache;
  for (int i = 0; i < files; i++) {
    auto& e = (*cache.mutable_entries())["dir/file" + std::to_string(i)];
    e.set_mode(0100644);
    e.mutable_modificationtime()->set_seconds(1700000000 + i);
    e.set_size(static_cast<uint64_t>(i) * 100);
    e.set_digest(std::string(20, static_cast<char>('a' + i % 26)));
  }
  return cache;
}

StateWrite SyncScanCache() {
  return {
      .name = "sync engine scan cache",
      .prepare =
          [] {
            fs::create_directories(fs::path(ScanCachePath()).parent_path());
            (void)sync::encoding::MarshalAndSaveProtobuf(ScanCachePath(), ScanCache(3));
          },
      .begin = [] { return [] { (void)sync::encoding::MarshalAndSaveProtobuf(ScanCachePath(), ScanCache(400)); }; },
      // The endpoint loads it at start and uses it only when it is valid.
      .read =
          []() -> base::Result<std::string> {
            sync::core::Cache cache;
            if (auto err = sync::encoding::LoadAndUnmarshalProtobuf(ScanCachePath(), cache)) return err;
            if (auto err = sync::core::EnsureValid(&cache)) return err;
            return std::to_string(cache.entries_size()) + " entries";
          },
      .files = [] { return std::vector<std::string>{ScanCachePath()}; },
      // Map entries are written in no fixed order, so the file is compared by its entries.
      .state =
          [] {
            auto bytes = ReadBytes(ScanCachePath());
            sync::core::Cache cache;
            if (!bytes) return State{"<absent>"};
            if (!cache.ParseFromString(*bytes)) return State{"<undecodable> " + *bytes};
            std::vector<std::string> entries;
            for (const auto& [path, e] : cache.entries())
              entries.push_back(path + " " + std::to_string(e.size()) + " " + e.digest());
            std::sort(entries.begin(), entries.end());
            std::string joined;
            for (const auto& e : entries) joined += e + "\n";
            return State{joined};
          },
  };
}

// The sync session's ancestor archive: one whole-file message, replaced atomically.
std::string ArchivePath() { return paths::Home("syncwright", "archives", "session"); }

sync::core::Archive AncestorArchive(int files) {
  sync::core::Contents children;
  for (int i = 0; i < files; i++)
    children["file" + std::to_string(i)] = sync::core::NewFile(std::string(20, static_cast<char>('a' + i % 26)), i % 2);
  return sync::core::Archive{sync::core::NewDirectory({{"dir", sync::core::NewDirectory(std::move(children))}})};
}

StateWrite SyncArchive() {
  return {
      .name = "sync engine ancestor archive",
      .prepare =
          [] {
            fs::create_directories(fs::path(ArchivePath()).parent_path());
            (void)sync::core::SaveArchive(ArchivePath(), AncestorArchive(3));
          },
      .begin = [] { return [] { (void)sync::core::SaveArchive(ArchivePath(), AncestorArchive(400)); }; },
      // The session loads it at start and refuses one that is not whole and valid.
      .read =
          []() -> base::Result<std::string> {
            auto archive = sync::core::LoadArchive(ArchivePath());
            if (!archive.ok()) return archive.error();
            if (auto err = sync::core::EnsureValid(&*archive, true)) return err;
            return std::to_string(sync::core::Count(archive->content.get())) + " entries";
          },
      .files = [] { return std::vector<std::string>{ArchivePath()}; },
  };
}

}  // namespace

std::vector<StateWrite> SyncWrites() { return {SyncScanCache(), SyncArchive()}; }

}  // namespace norvak::crashsafety
