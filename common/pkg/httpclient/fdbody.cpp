/*
 * Serves a file as a body by reading its descriptor on demand.
 */
#include "common/pkg/httpclient/fdbody.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>


namespace norvak::httpclient {

FdBody::~FdBody() { Close().IgnoreError(); }  // a destructor has nobody to tell

base::Result<size_t> FdBody::Read(char* buf, size_t n) {
  for (;;) {
    // The size must be above zero, because a zero-length read returns 0 and would pass for the end
    // of the file.
    const ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return base::ErrEOF;
    if (errno != EINTR) return base::Errno(errno);
  }
}

base::Error FdBody::Close() {
  // Clearing fd_ makes a second Close, such as the destructor's, do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return {};
}

base::Result<Body> OpenFileBody(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  return Body(std::make_shared<FdBody>(fd));
}

}  // namespace norvak::httpclient
