// forgewatch's stand-in: the build-history backend as its supervisor sees it. It writes the text
// of NORVAK_STANDIN_FORGEWATCH_OUTPUT (if any) to its standard error, then exits with the status
// in NORVAK_STANDIN_FORGEWATCH_EXIT when that is set, or else runs until it is stopped.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/launchrecord/launchrecord.h"

int main(int argc, char** argv) {
  if (norvak::base::Error err = norvak::standins::launchrecord::Record("forgewatch", argc, argv)) {
    std::fprintf(stderr, "forgewatch: recording the launch: %s\n", err.Message().c_str());
  }
  if (const char* out = std::getenv("NORVAK_STANDIN_FORGEWATCH_OUTPUT")) {
    const std::string text = out;
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  if (const char* code = std::getenv("NORVAK_STANDIN_FORGEWATCH_EXIT"); code && *code) return std::atoi(code);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
