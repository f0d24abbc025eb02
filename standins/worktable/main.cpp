// worktable's stand-in: the watchdog side of the development-environments server. Started with
// -watchdog it reads the 69-byte handshake from its standard input, refuses a short or wrong one,
// then runs until its input ends. NORVAK_STANDIN_WORKTABLE_LINGER makes it a server that hangs:
// it stays after its input has ended, until it is killed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/pkg/watchdog/watchdog.h"
#include "standins/launchrecord/launchrecord.h"

namespace {

void waitForSignal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sig = 0;
  sigwait(&stop, &sig);
}

// Reads up to n bytes; fewer only at the end of input.
std::string readUpTo(size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t got = ::read(STDIN_FILENO, buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

int fatal(const char* why) {
  std::printf("[F] Watchdog setup failed: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (norvak::base::Error err = norvak::standins::launchrecord::Record("worktable", argc, argv)) {
    std::fprintf(stderr, "worktable: recording the launch: %s\n", err.Message().c_str());
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool watchdog = false;
  for (int i = 1; i < argc; ++i) watchdog = watchdog || std::string_view(argv[i]) == "-watchdog";
  std::printf("worktable stand-in started\n");
  if (!watchdog) {
    waitForSignal();
    return 0;
  }
  const std::string handshake = readUpTo(norvak::watchdog::kHandshake.size());
  if (handshake.size() < norvak::watchdog::kHandshake.size()) return fatal("Failed to read watchdog handshake");
  if (handshake != norvak::watchdog::kHandshake) return fatal("Watchdog handshake failed");
  char buf[256];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  if (const char* linger = std::getenv("NORVAK_STANDIN_WORKTABLE_LINGER"); linger && *linger) {
    waitForSignal();
    return 0;
  }
  std::printf("Received watchdog signal, exiting\n");
  return 0;
}
