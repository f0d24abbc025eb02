/*
 * Reads and changes terminal settings through termios. The functions that change a mode first save
 * the current one and return it, and the caller hands it back to RestoreTerminal later.
 * SetRawTerminal also records that mode in process-wide state, which a background task uses to
 * restore the terminal when SIGINT arrives.
 */
#include "cli/term/term.h"

#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/task.h"

namespace norvak::cli::term {
namespace {

base::Error setMode(int fd, const termios& mode) {
  while (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    // A signal during the call is no failure, so the change is tried again.
    if (errno != EINTR) return base::Errno(errno);
  }
  return {};
}

}  // namespace

bool IsTerminal(int fd) {
  termios t;
  // The call fails on a descriptor that is not a terminal, which makes it a cheap test.
  return ::tcgetattr(fd, &t) == 0;
}

base::Result<Winsize> GetWinsize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::Errno(errno);
  return Winsize{ws.ws_row, ws.ws_col, 0, 0};
}

base::Result<State> SaveState(int fd) {
  State s;
  if (::tcgetattr(fd, &s.mode) != 0) return base::Errno(errno);
  return s;
}

base::Result<State> MakeRaw(int fd) {
  auto saved = SaveState(fd);
  if (!saved.ok()) return saved.error();
  termios raw = saved->mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // With ICRNL off, Enter arrives as a carriage return; with IXON off, ctrl-s and ctrl-q reach the
  // reader instead of stopping output.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // A read waits without a time limit and returns once at least one byte is there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (auto err = setMode(fd, raw)) return err;
  return saved;
}

base::Result<State> SetRawTerminal(int fd) {
  auto saved = MakeRaw(fd);
  if (!saved.ok()) return saved.error();
  // One waiter for the process: it restores the last raw terminal and ends the process.
  static std::mutex mu;
  static int rawFd = -1;
  static termios rawState;
  static std::once_flag started;
  {
    // Recorded before the waiter is started, so it finds a valid descriptor and mode. A later call
    // replaces both.
    std::lock_guard lock(mu);
    rawFd = fd;
    rawState = saved->mode;
  }
  std::call_once(started, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // signalfd receives a signal just while it is blocked from normal delivery; threads started
    // from here on inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) return;
    base::ProcessTasks().Go("raw terminal interrupt", [sfd](const base::Context& ctx) {
      // The second descriptor lets the task end when its context is done, without an interrupt.
      pollfd fds[2] = {{sfd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents & POLLIN) {
        std::lock_guard lock(mu);
        setMode(rawFd, rawState).IgnoreError();  // the process exits next: nobody is left to tell
        // Ends at once, without running exit handlers or static destructors.
        std::_Exit(0);
      }
      ::close(sfd);
    });
  });
  return saved;
}

base::Result<State> SetRawTerminalOutput(int fd) {
  auto saved = SaveState(fd);
  if (!saved.ok()) return saved.error();
  termios out = saved->mode;
  out.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  setMode(fd, out).IgnoreError();  // output stays as it was; the saved mode restores it either way
  return saved;
}

base::Error RestoreTerminal(int fd, const State& state) { return setMode(fd, state.mode); }

}  // namespace norvak::cli::term
