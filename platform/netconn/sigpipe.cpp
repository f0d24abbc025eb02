#include "platform/netconn/sigpipe.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace norvak::netconn {

SigpipeHold::SigpipeHold() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeHold::~SigpipeHold() {
  // A write can raise SIGPIPE and still report bytes: a splice into a socket sends its pieces
  // one by one and counts those that went before the reader was found gone, and a write to a
  // pipe does the same. Raised on this thread while it was held, it is ours to drop, or it ends
  // the process the moment the mask is back. The failed write's errno is the caller's to read.
  const int code = errno;
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) Drop();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = code;
}

void SigpipeHold::Drop() {
  const int code = errno;
  timespec zero{};
  while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
  }
  errno = code;
}

}  // namespace norvak::netconn
