// The sync engine's scan cache and ancestor archive.

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/pkg/paths/paths.h"
#include "common/pkg/syncwright/conduit/conduit.h"
#include "sync/pkg/synchronization/endpoint/local/staging/staging.h"
#include "sync/pkg/synchronization/hashing/hashing.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/synchronization/core/cache.h"
#include "sync/pkg/synchronization/core/entry.h"
#include "sync/pkg/synchronization/manager.h"
#include "sync/pkg/daemon/daemon.h"
#include "sync/pkg/ipc/ipc.h"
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
            sync::encoding::MarshalAndSaveProtobuf(ScanCachePath(), ScanCache(3)).IgnoreError();
          },
      .begin = [] { return [] { sync::encoding::MarshalAndSaveProtobuf(ScanCachePath(), ScanCache(400)).IgnoreError(); }; },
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
            sync::core::SaveArchive(ArchivePath(), AncestorArchive(3)).IgnoreError();
          },
      .begin = [] { return [] { sync::core::SaveArchive(ArchivePath(), AncestorArchive(400)).IgnoreError(); }; },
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

// A file staged for a transition: written beside its final name and renamed once whole, so a
// staged file under its digest's name always holds that content.
std::string StagingRoot() { return paths::Home("syncwright", "staging", "session-beta"); }
const std::string kStagedContent(300000, 's');

std::unique_ptr<sync::endpoint::local::staging::Stager> NewStager() {
  return std::make_unique<sync::endpoint::local::staging::Stager>(
      StagingRoot(), false, 0, sync::hashing::FactoryOf(sync::hashing::AlgorithmSHA1));
}

std::string StagedDigest() {
  auto h = sync::hashing::NewSHA1();
  h->Write(reinterpret_cast<const uint8_t*>(kStagedContent.data()), kStagedContent.size());
  auto d = h->Sum();
  return std::string(d.begin(), d.end());
}

StateWrite SyncStaging() {
  return {
      .name = "sync endpoint staging folder",
      .prepare = [] { fs::create_directories(fs::path(StagingRoot()).parent_path()); },
      .begin =
          [] {
            return [] {
              auto stager = NewStager();
              if (stager->Initialize()) return;
              auto sink = stager->Sink("dir/file");
              if (!sink.ok()) return;
              (void)sync::stream::WriteAll(**sink, reinterpret_cast<const uint8_t*>(kStagedContent.data()),
                                           kStagedContent.size());
              (*sink)->Close().IgnoreError();
            };
          },
      // The transition asks the store for the file by path and digest.
      .read =
          []() -> base::Result<std::string> {
            auto stager = NewStager();
            if (auto err = stager->Initialize()) return err;
            auto contains = stager->Contains("dir/file", StagedDigest());
            if (!contains.ok()) return contains.error();
            if (!*contains) return std::string("not staged");
            auto path = stager->Provide("dir/file", StagedDigest());
            if (!path.ok()) return path.error();
            if (ReadBytes(*path) != kStagedContent) return base::Error::New("staged file does not hold its content");
            return std::string("staged");
          },
      // The committed files (in their prefix folders) by name and size; a temporary file left
      // in the root by a kill is not staged.
      .state =
          [] {
            std::vector<std::string> files;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(StagingRoot(), ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
              if (!it->is_regular_file() || it->path().parent_path() == fs::path(StagingRoot())) continue;
              files.push_back(it->path().filename().string() + " " + std::to_string(it->file_size()));
            }
            std::sort(files.begin(), files.end());
            std::string joined;
            for (const auto& f : files) joined += f + "\n";
            return State{joined};
          },
  };
}

const std::string kShareID = "fshr_" + std::string(40, 'f') + "000";
syncwright::conduit::Paths ConduitPaths() {
  syncwright::conduit::Paths p;
  p.dataDirectory = paths::Home("syncwright-vm", "data");
  p.storage = paths::Home("syncwright-vm", "file-shares");
  p.markMount = paths::Home("syncwright-vm", "mark");
  p.sharesMount = p.storage;
  p.mountProgram = "true";
  p.ownerID = getuid();
  p.groupID = getgid();
  return p;
}

StateWrite ShareStorage() {
  return {
      .name = "conduit share storage while provisioned",
      .prepare = [] { fs::create_directories(ConduitPaths().storage); },
      .begin =
          [] {
            auto c = syncwright::conduit::NewConduit(logger::Component("crashsafety"), ConduitPaths());
            auto owned = std::make_shared<std::unique_ptr<syncwright::conduit::Conduit>>(c.ok() ? std::move(*c) : nullptr);
            return [owned] {
              if (*owned) (*owned)->ProvisionFileShareStorage(kShareID).IgnoreError();
            };
          },
      .read =
          []() -> base::Result<std::string> {
            struct stat st {};
            std::string path = ConduitPaths().storage + "/" + kShareID;
            if (::stat(path.c_str(), &st) != 0) return std::string("absent");
            if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return base::Error::New("storage is not a private folder");
            return std::string("provisioned");
          },
      .files = [] { return std::vector<std::string>{}; },
      .state = [] { return State{fs::is_directory(ConduitPaths().storage + "/" + kShareID) ? "present" : "absent"}; },
  };
}

