#include "common/cmd/corehost/internal/app/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/describe.h"
#include "base/json.h"
#include "common/cmd/corehost/internal/app/log.h"
#include "common/pkg/paths/filepath.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::app {
namespace {

// The name prefix of the temporary folders a backup makes beside the items.
constexpr std::string_view kBackupPrefix = ".reset-backup-";

struct journalEntry {
  std::string Path;
  std::string Backup;
};
BOOST_DESCRIBE_STRUCT(journalEntry, (), (Path, Backup))
NORVAK_TAGS(journalEntry, {"Path", R"(json:"path")"}, {"Backup", R"(json:"backup")"})

struct journalFile {
  std::vector<journalEntry> Entries;
};
BOOST_DESCRIBE_STRUCT(journalFile, (), (Entries))
NORVAK_TAGS(journalFile, {"Entries", R"(json:"entries")"})

base::Error removeAll(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::NewPathError("unlinkat", path, base::Errno(ec.value()));
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joinRel(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "/" + rel; }

// Walks src depth first (the root first, parents before contents, entries in name order) and
// copies each entry below dst.
base::Error copyTree(const std::string& src, const std::string& dst, const std::string& rel) {
  std::string from = joinRel(src, rel);
  if (auto err = copy(from, joinRel(dst, rel))) return err;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return base::PathErrno("lstat", from, errno);
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = readDirNames(from);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    if (auto err = copyTree(src, dst, rel.empty() ? n : rel + "/" + n)) return err;
  }
  return {};
}

}  // namespace

base::Error repeat(const base::Context& ctx, std::string_view description, const std::function<base::Error()>& action,
                   std::chrono::milliseconds wait) {
  Log().Info(description);
  base::Error err;
  for (int attempt = 1; attempt <= 4; attempt++) {
    err = action();
    if (!err) return {};
    Log().Warnf("attempt %d to %s: %s", attempt, description, err);
    if (ctx.WaitFor(wait)) break;
  }
  return err;
}

base::Error removeFiles(const base::Context& ctx, const std::vector<std::string>& paths, std::chrono::milliseconds wait) {
  std::vector<base::Error> result;
  for (const auto& p : paths) {
    std::string description = "delete ";
    description.append(p);
    result.push_back(repeat(ctx, description, [&] { return removeAll(p); }, wait));
  }
  return Errs().Join(std::move(result));
}

base::Result<std::vector<BackupJournal::Entry>> BackupJournal::Read(const std::string& journalPath) {
  std::vector<Entry> entries;
  if (journalPath.empty()) return entries;
  std::ifstream in(journalPath, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return entries;
    return base::PathErrno("open", journalPath, errno);
  }
  std::ostringstream data;
  data << in.rdbuf();
  journalFile file;
  if (auto err = base::json::Unmarshal(data.str(), file)) return Errs().Wrapf(err, "reading %s", journalPath);
  for (auto& e : file.Entries) entries.push_back(Entry{std::move(e.Path), std::move(e.Backup)});
  return entries;
}

