#include "common/pkg/logger/childoutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/loop.h"

namespace norvak::logger {

base::Result<std::unique_ptr<ChildOutput>> ChildOutput::Attach(base::Command& cmd, std::shared_ptr<Writer> to) {
  auto out = AttachStream(cmd.Stdout, std::move(to));
  if (out.ok()) cmd.Stderr = cmd.Stdout;
  return out;
}

base::Result<std::unique_ptr<ChildOutput>> ChildOutput::AttachStream(base::Stdio& stream, std::shared_ptr<Writer> to) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errno(errno);
  stream = base::Stdio::Fd(fds[1]);
  return std::unique_ptr<ChildOutput>(new ChildOutput(fds[0], fds[1], std::move(to)));
}

struct ChildOutput::Carrying {
  int fd = -1;
  std::shared_ptr<Writer> to;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::LoopRegistration watch;

  // On a worker, whenever the pipe has something: carries what it holds, and at its end lets
  // the descriptor go.
  void Carry() {
    char buf[32 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;  // called again when more comes
      if (n <= 0) break;
      // A writer that fails loses the rest of this chunk only: the child must not block.
      to->Write(std::string_view(buf, static_cast<size_t>(n))).IgnoreError();
    }
    base::LoopRegistration w;
    {
      std::lock_guard l(mu);
      w = std::move(watch);
    }
    w.Reset();  // from its own callback it does not wait; the descriptor is watched no more
    ::close(fd);
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
};

ChildOutput::ChildOutput(int readFd, int writeFd, std::shared_ptr<Writer> to)
    : writeFd(writeFd), carrier(std::make_shared<Carrying>()) {
  carrier->fd = readFd;
  carrier->to = std::move(to);
  ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
  // Under the lock: the end of the pipe, which takes the registration, may come at once.
  std::lock_guard l(carrier->mu);
  carrier->watch = base::EventLoop::Process().WatchFd("child output", readFd, base::kLoopReadable,
                                                      [c = carrier](uint32_t) { c->Carry(); });
}

void ChildOutput::Started() {
  if (writeFd >= 0) ::close(writeFd);
  writeFd = -1;
}

ChildOutput::~ChildOutput() {
  Started();
  std::unique_lock l(carrier->mu);
  carrier->cv.wait(l, [&] { return carrier->done; });
}

}  // namespace norvak::logger