// The ownership migration of a share written by an older version: a walk cut short by a crash
// is finished by the next start's migration.
std::string MigratedShare() { return paths::Home("syncwright-vm", "file-shares", kShareID); }
constexpr uint32_t kShareOwner = 987;

std::string Owners() {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(MigratedShare()); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) out.push_back(it->path().filename().string() + " " + std::to_string(st.st_uid));
  }
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& o : out) joined += o + "\n";
  return joined;
}

StateWrite OwnershipMigration() {
  return {
      .name = "conduit share ownership migration",
      .prepare =
          [] {
            for (int d = 0; d < 4; ++d) {
              fs::create_directories(MigratedShare() + "/root/d" + std::to_string(d));
              for (int f = 0; f < 4; ++f)
                std::ofstream(MigratedShare() + "/root/d" + std::to_string(d) + "/f" + std::to_string(f)) << "x";
            }
          },
      .begin = [] { return [] { syncwright::conduit::MigrateOwnership(MigratedShare(), kShareOwner, kShareOwner).IgnoreError(); }; },
      // The next start migrates again; afterwards every entry belongs to the share's owner.
      .read =
          []() -> base::Result<std::string> {
            if (auto err = syncwright::conduit::MigrateOwnership(MigratedShare(), kShareOwner, kShareOwner)) return err;
            std::string owners = Owners();
            for (const auto& line : Lines(owners))
              if (!line.ends_with(" " + std::to_string(kShareOwner))) return base::Error::New("left unmigrated: " + line);
            return owners;
          },
      .files = [] { return std::vector<std::string>{}; },
      .state = [] { return State{Owners()}; },
      // Any mix of owners may be seen on disk; what counts is that the next start finishes it.
      .acceptable = [](const State&, const State&, const State&) { return true; },
  };
}

// A session's record: written whole when the session is created, paused or resumed; the
// manager loads every valid one at start and skips a record it cannot read.
void UseSessionData() { setenv("SYNCWRIGHT_DATA_DIRECTORY", paths::Home("syncwright").c_str(), 1); }

std::unique_ptr<sync::synchronization::Manager> SessionManager() {
  UseSessionData();
  auto m = sync::synchronization::Manager::NewManager({});
  return m.ok() ? std::move(*m) : nullptr;
}

sync::selection::Selection AllSessions() {
  sync::selection::Selection s;
  s.set_all(true);
  return s;
}

StateWrite SyncSession() {
  return {
      .name = "sync session files",
      .prepare =
          [] {
            fs::create_directories(paths::Home("alpha"));
            fs::create_directories(paths::Home("beta"));
            auto m = SessionManager();
            sync::url::URL alpha, beta;
            alpha.set_path(paths::Home("alpha"));
            beta.set_path(paths::Home("beta"));
            m->Create(base::Context::Background(), alpha, beta, {}, {}, {}, "kept", {{"team", "a"}}, true, "").IgnoreError();
          },
      .begin =
          [] {
            std::shared_ptr<sync::synchronization::Manager> m = SessionManager();
            return [m] { m->Resume(base::Context::Background(), AllSessions(), "").IgnoreError(); };
          },
      .read =
          []() -> base::Result<std::string> {
            auto m = SessionManager();
            if (!m) return base::Error::New("no manager");
            auto l = m->List(base::Context::Background(), AllSessions(), 0);
            if (!l.ok()) return l.error();
            std::string out;
            for (const auto& s : l->states)
              out += s.session.name() + " paused=" + (s.session.paused() ? "true" : "false") + "\n";
            // Pause again, so the reader leaves the record as it found it.
            m->Pause(base::Context::Background(), AllSessions(), "").IgnoreError();
            return out.empty() ? "no session" : out;
          },
      .files =
          [] {
            std::vector<std::string> out;
            for (const char* folder : {"sessions", "archives"}) {
              std::error_code ec;
              // A killed atomic write may leave its temporary beside the record; the loader
              // skips names that are not session identifiers.
              for (const auto& e : fs::directory_iterator(paths::Home("syncwright", folder), ec))
                if (!e.path().filename().string().starts_with(".syncwright-temporary-")) out.push_back(e.path().string());
            }
            std::sort(out.begin(), out.end());
            return out;
          },
  };
}