base::Error BackupJournal::Write(const std::string& journalPath, const std::vector<Entry>& entries) {
  if (journalPath.empty()) return {};
  if (entries.empty()) {
    if (::unlink(journalPath.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", journalPath, errno);
    return {};
  }
  journalFile file;
  for (const auto& e : entries) file.Entries.push_back(journalEntry{e.path, e.backup});
  auto data = base::json::Marshal(file);
  if (!data.ok()) return data.error();
  if (auto err = paths::MkdirAll(paths::Dir(journalPath), 0755)) return err;
  return platform::atomicwriter::WriteFile(journalPath, *data, 0600);
}

base::Error BackupJournal::Add(const Entry& e) {
  auto entries = Read(path_);
  if (!entries.ok()) return entries.error();
  entries->push_back(e);
  return Write(path_, *entries);
}

base::Error BackupJournal::Remove(const std::string& path) {
  auto entries = Read(path_);
  if (!entries.ok()) return entries.error();
  std::erase_if(*entries, [&](const Entry& e) { return e.path == path; });
  return Write(path_, *entries);
}

base::Error moveItem(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  return rename(src, dst);
}

base::Result<RestoreFunc> backupSingleData(const base::Context& ctx, const std::string& path, BackupJournal& journal, std::string* backupFolder,
                                           std::chrono::milliseconds wait) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return RestoreFunc{};
  // The parent's mode is read before anything moves: a failure here must not strand the item.
  std::string parent = paths::Dir(path);
  struct stat parentInfo;
  if (::stat(parent.c_str(), &parentInfo) != 0) return base::PathErrno("stat", parent, errno);

  // Beside the item, so the move is a rename on one file system and survives a reboot.
  std::string pattern = parent;
  pattern.append("/").append(kBackupPrefix).append("XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return base::PathErrno("mkdtemp", pattern, errno);
  std::string tmp = pattern;
  std::string dest = tmp + "/" + paths::Base(path);

  if (auto err = journal.Add({path, tmp})) {
    removeAll(tmp).IgnoreError();  // an empty folder left behind does no harm
    return Errs().Wrap(err, "recording backup");
  }
  std::string description = "rename ";
  description.append(path).append(" to ").append(dest);
  if (auto err = repeat(ctx, description, [&] { return moveItem(path, dest); }, wait)) {
    // The source is still in place; what a failed copy left in the temporary folder is not needed.
    // A journal still naming the folder would have a later restore look for a copy that is gone.
    if (auto cleanup = Errs().Join({removeAll(tmp), journal.Remove(path)})) return Errs().Join({err, cleanup});
    return err;
  }
  if (backupFolder != nullptr) *backupFolder = tmp;

  mode_t parentMode = parentInfo.st_mode & 07777;
  return RestoreFunc([path, parent, parentMode, tmp, dest, &journal]() -> base::Error {
    Log().Infof("restore %s", path);
    if (auto err = paths::MkdirAll(parent, parentMode)) return err;
    if (auto err = moveItem(dest, path)) {
      // The saved copy stays where it is, still recorded, so that nothing is lost.
      return Errs().Wrapf(err, "restoring %s (its copy stays in %s)", path, tmp);
    }
    return Errs().Join({removeAll(tmp), journal.Remove(path)});
  });
}

BackupResult backupData(const base::Context& ctx, const std::vector<std::string>& paths, BackupJournal& journal,
                        std::vector<std::string>* backupFolders, std::chrono::milliseconds wait) {
  std::vector<base::Error> errors;
  std::vector<RestoreFunc> restores;
  for (const auto& p : paths) {
    std::string folder;
    auto restore = backupSingleData(ctx, p, journal, &folder, wait);
    if (!restore.ok()) {
      errors.push_back(restore.error());
      continue;
    }
    if (!*restore) continue;
    restores.push_back(std::move(*restore));
    if (backupFolders != nullptr) backupFolders->push_back(folder);
  }
  BackupResult result;
  result.err = Errs().Join(std::move(errors));
  result.restore = [restores = std::move(restores)]() -> base::Error {
    std::vector<base::Error> errors;
    for (const auto& r : restores) errors.push_back(r());
    return Errs().Join(std::move(errors));
  };
  return result;
}

base::Error rename(const std::string& src, const std::string& dst) {
  if (auto err = copyTree(src, dst, "")) return err;
  return removeAll(src);
}

base::Result<std::vector<std::string>> readDirNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return base::PathErrno("open", folder, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

base::Error copy(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return Errs().Wrapf(base::PathErrno("lstat", src, errno), "stat %s", src);
  mode_t mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) return Errs().Wrapf(paths::MkdirAll(dst, mode), "creating %s", dst);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return Errs().Wrapf(base::PathErrno("readlink", src, errno), "retrieving dest path for symlink %s", src);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), dst.c_str()) != 0) {
      return Errs().Wrapf(base::PathErrno("symlink", dst, errno), "moving symlink %s", src);
    }
  } else {
    int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return Errs().Wrapf(base::PathErrno("open", dst, errno), "creating destination file for %s", src);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      int e = errno;
      ::close(out);
      return Errs().Wrapf(base::PathErrno("open", src, e), "opening %s for reading", src);
    }
    base::Error copyErr;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copyErr = base::PathErrno("read", src, errno);
        break;
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copyErr = base::PathErrno("write", dst, errno);
          break;
        }
        off += w;
      }
      if (copyErr) break;
    }
    ::close(in);
    if (copyErr) {
      ::close(out);
      return Errs().Wrapf(copyErr, "copying content of %s to %s", src, dst);
    }
    // The mode is set on the open file, not by path: a link has no mode of its own here.
    int rc = ::fchmod(out, mode);
    int e = errno;
    ::close(out);
    if (rc != 0) return Errs().Wrapf(base::PathErrno("chmod", dst, e), "preserve file mode from %s", src);
  }
  // Times are set on the entry itself, never on a link's target.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errs().Wrapf(base::PathErrno("chtimes", dst, errno), "setting modification time from file %s", src);
  }
  return {};
}

base::Error RecoverInterruptedReset(const std::string& journalPath) {
  auto entries = BackupJournal::Read(journalPath);
  if (!entries.ok()) return Errs().Wrap(entries.error(), "reading reset journal");
  if (entries->empty()) return {};
  std::vector<BackupJournal::Entry> left;
  std::vector<base::Error> errors;
  for (const auto& e : *entries) {
    std::string item = e.backup + "/" + paths::Base(e.path);
    if (!exists(item)) {
      // Never moved, or already back: the folder holds nothing of value.
      errors.push_back(removeAll(e.backup));
      continue;
    }
    if (exists(e.path)) {
      left.push_back(e);
      errors.push_back(Errs().Errorf("%s was not restored: its place is taken; the saved copy stays in %s", e.path,
                                     e.backup));
      continue;
    }
    Log().Infof("restoring %s, moved aside by an unfinished reset", e.path);
    base::Error err = paths::MkdirAll(paths::Dir(e.path), 0755);
    if (!err) err = moveItem(item, e.path);
    if (err) {
      left.push_back(e);
      errors.push_back(Errs().Wrapf(err, "restoring %s (its copy stays in %s)", e.path, e.backup));
      continue;
    }
    errors.push_back(removeAll(e.backup));
  }
  errors.push_back(BackupJournal::Write(journalPath, left));
  return Errs().Join(std::move(errors));
}

}  // namespace norvak::corehost::app
