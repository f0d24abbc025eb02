/*
 * Replaces a file by filling a temporary sibling and renaming it over the target. WriteFile
 * carries one error through write, flush, close, chmod and rename: the first failure skips the
 * later steps except the close, and the temporary file is then unlinked. SyncDir runs last, once
 * the new name is in place.
 */
#include "common/pkg/atomicwriter/atomicwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace norvak::atomicwriter {

namespace {

const base::Error ErrShortWrite = base::Error::New("short write");

// All bytes, retrying interrupted and partial writes; a write that stores nothing
// without an error of its own is a short write.
base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  // Each pass drops what was stored: of 10 bytes with 4 written, the next call gets the remaining
  // 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("write", name, errno);
    }
    if (n == 0) return ErrShortWrite;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", dir, errno);
  base::Error err;
  // Some file systems cannot flush a folder; the rename itself has then happened.
  if (::fsync(fd) != 0 && errno != EINVAL) err = base::PathErrno("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

base::Error WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return base::PathErrno("abs", std::string(path), ec.value());
  abs = abs.lexically_normal();
  std::string dir = abs.parent_path().string();
  std::string name = abs.string();

  // The same folder keeps both names on one file system, which rename needs. For /a/state.json the
  // pattern is /a/.tmp-state.jsonXXXXXX, and mkostemp overwrites the six X in place.
  std::string tmp = (abs.parent_path() / (".tmp-" + abs.filename().string() + "XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", tmp, errno);

  base::Error err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = base::PathErrno("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = base::PathErrno("close", tmp, errno);
  // mkostemp creates the file with mode 0600; chmod ignores the umask, so perm is applied as
  // given.
  if (!err && ::chmod(tmp.c_str(), perm) != 0) err = base::PathErrno("chmod", tmp, errno);
  if (!err && ::rename(tmp.c_str(), name.c_str()) != 0) {
    err = base::Error(std::make_shared<base::PathError>("rename", tmp + " " + name, base::Errno(errno)));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // An error from this step leaves the new content in place, since the rename is done.
  return SyncDir(dir);
}

}  // namespace norvak::atomicwriter
