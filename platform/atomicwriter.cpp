/*
 * Replaces a file by writing a temporary one in the same folder and renaming it over the target,
 * so readers see either the old content or the new. New resolves the target and opens the
 * temporary file, Write appends to it, and Close flushes, sets the mode and renames, in that
 * order. The whole-file functions wrap this sequence; one leaves out the flushes and one first
 * checks whether a write is needed.
 */
#include "platform/atomicwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

namespace norvak::platform::atomicwriter {

namespace {

const base::Error ErrShortWrite = base::Error::New("short write");

// Flushes the folder so that a finished rename survives a crash. Best effort: the replacement has
// happened by then, and some file systems cannot flush a folder.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The file that a chain of symbolic links ends at (path itself when it is none). Replacing the
// link would turn a file that the user keeps elsewhere into a copy that no longer follows it.
std::filesystem::path linkTarget(std::filesystem::path path) {
  // The limit ends the walk on links that form a loop. A relative link is read against the folder
  // it is in: /a/x pointing to b/y leads to /a/b/y. A dangling link ends at the missing path,
  // which then becomes the target.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) break;
    std::filesystem::path to = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return path;
}

}  // namespace

base::Result<Writer> New(std::string_view path, mode_t perm) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return base::PathErrno("abs", std::string(path), ec.value());
  abs = linkTarget(abs.lexically_normal());
  // A rename works only within one file system, hence the target's own folder. mkostemp writes the
  // random part into tmp itself, so tmp holds the real name afterwards.
  std::string tmp = (abs.parent_path() / (".tmp-" + abs.filename().string() + "XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", tmp, errno);
  return Writer(fd, std::move(tmp), abs.string(), perm);
}

Writer::Writer(Writer&& other) noexcept
    : fd_(other.fd_), tmp_(std::move(other.tmp_)), fn_(std::move(other.fn_)),
      write_err_(std::move(other.write_err_)), perm_(other.perm_) {
  // Leaves the source with nothing to close or remove, so its destructor cannot unlink the file
  // that this writer now owns.
  other.fd_ = -1;
  other.tmp_.clear();
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

base::Result<size_t> Writer::Write(std::string_view data) {
  if (fd_ < 0) return base::PathErrno("write", tmp_, EBADF);
  size_t done = 0;
  // One call may take only part of the data, so the rest is offered again. An interrupted call is
  // retried; a result of 0 would otherwise repeat without end, so it counts as an error.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!write_err_) write_err_ = base::PathErrno("write", tmp_, errno);
      return write_err_;
    }
    if (n == 0) {
      if (!write_err_) write_err_ = ErrShortWrite;
      return write_err_;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Error Writer::Close() {
  if (fd_ < 0) return base::PathErrno("close", tmp_, EBADF);
  int fd = fd_;
  fd_ = -1;
  base::Error err;
  // The data must be on disk before the rename, or a crash could leave the target's name on a file
  // with missing content. The chmod also comes before the rename, so the target never shows the
  // temporary mode 0600, and the umask does not alter it.
  if (durable_ && ::fsync(fd) != 0) {
    err = base::PathErrno("sync", tmp_, errno);
    ::close(fd);
  } else if (::close(fd) != 0) {
    err = base::PathErrno("close", tmp_, errno);
  } else if (::chmod(tmp_.c_str(), perm_) != 0) {
    err = base::PathErrno("chmod", tmp_, errno);
  } else if (!write_err_ && ::rename(tmp_.c_str(), fn_.c_str()) != 0) {
    err = base::Error(std::make_shared<base::PathError>("rename", tmp_ + " " + fn_, base::Errno(errno)));
  }
  if (err || write_err_) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return err;
  }
  // The rename has used up this name; clearing it keeps the destructor from unlinking whatever may
  // take the name later.
  tmp_.clear();
  if (durable_) SyncDir(std::filesystem::path(fn_).parent_path().string());
  return {};
}

namespace {

base::Error writeWhole(Writer& w, std::string_view data) {
  auto n = w.Write(data);
  base::Error write_err = n.ok() ? base::Error() : n.error();
  base::Error close_err = w.Close();
  return write_err ? write_err : close_err;
}

}  // namespace

base::Error WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  auto w = New(path, perm);
  if (!w.ok()) return w.error();
  return writeWhole(*w, data);
}

base::Error WriteRunFile(std::string_view path, std::string_view data, mode_t perm) {
  auto w = New(path, perm);
  if (!w.ok()) return w.error();
  w->durable_ = false;
  return writeWhole(*w, data);
}

namespace {

// True when path is a regular file (not a link) with mode perm that holds exactly data.
bool holds(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Mode and size are compared before the content, so a difference there costs no read. The mask
  // 07777 takes in the setuid, setgid and sticky bits: 04644 does not equal 0644.
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == perm &&
              static_cast<size_t>(st.st_size) == data.size();
  char buf[16384];
  for (size_t at = 0; same && at < data.size();) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, data.size() - at));
    if (n < 0 && errno == EINTR) continue;
    // A file that ends before all of data is matched gives n = 0, which counts as different and
    // ends the loop.
    same = n > 0 && data.substr(at, static_cast<size_t>(n)) == std::string_view(buf, static_cast<size_t>(n));
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

base::Error WriteFileIfChanged(std::string_view path, std::string_view data, mode_t perm) {
  if (holds(std::string(path), data, perm)) return {};
  return WriteFile(path, data, perm);
}

}  // namespace norvak::platform::atomicwriter
