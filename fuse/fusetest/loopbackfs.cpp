/*
 * Passes path operations to the host's *at system calls, resolved against one folder descriptor
 * that the constructor opens and the destructor closes. Open and Create wrap the descriptor they
 * get in a LoopbackFile, which owns it from then on and serves reads, writes and attribute calls
 * without going back to the path. A failing host call is reported through errno turned into a
 * Status, except in StatFs, which returns an empty optional.
 */
#include "fuse/fusetest/loopbackfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace norvak::fuse::fusetest {

namespace {

// Reads errno at the moment it is called, so it must follow the failing call directly, before a
// close can overwrite the value.
Status Errno() { return Status(errno); }

struct timespec toTimespec(const pathfs::OptionalTime& t) {
  // UTIME_OMIT makes the kernel leave this timestamp as it is, so an absent time means no change.
  if (!t) return {0, UTIME_OMIT};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  // Splits the count into whole seconds and the rest: 1500000000 ns gives 1 s and 500000000 ns.
  return {time_t(ns / 1000000000), long(ns % 1000000000)};
}

// An open host file: reads answer with the file range so the server can splice it.
class LoopbackFile : public nodefs::File {
 public:
  // Takes ownership of fd, which Release or the destructor closes.
  explicit LoopbackFile(int fd) : fd_(fd) {}
  ~LoopbackFile() override { Release(); }

  std::pair<std::unique_ptr<ReadResult>, Status> Read(std::span<uint8_t> dest, int64_t off) override {
    // dest supplies only the length here; its memory is not written. The result refers to fd_, so
    // the descriptor has to stay open until the result has been used.
    return {ReadResultFd(fd_, off, int64_t(dest.size())), OK};
  }
  std::pair<uint32_t, Status> Write(std::span<const uint8_t> data, int64_t off) override {
    // pwrite takes the offset explicitly and does not move the file position. It may write less
    // than asked, so the real count is returned.
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), off);
    if (n < 0) return {0, Errno()};
    return {uint32_t(n), OK};
  }
  void Release() override {
    // Setting fd_ to -1 afterwards makes a second call do nothing. Without it the destructor would
    // close the number again, which by then could belong to another file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Status Flush() override {
    // A flush closes a duplicate, as close(2) on the host would, so locks and errors behave.
    int d = ::dup(fd_);
    if (d < 0) return Errno();
    // Closing the duplicate brings out errors reported at close time, while fd_ stays open for
    // further calls.
    return ::close(d) == 0 ? OK : Errno();
  }
  // Bit 0 of flags asks for the data only, so fdatasync can skip metadata that is not needed to
  // read it back.
  Status Fsync(int flags) override { return ((flags & 1) ? ::fdatasync(fd_) : ::fsync(fd_)) == 0 ? OK : Errno(); }
  Status GetAttr(Attr* out) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno();
    out->FromStat(st);
    return OK;
  }
  Status Truncate(uint64_t size) override { return ::ftruncate(fd_, off_t(size)) == 0 ? OK : Errno(); }
  Status Chmod(uint32_t perms) override { return ::fchmod(fd_, perms) == 0 ? OK : Errno(); }
  Status Chown(uint32_t uid, uint32_t gid) override { return ::fchown(fd_, uid, gid) == 0 ? OK : Errno(); }
  Status Utimens(pathfs::OptionalTime atime, pathfs::OptionalTime mtime) override {
    // The order is fixed by futimens: access time first, modification time second.
    struct timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
    return ::futimens(fd_, ts) == 0 ? OK : Errno();
  }
  Status Allocate(uint64_t off, uint64_t size, uint32_t mode) override {
    return ::fallocate(fd_, int(mode), off_t(off), off_t(size)) == 0 ? OK : Errno();
  }
  std::string String() override { return "LoopbackFile"; }

 private:
  int fd_;
};

}  // namespace

