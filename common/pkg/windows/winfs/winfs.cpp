/*
 * Works on a file's inode flags through a descriptor opened only for the call. GetFileAttributes
 * translates the flags into attribute bits and Decrypt decides from those bits, while Decompress
 * rewrites the flags itself. Both changing calls check the path before opening it and put the path
 * into their errors.
 */
#include "common/pkg/windows/winfs/winfs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::windows::winfs {
namespace {

base::Result<int> openPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::PathErrno("open", path, errno);
  return fd;
}

// The ioctl fills an int although its request is declared with long, so the zero start keeps the
// remaining bytes defined.
base::Result<long> inodeFlags(int fd) {
  long flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return base::Errno(errno);
  return flags;
}

base::Error closeFd(int fd) {
  if (close(fd) != 0) return base::Errno(errno);
  return {};
}

}  // namespace

// An embedded NUL must be refused because open takes c_str() and would stop there, reaching a
// different file.
base::Error CheckUTF16(const std::string& path) {
  if (!base::ValidUTF8(path) || path.find('\0') != std::string::npos) return base::Errno(EINVAL);
  return {};
}

base::Result<uint32_t> GetFileAttributes(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  auto fd = openPath(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  auto flags = inodeFlags(*fd);
  // The errno of a failed ioctl is already stored in flags, so this close cannot alter it.
  close(*fd);
  // File systems without inode flags have neither property.
  if (!flags.ok()) {
    if (base::ErrnoOf(flags.error()) == ENOTTY || base::ErrnoOf(flags.error()) == EOPNOTSUPP) return uint32_t{0};
    return flags.error();
  }
  uint32_t attrs = 0;
  if (*flags & FS_COMPR_FL) attrs |= FILE_ATTRIBUTE_COMPRESSED;
  if (*flags & FS_ENCRYPT_FL) attrs |= FILE_ATTRIBUTE_ENCRYPTED;
  return attrs;
}

base::Error Decompress(const std::string& path) {
  if (auto err = CheckUTF16(path)) return base::Errorf("converting path %q of file to decompress: %w", path, err);
  auto fd = openPath(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return base::Errorf("creating handle for file %q to decompress: %w", path, fd.error());
  base::Error failed;
  auto flags = inodeFlags(*fd);
  if (!flags.ok()) {
    failed = flags.error();
  } else {
    // FS_IOC_SETFLAGS replaces the whole set, so the other flags are read first and written back:
    // 0x84 becomes 0x80.
    long cleared = *flags & ~static_cast<long>(FS_COMPR_FL);
    if (ioctl(*fd, FS_IOC_SETFLAGS, &cleared) != 0) failed = base::Errno(errno);
  }
  base::Error closed = closeFd(*fd);
  return base::Join({failed ? base::Errorf("decompressing file %q: %w", path, failed) : base::Error{}, closed});
}

base::Error Decrypt(const std::string& path) {
  if (auto err = CheckUTF16(path)) return base::Errorf("converting path %q of file to decrypt: %w", path, err);
  auto attrs = GetFileAttributes(path);
  if (!attrs.ok()) return base::Errorf("decrypting file %q: %w", path, attrs.error());
  // The file system keeps its encryption to the file's end of life: it cannot be removed in place.
  if (*attrs & FILE_ATTRIBUTE_ENCRYPTED) return base::Errorf("decrypting file %q: %w", path, base::Errno(EOPNOTSUPP));
  return {};
}

}  // namespace norvak::windows::winfs
