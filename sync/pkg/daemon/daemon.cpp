#include "sync/pkg/daemon/daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "sync/pkg/filesystem/filesystem.h"

namespace norvak::sync::daemon {

base::Result<std::string> subpath(const std::string& name) {
  auto dir = filesystem::Syncwright(true, {"daemon"});
  if (!dir.ok()) return base::Wrap(dir.error(), "unable to compute daemon directory");
  return *dir + "/" + name;
}

Lock::~Lock() { Release().IgnoreError(); }  // a destructor has nobody to tell

base::Error Lock::Release() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::flock(fd, LOCK_UN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errno(e);
  }
  if (::close(fd) != 0) return base::Wrap(base::Errno(errno), "unable to close locker");
  return {};
}

base::Result<std::unique_ptr<Lock>> AcquireLock() {
  auto path = subpath("daemon.lock");
  if (!path.ok()) return base::Wrap(path.error(), "unable to compute daemon lock path");
  // flock locks belong to the open file description, so a second handle in this process is
  // refused as another process would be.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrap(base::PathErrno("open", *path, errno), "unable to create daemon file locker");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errno(e);
  }
  return std::make_unique<Lock>(fd);
}

}  // namespace norvak::sync::daemon
