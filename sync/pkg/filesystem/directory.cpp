/*
 * Works on files and folders mainly through open descriptors, so that a name is resolved inside
 * the directory already held and not through a full path again. Directory methods check the name,
 * make the system call through Retry and turn errno into an error; the by-path functions open a
 * descriptor and hand it to File or Directory, which then own it. Opener builds on these to open
 * many files under one root while keeping parent directories open. Rename and WriteFileAtomic put
 * finished files in place. Shared by the whole process are the temporary-name generator and the
 * note that renameat2 is missing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "base/panic.h"
#include "sync/pkg/filesystem/filesystem.h"

namespace norvak::sync::filesystem {

const base::Error ErrUnsupportedOpenType = base::Error::New("unsupported open type");

namespace {

// Repeats a call that a signal interrupted. f must return a signed value, negative on failure, and
// leave the reason in errno; errno is still that of the last attempt when Retry returns.
template <typename F>
auto Retry(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Must run before any other call that can change errno, which is why some callers below save its
// result before they close a descriptor.
base::Error Sys() { return base::Errno(errno); }

// Closes a descriptor once; later calls report the file closed.
base::Error CloseOnce(int& fd) {
  if (fd < 0) return base::ErrFileClosed;
  // The member is cleared before the close, so the same number is not closed again after the
  // system has given it to another file. On Linux the descriptor is released even when close
  // reports EINTR, so that case counts as closed and is not retried.
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0 && errno != EINTR) return base::Errno(errno);
  return {};
}

Metadata FromStat(std::string name, const struct stat& st) {
  Metadata m;
  m.Name = std::move(name);
  // The whole st_mode is kept, file type bits included.
  m.Mode = st.st_mode;
  m.Size = static_cast<uint64_t>(st.st_size);
  m.ModificationTime = st.st_mtim;
  m.DeviceID = st.st_dev;
  m.FileID = st.st_ino;
  return m;
}

// Temporary names come from one generator seeded from the system's random source.
class NameGenerator {
 public:
  NameGenerator() {
    uint8_t seed[8];
    if (getrandom(seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed)))
      base::ThrowPanic("unable to read random bytes for seed");
    uint64_t v = 0;
    // The first byte ends up highest: 01 02 followed by six zero bytes gives 0x0102000000000000.
    for (uint8_t b : seed) v = v << 8 | b;
    engine_.seed(v);
  }
  uint64_t Next() {
    // The engine changes its state on every draw and is shared by all threads that create
    // temporary files.
    std::lock_guard lock(mu_);
    return engine_() >> 1;  // non-negative 63-bit
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

NameGenerator& Names() {
  static NameGenerator* g = new NameGenerator();  // lives for the process
  return *g;
}

// Set once a call reports ENOSYS and not cleared afterwards. Relaxed order is enough, because a
// thread that reads an old false merely makes one more failing call.
std::atomic<bool> renameat2Missing{false};

// "/a/b//" gives "b" and "b" gives "b". The path "/" keeps its slash in the loop and yields an
// empty name.
std::string LastElement(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Keeps the calls below inside the directory they are given: a slash or ".." would let them reach
// another one. An empty name passes and is left to the system call.
base::Error EnsureValidName(std::string_view name) {
  if (name == ".") return base::Error::New("name is directory reference");
  if (name == "..") return base::Error::New("name is parent directory reference");
  if (name.find('/') != std::string_view::npos) return base::Error::New("path separator appears in name");
  return {};
}

// ---- files ----

File::~File() { CloseOnce(fd_).IgnoreError(); }

stream::IOResult File::Read(uint8_t* p, size_t n) {
  if (fd_ < 0) return {0, base::ErrFileClosed};
  ssize_t r = Retry([&] { return ::read(fd_, p, n); });
  if (r < 0) return {0, Sys()};
  // A read of zero bytes means the end of the file only when bytes were asked for; with n equal to
  // 0 the result is zero bytes and no error.
  if (r == 0 && n > 0) return {0, base::ErrEOF};
  return {static_cast<size_t>(r), {}};
}

base::Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return Sys();
  return static_cast<int64_t>(r);
}

base::Error File::Close() { return CloseOnce(fd_); }

WritableFile::~WritableFile() { CloseOnce(fd_).IgnoreError(); }

stream::IOResult WritableFile::Write(const uint8_t* p, size_t n) {
  size_t done = 0;
  // The system may take fewer bytes than offered, so the rest is offered again. If 4 of 10 bytes
  // are written and the next call fails, the result is 4 together with the error.
  while (done < n) {
    ssize_t r = Retry([&] { return ::write(fd_, p + done, n - done); });
    if (r < 0) return {done, Sys()};
    done += static_cast<size_t>(r);
  }
  return {done, {}};
}

base::Error WritableFile::Close() { return CloseOnce(fd_); }

// ---- directories ----

Directory::~Directory() { CloseOnce(descriptor_).IgnoreError(); }

base::Error Directory::Close() { return CloseOnce(descriptor_); }

base::Error Directory::CreateDirectory(std::string_view name) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  // A string_view need not end in a zero byte, which the system call requires; the other methods
  // copy their names for the same reason.
  std::string n(name);
  if (Retry([&] { return ::mkdirat(descriptor_, n.c_str(), 0700); }) != 0) return Sys();
  return {};
}

// Only the link's own name is checked. The target is stored as given and may hold slashes or point
// to nothing.
base::Error Directory::CreateSymbolicLink(std::string_view name, std::string_view target) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name), t(target);
  if (Retry([&] { return ::symlinkat(t.c_str(), descriptor_, n.c_str()); }) != 0) return Sys();
  return {};
}

base::Result<Directory::TemporaryFile> Directory::CreateTemporaryFile(std::string_view pattern) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(pattern));
  std::string_view prefix = pattern, suffix;
  // The last star marks where the number goes: "a*b" becomes "a", digits, "b". Without a star the
  // digits follow the pattern, and the Unicode probe relies on that when it cuts its prefix off
  // the name.
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string name = std::string(prefix) + std::to_string(Names().Next()) + std::string(suffix);
    // O_EXCL makes the call fail with EEXIST when the name is taken, even by a symbolic link, so
    // an existing file is not opened by mistake. That error leads to a new number; any other ends
    // the search at once.
    int fd = Retry([&] { return ::openat(descriptor_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd >= 0) return TemporaryFile{std::move(name), std::make_unique<WritableFile>(fd)};
    if (errno != EEXIST) return Sys();
  }
  return base::Error::New("exhausted potential file names");
}

base::Error Directory::SetPermissions(std::string_view name, const OwnershipSpecification* ownership, Mode mode) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name);
  // An ID of -1 leaves that owner or group as it is; after the cast it is the value fchownat reads
  // as "no change". A symbolic link is changed itself, not its target.
  if (ownership != nullptr && (ownership->ownerID != -1 || ownership->groupID != -1)) {
    if (Retry([&] {
          return ::fchownat(descriptor_, n.c_str(), static_cast<uid_t>(ownership->ownerID),
                            static_cast<gid_t>(ownership->groupID), AT_SYMLINK_NOFOLLOW);
        }) != 0)
      return base::Wrap(Sys(), "unable to set ownership information");
  }
  // Without permission bits in mode the permissions are left alone, so this method cannot set them
  // to zero. The change goes through a descriptor opened with O_NOFOLLOW, so a symbolic link gives
  // an error instead of changing its target.
  if ((mode & ModePermissionsMask) != 0) {
    int fd = Retry([&] { return ::openat(descriptor_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return base::Wrap(Sys(), "unable to open file");
    if (Retry([&] { return ::fchmod(fd, mode & ModePermissionsMask); }) != 0) {
      base::Error err = Sys();
      ::close(fd);
      return base::Wrap(err, "unable to set permission bits on file");
    }
    if (::close(fd) != 0 && errno != EINTR) return base::Wrap(Sys(), "unable to close file");
  }
  return {};
}

base::Result<std::unique_ptr<Directory>> Directory::OpenDirectory(std::string_view name) {
  // "." is let through so that a caller can get a second descriptor for this directory, with a
  // read position of its own.
  if (name != ".") NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name);
  int fd = Retry([&] { return ::openat(descriptor_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return Sys();
  return std::make_unique<Directory>(fd, n);
}

base::Result<Directory::OpenedFile> Directory::OpenFile(std::string_view name) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name);
  // Non-blocking, so that a FIFO is refused by the type check instead of waiting for a writer.
  int fd = Retry([&] { return ::openat(descriptor_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return Sys();
  // The File owns the descriptor from here on, so the early returns below close it.
  auto file = std::make_unique<File>(fd);
  struct stat st;
  if (Retry([&] { return ::fstat(fd, &st); }) != 0) return base::Wrap(Sys(), "unable to query file metadata");
  // The type is read from the open descriptor, so it belongs to the file that was opened even if
  // the name now leads elsewhere.
  if (!S_ISREG(st.st_mode)) return base::Error::New("path is not a file");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(file), FromStat(n, st)};
}

base::Result<std::vector<std::string>> Directory::ReadContentNames() {
  // The read position lives in the descriptor and stays at the end after a listing, so a second
  // listing must first go back to the start. The flag is set before reading, so a listing that
  // failed midway is also rewound.
  if (exhausted_) {
    off_t off = ::lseek(descriptor_, 0, SEEK_SET);
    if (off < 0) return base::Wrap(Sys(), "unable to reset directory read pointer");
    if (off != 0) return base::Error::New("directory offset is non-zero after seek operation");
    exhausted_ = false;
  }
  exhausted_ = true;
  std::vector<std::string> names;
  // The records are read in place, hence the alignment. They differ in length, so the loop
  // advances by the length stored in the record and not by the size of the struct.
  alignas(8) char buf[32768];
  while (true) {
    long n = Retry([&] { return ::syscall(SYS_getdents64, descriptor_, buf, sizeof(buf)); });
    if (n < 0) return Sys();
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      std::string_view name(d->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      off += d->d_reclen;
    }
  }
  return names;
}

base::Result<Metadata> Directory::ReadContentMetadata(std::string_view name) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name);
  struct stat st;
  if (Retry([&] { return ::fstatat(descriptor_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) return Sys();
  return FromStat(std::move(n), st);
}

base::Result<std::vector<Metadata>> Directory::ReadContents() {
  auto names = ReadContentNames();
  if (!names.ok()) return base::Wrap(names.error(), "unable to read directory content names");
  std::vector<Metadata> result;
  result.reserve(names->size());
  for (auto& n : *names) {
    struct stat st;
    if (Retry([&] { return ::fstatat(descriptor_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      if (errno == ENOENT) continue;  // vanished between listing and reading
      return base::Wrap(Sys(), "unable to access content metadata");
    }
    result.push_back(FromStat(std::move(n), st));
  }
  return result;
}

base::Result<std::string> Directory::ReadSymbolicLink(std::string_view name) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name);
  // readlinkat cuts a long target without saying so. A result that fills the buffer may be
  // incomplete and is read again at twice the size: a target of 128 bytes fills the first buffer
  // and is accepted with 256.
  for (size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t len = Retry([&] { return ::readlinkat(descriptor_, n.c_str(), buf.data(), size); });
    if (len < 0) {
      if (errno != 0) return Sys();
      return base::Error::New("unknown readlinkat failure occurred");
    }
    if (static_cast<size_t>(len) < size) {
      buf.resize(static_cast<size_t>(len));
      return buf;
    }
  }
}

base::Error Directory::RemoveDirectory(std::string_view name) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name);
  if (Retry([&] { return ::unlinkat(descriptor_, n.c_str(), AT_REMOVEDIR); }) != 0) return Sys();
  return {};
}

base::Error Directory::RemoveFile(std::string_view name) {
  NORVAK_RETURN_IF_ERROR(EnsureValidName(name));
  std::string n(name);
  if (Retry([&] { return ::unlinkat(descriptor_, n.c_str(), 0); }) != 0) return Sys();
  return {};
}

// Removing a name this way removes the link and leaves its target alone.
base::Error Directory::RemoveSymbolicLink(std::string_view name) { return RemoveFile(name); }

// ---- by path ----

base::Result<std::pair<Opened, Metadata>> Open(const std::string& path, bool allowSymbolicLinkLeaf) {
  // O_NOFOLLOW concerns the last element of the path alone; links in earlier elements are followed
  // either way. O_NONBLOCK keeps a FIFO from holding up the open before its type is known.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (allowSymbolicLinkLeaf ? 0 : O_NOFOLLOW);
  int fd = Retry([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) return Sys();
  struct stat st;
  if (Retry([&] { return ::fstat(fd, &st); }) != 0) {
    base::Error err = Sys();
    ::close(fd);
    return base::Wrap(err, "unable to query file metadata");
  }
  // The name comes from the path as written. When a link is followed, "/a/link" is named "link"
  // while the other metadata describes its target.
  Metadata m = FromStat(LastElement(path), st);
  if (S_ISDIR(st.st_mode)) return std::pair<Opened, Metadata>{std::make_unique<Directory>(fd, path), std::move(m)};
  if (S_ISREG(st.st_mode)) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::pair<Opened, Metadata>{std::make_unique<File>(fd), std::move(m)};
  }
  ::close(fd);
  return ErrUnsupportedOpenType;
}

base::Result<std::pair<std::unique_ptr<Directory>, Metadata>> OpenDirectory(const std::string& path,
                                                                           bool allowSymbolicLinkLeaf) {
  auto opened = Open(path, allowSymbolicLinkLeaf);
  if (!opened.ok()) return opened.error();
  auto* dir = std::get_if<std::unique_ptr<Directory>>(&opened->first);
  // Whatever other kind was opened is still held by opened and is closed on return.
  if (dir == nullptr) return base::Error::New("path is not a directory");
  return std::pair{std::move(*dir), std::move(opened->second)};
}

base::Result<Directory::OpenedFile> OpenFile(const std::string& path, bool allowSymbolicLinkLeaf) {
  auto opened = Open(path, allowSymbolicLinkLeaf);
  if (!opened.ok()) return opened.error();
  auto* file = std::get_if<std::unique_ptr<File>>(&opened->first);
  if (file == nullptr) return base::Error::New("path is not a file");
  return Directory::OpenedFile{std::move(*file), std::move(opened->second)};
}

// ---- opener ----

Opener::~Opener() { Close().IgnoreError(); }

// An empty path stands for a root that is itself a file; any other path makes the root a
// directory. Parents opened for one call serve the next: after "a/b/x", opening "a/c/y" reuses
// "a", closes "b" and opens "c". A shorter path such as "a/z" leaves "b" open for later use.
base::Result<Directory::OpenedFile> Opener::OpenFile(std::string_view path) {
  if (path.empty()) {
    if (rootDirectory_) return base::Error::New("root already opened as directory");
    auto f = filesystem::OpenFile(root_, false);
    if (!f.ok()) return base::Wrap(f.error(), "unable to open root file");
    return std::move(f).value();
  }
  if (!rootDirectory_) {
    auto d = filesystem::OpenDirectory(root_, false);
    if (!d.ok()) return base::Wrap(d.error(), "unable to open root directory");
    rootDirectory_ = std::move(d->first);
  }
  Directory* current = rootDirectory_.get();
  size_t depth = 0;
  std::string_view rest = path;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; depth++) {
    std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    // The names and directories lists run in parallel, so a matching name at this depth gives the
    // open directory at the same index. Earlier depths have matched or been replaced already, so
    // equal names mean the same parent path.
    if (depth < openParentNames_.size() && openParentNames_[depth] == name) {
      current = openParentDirectories_[depth].get();
      continue;
    }
    base::Error closeErr;
    // The directories from this depth down belong to the old branch. All of them are closed even
    // if one fails, and the first error is kept.
    for (size_t i = depth; i < openParentDirectories_.size(); i++) {
      base::Error err = openParentDirectories_[i]->Close();
      if (err && !closeErr) closeErr = err;
    }
    // The lists are cut before an error is returned, so no closed directory stays in them for a
    // later call to pick up.
    openParentNames_.resize(std::min(depth, openParentNames_.size()));
    openParentDirectories_.resize(std::min(depth, openParentDirectories_.size()));
    if (closeErr) return base::Wrap(closeErr, "unable to close previous parent directory");
    auto d = current->OpenDirectory(name);
    if (!d.ok()) return base::Wrap(d.error(), "unable to open parent directory");
    openParentNames_.emplace_back(name);
    openParentDirectories_.push_back(std::move(d).value());
    current = openParentDirectories_.back().get();
  }
  return current->OpenFile(rest);
}

// Closes everything even after a failure and returns the first error. The lists are emptied, so
// the destructor may call this again and the opener can be used anew.
base::Error Opener::Close() {
  base::Error first;
  if (rootDirectory_) {
    first = rootDirectory_->Close();
    rootDirectory_.reset();
  }
  for (auto& d : openParentDirectories_) {
    base::Error err = d->Close();
    if (err && !first) first = err;
  }
  openParentDirectories_.clear();
  openParentNames_.clear();
  return first;
}

// ---- rename ----

base::Error Rename(Directory* sourceDirectory, const std::string& sourceName, Directory* targetDirectory,
                   const std::string& targetName, bool replace) {
  // Without a directory the name is an ordinary path, relative to the working directory, and may
  // contain slashes; with one it must be a single valid name.
  int sfd = AT_FDCWD, tfd = AT_FDCWD;
  if (sourceDirectory != nullptr) {
    if (auto err = EnsureValidName(sourceName)) return base::Wrap(err, "source name invalid");
    sfd = sourceDirectory->Descriptor();
  }
  if (targetDirectory != nullptr) {
    if (auto err = EnsureValidName(targetName)) return base::Wrap(err, "target name invalid");
    tfd = targetDirectory->Descriptor();
  }
  auto plain = [&]() -> base::Error {
    if (Retry([&] { return ::renameat(sfd, sourceName.c_str(), tfd, targetName.c_str()); }) != 0) return Sys();
    return {};
  };
  if (replace) return plain();
  if (targetDirectory == nullptr || !targetDirectory->renameatNoReplaceUnsupported.Marked()) {
    // Starts as ENOSYS so that skipping the call, once it is known to be missing, leads to the
    // fallback just as a fresh failure would.
    int code = ENOSYS;
    if (!renameat2Missing.load(std::memory_order_relaxed)) {
      long r = Retry([&] {
        return ::syscall(SYS_renameat2, sfd, sourceName.c_str(), tfd, targetName.c_str(), RENAME_NOREPLACE);
      });
      if (r == 0) return {};
      // A file system that does not know the no-replace flag answers EINVAL, which is treated as
      // "not supported". That result is remembered for the target directory, while ENOSYS concerns
      // the kernel and is remembered for the process.
      code = errno == EINVAL ? EOPNOTSUPP : errno;
      if (code == ENOSYS) renameat2Missing.store(true, std::memory_order_relaxed);
    }
    // Other errors are the real outcome, above all EEXIST for a target that exists, and must not
    // reach the fallback.
    if (code != EOPNOTSUPP && code != ENOSYS) return base::Errno(code);
    if (code == EOPNOTSUPP && targetDirectory != nullptr) targetDirectory->renameatNoReplaceUnsupported.Mark();
  }
  // The fallback probes and then renames; a target created in between is replaced.
  base::Error probe;
  if (targetDirectory != nullptr) {
    probe = targetDirectory->ReadContentMetadata(targetName).error();
  } else {
    struct stat st;
    if (Retry([&] { return ::lstat(targetName.c_str(), &st); }) != 0) probe = Sys();
  }
  // A probe without an error found the target, so the result is the same EEXIST that renameat2
  // gives. ENOENT alone allows the rename; after any other error it is unknown whether the target
  // exists.
  if (!probe) return base::Errno(EEXIST);
  if (base::ErrnoOf(probe) != ENOENT) return base::Wrap(probe, "unable to probe target existence");
  return plain();
}

// ---- atomic write ----

base::Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, Mode permissions) {
  auto slash = path.rfind('/');
  // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = Retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dfd < 0) return base::Wrap(Sys(), "unable to create temporary file");
  // Takes over dfd, which stays usable below for as long as parent lives. The temporary file is
  // made in the target's own folder because a rename cannot cross file systems.
  Directory parent(dfd, dir);
  auto temp = parent.CreateTemporaryFile(".syncwright-temporary-atomic-write");
  if (!temp.ok()) return base::Wrap(temp.error(), "unable to create temporary file");
  auto remove = [&] { parent.RemoveFile(temp->name).IgnoreError(); };
  if (auto res = temp->file->Write(data.data(), data.size()); res.err) {
    temp->file->Close().IgnoreError();
    remove();
    return base::Wrap(res.err, "unable to write data to temporary file");
  }
  // Some file systems report a failed write as late as close, so this result must be known before
  // the old file is replaced.
  if (auto err = temp->file->Close()) {
    remove();
    return base::Wrap(err, "unable to close temporary file");
  }
  // The temporary file has mode 0600. Setting the final mode before the rename means the file does
  // not appear under its real name with the wrong permissions, and unlike a mode given at creation
  // it is not reduced by the umask.
  if (Retry([&] { return ::fchmodat(dfd, temp->name.c_str(), permissions & 07777, 0); }) != 0) {
    base::Error err = Sys();
    remove();
    return base::Wrap(err, "unable to change file permissions");
  }
  // For the root folder the directory part is dropped, so the result is "/name" and not "//name".
  std::string tempPath = (dir == "/" ? "" : dir) + "/" + temp->name;
  // The rename swaps the name in one step: whoever opens path gets the old content or the complete
  // new one.
  if (auto err = Rename(nullptr, tempPath, nullptr, path, true)) {
    remove();
    return base::Wrap(err, "unable to rename file");
  }
  return {};
}

base::Result<std::vector<Metadata>> DirectoryContentsByPath(const std::string& path) {
  int fd = Retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return base::Wrap(Sys(), "unable to open directory");
  // Owns the descriptor and closes it on every return.
  Directory d(fd, path);
  auto contents = d.ReadContents();
  if (!contents.ok()) return base::Wrap(contents.error(), "unable to read directory contents");
  return std::move(contents).value();
}

}  // namespace norvak::sync::filesystem
