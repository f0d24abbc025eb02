#include "common/pkg/watchdog/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace norvak::watchdog {

base::Result<Pipe> New() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Wrap(base::Errno(errno), "creating a pipe");
  Pipe p{std::make_shared<base::PipeFile>(fds[0]), std::make_shared<base::PipeFile>(fds[1])};
  // A pipe holds far more than the handshake: the one write completes at once.
  if (base::Error err = p.closer->Write(kHandshake)) {
    p.reader->Close().IgnoreError();
    p.closer->Close().IgnoreError();
    return base::Wrap(err, "writing handshake");
  }
  return p;
}

}  // namespace norvak::watchdog
