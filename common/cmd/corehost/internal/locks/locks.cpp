/*
 * Keeps host folders from being deleted while containers use them, at two levels. The free
 * functions hold one process-wide set, write it to the persistence file once WriteTo has named
 * one, and drive the platform guard. The containersLocks methods count the holders of a folder
 * above them and call down to lock it, or to unlock it when the count falls to zero. Call WriteTo
 * before containers lock folders, since it releases whatever the set holds. The mutex of
 * containersLocks is taken before setMu, and setMu cannot be taken twice by one thread.
 */
#include "common/cmd/corehost/internal/locks/locks.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/json.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/logger/logger.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::locks {
namespace {

namespace fsplatform = ::norvak::grpcfuse::platform;
namespace winfs = ::norvak::platform::winfs;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("locks");
  return log;
}

detail::Platform defaultPlatform() {
  return {[](std::string_view dir) { return fsplatform::PreventDelete(dir); },
          [](std::string_view dir) { return fsplatform::AllowDelete(dir); }};
}

// The locked-folder set and where it is persisted; setMu guards all three.
std::mutex setMu;
// The key's presence is what counts: LockDirectory stores true, and WriteTo releases an entry read
// as false like the others.
std::map<std::string, bool> lockedSet;
std::string persistencePath;
detail::Platform& platformLayer() {
  static detail::Platform p = defaultPlatform();
  return p;
}

base::Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::PathErrno("mkdir", dir, ec.value());
  return {};
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The caller holds setMu and has seen to it that persistencePath is set. The map is sorted, so an
// unchanged set gives the same bytes; an empty one becomes {} and a newline.
base::Error writeSet() {
  auto data = base::json::MarshalIndent(lockedSet, "", "  ");
  if (!data.ok()) return data.error();
  return platform::atomicwriter::WriteFileIfChanged(persistencePath, *data + "\n", 0644);
}

base::Result<std::map<std::string, bool>> readSet(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The errno lets WriteTo tell a file that does not exist yet from one that cannot be read.
  if (!in) return base::PathErrno("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  return detail::parseLockedSet(ss.str());
}

// Creates a host folder and its missing parents.
base::Error createFolder(const std::string& folder) {
  // For C:\Users\me the prefixes are C:, C:\Users and C:\Users\me. The last one comes from find
  // returning npos, for which substr takes the whole string.
  for (size_t at = folder.find('\\'); ; at = folder.find('\\', at + 1)) {
    const std::string prefix = folder.substr(0, at);
    // A drive ("C:") exists or not; it is never made.
    if (!(prefix.size() == 2 && prefix[1] == ':') && !prefix.empty() && fsplatform::Access(prefix)) {
      base::Error err = winfs::CreateDirectory(fsplatform::LongPath(prefix));
      // The folder may have been made by someone else since the check, which serves just as well.
      if (err && winfs::WinErrorCodeOf(err) != winfs::ERROR_ALREADY_EXISTS) return err;
    }
    if (at == std::string::npos) return {};
  }
}

}  // namespace

base::Error LockDirectory(const std::string& folder) {
  std::lock_guard lock(setMu);
  Log().Infof("lock directory %s", folder);
  // Recorded and written before the guard is set, so that a process that dies in between leaves an
  // entry for the next start. A failure further down does not take the entry out again.
  lockedSet[folder] = true;
  if (!persistencePath.empty()) {
    NORVAK_RETURN_IF_ERROR(mkdirAll(parentOf(persistencePath)));
    NORVAK_RETURN_IF_ERROR(writeSet());
  }
  if (fsplatform::Access(folder)) {
    if (base::Error err = createFolder(folder)) return base::Wrap(err, base::Sprintf("creating %s", folder));
  }
  return platformLayer().PreventDelete(folder);
}

base::Error UnlockDirectory(const std::string& folder) {
  std::lock_guard lock(setMu);
  Log().Infof("unlock directory %s", folder);
  // A refused release returns before the erase, so the folder stays in the set and in the file for
  // the next start to try.
  NORVAK_RETURN_IF_ERROR(platformLayer().AllowDelete(folder));
  lockedSet.erase(folder);
  if (persistencePath.empty()) return {};
  return writeSet();
}