LoopbackFs::LoopbackFs(std::string root) : root_(std::move(root)) {
  // O_PATH is enough because the descriptor only anchors the *at calls. If the open fails, dirfd_
  // is -1 and later calls on relative paths return EBADF.
  dirfd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

LoopbackFs::~LoopbackFs() {
  if (dirfd_ >= 0) ::close(dirfd_);
}

// The *at calls reject an empty path unless told otherwise, so the root is named ".". The copy
// also adds the terminating NUL that a string_view does not promise.
std::string LoopbackFs::rel(std::string_view path) const { return path.empty() ? "." : std::string(path); }

Status LoopbackFs::Access(std::string_view path, uint32_t mode, Context*) {
  return ::faccessat(dirfd_, rel(path).c_str(), int(mode), 0) == 0 ? OK : Errno();
}

Status LoopbackFs::Chmod(std::string_view path, uint32_t mode, Context*) {
  return ::fchmodat(dirfd_, rel(path).c_str(), mode, 0) == 0 ? OK : Errno();
}

Status LoopbackFs::Chown(std::string_view path, uint32_t uid, uint32_t gid, Context*) {
  // Changes the owner of a symbolic link itself, not of its target.
  return ::fchownat(dirfd_, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? OK : Errno();
}

std::pair<std::shared_ptr<nodefs::File>, Status> LoopbackFs::Create(std::string_view path, uint32_t flags,
                                                                    uint32_t mode, Context*) {
  // O_CREAT is added whatever the caller passed; O_EXCL, if present, still makes an existing name
  // fail with EEXIST.
  int fd = ::openat(dirfd_, rel(path).c_str(), int(flags) | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return {nullptr, Errno()};
  return {std::make_shared<LoopbackFile>(fd), OK};
}

std::pair<std::optional<Attr>, Status> LoopbackFs::GetAttr(std::string_view path, Context*) {
  struct stat st;
  // Does not follow a final symbolic link, so a link is reported as a link.
  if (::fstatat(dirfd_, rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {std::nullopt, Errno()};
  Attr a{};
  a.FromStat(st);
  return {a, OK};
}

Status LoopbackFs::Link(std::string_view oldPath, std::string_view newPath, Context*) {
  return ::linkat(dirfd_, rel(oldPath).c_str(), dirfd_, rel(newPath).c_str(), 0) == 0 ? OK : Errno();
}

Status LoopbackFs::Mkdir(std::string_view path, uint32_t mode, Context*) {
  return ::mkdirat(dirfd_, rel(path).c_str(), mode) == 0 ? OK : Errno();
}

Status LoopbackFs::Mknod(std::string_view path, uint32_t mode, uint32_t dev, Context*) {
  return ::mknodat(dirfd_, rel(path).c_str(), mode, dev) == 0 ? OK : Errno();
}

std::pair<std::shared_ptr<nodefs::File>, Status> LoopbackFs::Open(std::string_view path, uint32_t flags, Context*) {
  // Dropping O_CREAT keeps Open from making files and is why no mode is passed.
  int fd = ::openat(dirfd_, rel(path).c_str(), int(flags & ~uint32_t(O_CREAT)) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {nullptr, Errno()};
  return {std::make_shared<LoopbackFile>(fd), OK};
}

std::pair<std::vector<DirEntry>, Status> LoopbackFs::OpenDir(std::string_view path, Context*) {
  // Listing needs a readable descriptor, which an O_PATH one such as dirfd_ is not.
  int fd = ::openat(dirfd_, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, Errno()};
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before the close, which may change errno.
    Status st = Errno();
    ::close(fd);
    return {{}, st};
  }
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // DTTOIF moves the entry type into the type bits of a mode: DT_DIR, 4, becomes 040000. The
    // permission bits stay zero.
    out.push_back(DirEntry{uint32_t(DTTOIF(e->d_type)), std::string(name), e->d_ino});
  }
  ::closedir(d);
  return {out, OK};
}

std::pair<std::string, Status> LoopbackFs::Readlink(std::string_view path, Context*) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dirfd_, rel(path).c_str(), buf.data(), buf.size());
  if (n < 0) return {{}, Errno()};
  // readlinkat adds no NUL and returns the length, so a target "a/b" cuts the buffer from 4096 to
  // 3 bytes.
  buf.resize(size_t(n));
  return {buf, OK};
}

Status LoopbackFs::Rename(std::string_view oldPath, std::string_view newPath, Context*) {
  return ::renameat(dirfd_, rel(oldPath).c_str(), dirfd_, rel(newPath).c_str()) == 0 ? OK : Errno();
}

Status LoopbackFs::Rmdir(std::string_view path, Context*) {
  return ::unlinkat(dirfd_, rel(path).c_str(), AT_REMOVEDIR) == 0 ? OK : Errno();
}

std::optional<StatfsOut> LoopbackFs::StatFs(std::string_view) {
  struct statfs s;
  // Ignores the path: the figures are those of the file system holding the root folder.
  if (::fstatfs(dirfd_, &s) != 0) return std::nullopt;
  StatfsOut out{};
  out.FromStatfsT(s);
  return out;
}

Status LoopbackFs::Symlink(std::string_view value, std::string_view linkName, Context*) {
  // The value is stored as the link's text and not resolved, so it does not go through rel.
  return ::symlinkat(std::string(value).c_str(), dirfd_, rel(linkName).c_str()) == 0 ? OK : Errno();
}

Status LoopbackFs::Truncate(std::string_view path, uint64_t size, Context*) {
  // There is no truncate call relative to a folder descriptor, so the file is opened for writing
  // first.
  int fd = ::openat(dirfd_, rel(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errno();
  Status st = ::ftruncate(fd, off_t(size)) == 0 ? OK : Errno();
  ::close(fd);
  return st;
}

Status LoopbackFs::Unlink(std::string_view path, Context*) {
  return ::unlinkat(dirfd_, rel(path).c_str(), 0) == 0 ? OK : Errno();
}

Status LoopbackFs::Utimens(std::string_view path, pathfs::OptionalTime atime, pathfs::OptionalTime mtime,
                          Context*) {
  struct timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  return ::utimensat(dirfd_, rel(path).c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? OK : Errno();
}

}  // namespace norvak::fuse::fusetest
