#include "common/pkg/logger/childoutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

ChildOutput::ChildOutput(int readFd, int writeFd, std::shared_ptr<Writer> to)
    : writeFd(writeFd), carrier("child output", [readFd, to = std::move(to)] {
        char buf[32 * 1024];
        for (;;) {
          ssize_t n = ::read(readFd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          // A writer that fails loses the rest of this chunk only: the child must not block.
          to->Write(std::string_view(buf, static_cast<size_t>(n))).IgnoreError();
        }
        ::close(readFd);
      }) {}

void ChildOutput::Started() {
  if (writeFd >= 0) ::close(writeFd);
  writeFd = -1;
}

ChildOutput::~ChildOutput() {
  Started();
  carrier.Join();
}

}  // namespace norvak::logger
