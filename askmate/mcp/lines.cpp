/*
 * Cuts lines out of a descriptor through a buffer that outlives each call. Bytes read past one
 * line serve the next. A pass searches the buffer first, then waits on both descriptors if a stop
 * one is given, and only then reads.
 */
#include "askmate/mcp/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/no_destructor.h"

namespace norvak::askmate::mcp {

const base::Error& ErrLineTooLong() {
  static const base::NoDestructor<base::Error> err(base::Error::New("line too long"));
  return *err;
}

const base::Error& ErrStopped() {
  static const base::NoDestructor<base::Error> err(base::Error::New("stopped"));
  return *err;
}

base::Result<std::string> LineReader::ReadLine(int stopFd) {
  while (true) {
    // The search resumes after bytes already checked: 4096 bytes without a line feed make the next
    // one start at 4096.
    const size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (discarding_) {
        discarding_ = false;
        return ErrLineTooLong();
      }
      return line;
    }
    scanned_ = buf_.size();
    if (buf_.size() > max_) {
      // Keep nothing of it: what follows up to the line feed is dropped too.
      discarding_ = true;
      buf_.clear();
      scanned_ = 0;
    }
    if (stopFd >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errno(errno).Wrap("read");
      }
      // Checked before the read, so a stop wins even when both descriptors are ready.
      if (fds[1].revents != 0) return ErrStopped();
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errno(errno).Wrap("read");
    }
    if (n == 0) return base::ErrEOF;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace norvak::askmate::mcp
