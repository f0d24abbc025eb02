/*
 * Reads, writes and switches terminal modes on a plain file descriptor. Whether it is a terminal
 * is determined at construction and then steers the other calls. SetRawTerminal keeps the earlier
 * mode in state_, which RestoreTerminal later applies; without a saved mode, restoring does
 * nothing.
 */
#include "cli/streams/streams.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/pkg/logger/logger.h"

namespace norvak::cli::streams {
namespace {

// A NORAW that is set but empty counts as unset.
bool noRaw() {
  const char* v = std::getenv("NORAW");
  return v && *v;
}

}  // namespace

commonStream::commonStream(int fd) : fd_(fd), isTerminal_(term::IsTerminal(fd)) {}

void commonStream::RestoreTerminal() {
  if (state_) term::RestoreTerminal(fd_, *state_).IgnoreError();  // a terminal that refuses is left as it is
}

base::Result<size_t> In::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    // Zero is a success too and means end of input.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Errno(errno);
  }
}

base::Error In::Close() { return ::close(fd_) == 0 ? base::Error() : base::Errno(errno); }

base::Error In::SetRawTerminal() {
  if (!isTerminal_ || noRaw()) return {};
  auto st = term::SetRawTerminal(fd_);
  if (!st.ok()) {
    // Drops a mode saved by an earlier call, so RestoreTerminal won't apply it after this failure.
    state_.reset();
    return st.error();
  }
  state_ = *st;
  return {};
}

base::Error In::CheckTty(bool attachStdin, bool ttyMode) const {
  if (ttyMode && attachStdin && !isTerminal_) {
    return base::Error::New(
        "the input device is not a TTY.  If you are using mintty, try prefixing the command with 'winpty'");
  }
  return {};
}

base::Error Out::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    // A write may take only part of the data; the loop continues with the rest.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

base::Error Out::SetRawTerminal() {
  if (!isTerminal_ || noRaw()) return {};
  auto st = term::SetRawTerminalOutput(fd_);
  if (!st.ok()) {
    state_.reset();
    return st.error();
  }
  state_ = *st;
  return {};
}

std::pair<uint32_t, uint32_t> Out::GetTtySize() const {
  if (!isTerminal_) return {0, 0};
  auto ws = term::GetWinsize(fd_);
  if (!ws.ok()) {
    logger::Component("streams").WithField("error", ws.error().Message()).Debug("Error getting TTY size");
    return {0, 0};
  }
  // Height comes first, then width.
  return {ws->Height, ws->Width};
}

In NewIn(int fd) { return In(fd); }
Out NewOut(int fd) { return Out(fd); }

}  // namespace norvak::cli::streams