// The daemon lock: one daemon at a time owns the data directory. The lock belongs to the open
// file, so a killed daemon's lock goes with it and the next start takes it.
std::string DaemonPath(const std::string& name) { return paths::Home("syncwright", "daemon", name); }

StateWrite DaemonLock() {
  return {
      .name = "sync daemon lock",
      .prepare = [] { UseSessionData(); },
      .begin =
          [] {
            UseSessionData();
            return [] {
              // Held until the kill or the exit, as by a daemon that runs.
              if (auto lock = sync::daemon::AcquireLock(); lock.ok()) (void)lock->release();
            };
          },
      .read =
          []() -> base::Result<std::string> {
            UseSessionData();
            auto lock = sync::daemon::AcquireLock();
            if (!lock.ok()) return base::Wrap(lock.error(), "the next start cannot take the lock");
            if (sync::daemon::AcquireLock().ok()) return base::Error::New("a second daemon took the lock too");
            return std::string("taken, a second daemon refused");
          },
      .files = [] { return std::vector<std::string>{DaemonPath("daemon.lock")}; },
  };
}

// The daemon's endpoint record, "daemon.sock", and the socket it names in the pipe folder: a
// daemon killed while it serves leaves both, and the next start removes them before it listens.
void UsePipeFolder() {
  UseSessionData();
  setenv("NORVAK_PIPE_DIR", paths::Home("pipes").c_str(), 1);
}

base::Result<std::unique_ptr<sync::ipc::Listener>> StartDaemonEndpoint() {
  UsePipeFolder();
  auto endpoint = sync::daemon::subpath("daemon.sock");
  if (!endpoint.ok()) return endpoint.error();
  if (auto err = sync::ipc::RemoveLeftover(*endpoint)) return err;
  return sync::ipc::NewListener(*endpoint);
}

std::vector<std::string> PipeSockets() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths::Home("pipes"), ec))
    if (e.is_socket()) out.push_back(e.path().string());
  return out;
}

StateWrite DaemonEndpoint() {
  return {
      .name = "sync daemon endpoint record",
      // A daemon that was killed while it served.
      .prepare =
          [] {
            auto l = StartDaemonEndpoint();
            if (!l.ok()) return;
            if (auto record = ReadBytes(DaemonPath("daemon.sock"))) WriteBytes(paths::Home("killed-daemon-pipe"), *record);
            (void)l->release();
          },
      .begin =
          [] {
            UsePipeFolder();
            return [] {
              if (auto l = StartDaemonEndpoint(); l.ok()) (void)l->release();
            };
          },
      // The next start serves, and once it closes nothing is left behind.
      .read =
          []() -> base::Result<std::string> {
            auto l = StartDaemonEndpoint();
            if (!l.ok()) return base::Wrap(l.error(), "the next start cannot listen");
            if (PipeSockets() != std::vector<std::string>{(*l)->Addr()})
              return base::Error::New("pipes left beside the new one: " + std::to_string(PipeSockets().size() - 1));
            if (auto err = (*l)->Close()) return err;
            if (!PipeSockets().empty() || fs::exists(DaemonPath("daemon.sock")))
              return base::Error::New("the closed endpoint left its pipe or its record");
            return std::string("served");
          },
      // Pipe names are random, so the state says what the next start can find.
      .state =
          [] {
            auto record = ReadBytes(DaemonPath("daemon.sock"));
            std::string named = "<none>";
            if (record) {
              // The state is taken in the test's own process, whose pipe folder is not this one.
              const std::string name = record->substr(record->rfind('\\') + 1);
              named = !name.empty() && fs::is_socket(paths::Home("pipes") + "/" + name) ? "names a pipe" : "names nothing";
            }
            const std::string whose = record == ReadBytes(paths::Home("killed-daemon-pipe")) ? "the killed daemon's " : "a new ";
            return State{!record ? "<absent>" : record->empty() ? "<empty>" : whose + "record " + named,
                         std::to_string(PipeSockets().size()) + " pipes"};
          },
      // Any step may be cut short, but a pipe is never left that no record names.
      .acceptable =
          [](const State&, const State& seen, const State&) {
            return seen[1] == "0 pipes" || (seen[1] == "1 pipes" && seen[0].ends_with("record names a pipe"));
          },
  };
}

}  // namespace

std::vector<StateWrite> SyncWrites() {
  std::vector<StateWrite> out = {SyncScanCache(), SyncArchive(), SyncStaging(), ShareStorage(), SyncSession(), DaemonLock(), DaemonEndpoint()};
  // Changing owners takes root.
  if (geteuid() == 0) out.push_back(OwnershipMigration());
  return out;
}

}  // namespace norvak::crashsafety
