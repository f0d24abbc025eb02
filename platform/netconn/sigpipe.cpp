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

SigpipeHold::~SigpipeHold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void SigpipeHold::Drop() {
  const int code = errno;
  timespec zero{};
  while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
  }
  errno = code;
}

}  // namespace norvak::netconn