base::Error WriteTo(const std::string& path) {
  std::lock_guard lock(setMu);
  persistencePath = path;
  std::vector<base::Error> errs;
  auto found = readSet(path);
  if (found.ok()) {
    for (auto& [folder, v] : *found) lockedSet[folder] = v;
  } else if (!base::IsNotExist(found.error())) {
    Log().Warnf("failed to read %s: %v: will recreate an empty file but some directories may still be locked", path,
                found.error());
  }
  // Walks the whole set, not just what the file held. One refusal does not stop the others: that
  // entry stays and is written back below.
  for (auto it = lockedSet.begin(); it != lockedSet.end();) {
    if (base::Error err = platformLayer().AllowDelete(it->first)) {
      errs.push_back(err);
      ++it;
    } else {
      it = lockedSet.erase(it);
    }
  }
  if (base::Error err = mkdirAll(parentOf(path))) errs.push_back(err);
  if (base::Error err = writeSet()) errs.push_back(err);
  if (base::Error joined = base::Join(std::move(errs))) return base::Wrap(joined, "unlocking leaked directory locks");
  return {};
}

base::Error containersLocks::LockDirectory(const std::string& folder, const std::string& containerID) {
  std::lock_guard lock(m);
  Log().Infof("lock directory %s", folder);
  // The guard is called even for a folder already held. A failed lock returns before the counting,
  // so UnlockDirectories finds nothing of it to undo.
  if (base::Error err = locks::LockDirectory(folder)) {
    return base::Wrap(err, base::Sprintf("locking directory %s for container %s", folder, containerID));
  }
  foldersByContainer[containerID].push_back(folder);
  counts[folder]++;
  return {};
}

base::Error containersLocks::UnlockDirectories(const std::string& containerID) {
  std::lock_guard lock(m);
  auto held = foldersByContainer.find(containerID);
  if (held == foldersByContainer.end()) return {};
  std::vector<base::Error> errs;
  // A folder locked twice by one container is listed twice: its count goes from 2 to 1, which
  // skips the release, then to 0, which makes it.
  for (const std::string& folder : held->second) {
    auto count = counts.find(folder);
    if (count == counts.end()) continue;
    if (count->second > 0) count->second--;
    if (count->second > 0) continue;
    Log().Infof("unlock directory %s", folder);
    if (base::Error err = locks::UnlockDirectory(folder)) errs.push_back(err);
  }
  // The container is forgotten even when a release failed, so asking again for it succeeds without
  // doing anything. The folder's zero count stays in counts.
  foldersByContainer.erase(held);
  if (base::Error joined = base::Join(std::move(errs))) {
    return base::Wrap(joined, base::Sprintf("failed to unlock directories for container %s", containerID));
  }
  return {};
}

void containersLocks::UnlockAll() {
  std::lock_guard lock(m);
  // Folders whose count is already zero are released here too, which gives a failed release
  // another try.
  for (const auto& [folder, count] : counts) {
    Log().Infof("unlock directory %s", folder);
    if (base::Error err = locks::UnlockDirectory(folder)) Log().Warnf("UnlockAll: failed to unlock %s: %v", folder, err);
  }
  counts.clear();
  foldersByContainer.clear();
}

containersLocks& ContainersLocks() {
  // The exit path releases through it after statics may have gone.
  static base::NoDestructor<containersLocks> instance;
  return *instance;
}

namespace detail {

base::Result<std::map<std::string, bool>> parseLockedSet(std::string_view data) {
  std::map<std::string, bool> found;
  NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(data, found));
  return found;
}

void SetPlatformForTesting(Platform p) {
  std::lock_guard lock(setMu);
  // A Platform without PreventDelete, such as {}, brings the default back.
  platformLayer() = p.PreventDelete ? std::move(p) : defaultPlatform();
}

void ResetForTesting() {
  // Must come before the lock below: it reaches locks::UnlockDirectory, which takes setMu itself.
  ContainersLocks().UnlockAll();
  std::lock_guard lock(setMu);
  lockedSet.clear();
  persistencePath.clear();
}

}  // namespace detail
}  // namespace norvak::corehost::locks
