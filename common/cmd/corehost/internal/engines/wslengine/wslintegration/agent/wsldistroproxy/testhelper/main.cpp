// Stands in, inside a test distribution, for the distribution helper and the command-line
// tool. Every start is recorded in /tmp/helper.log. "proxy" writes its pid file, says it
// has started (unless /etc/helper-mode says "fail") and runs until SIGTERM, or ends with
// a fatal line and status 1 once /tmp/helper-die exists; "serve" runs until SIGTERM; anything else ends at once.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t stop = 0;

void onTerm(int) { stop = 1; }

std::string mode() {
  std::ifstream in("/etc/helper-mode");
  std::string m;
  in >> m;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  {
    std::ofstream log("/tmp/helper.log", std::ios::app);
    for (int i = 0; i < argc; i++) log << (i ? " " : "") << argv[i];
    log << "\n";
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd != "proxy" && cmd != "serve") return 0;
  signal(SIGTERM, onTerm);
  if (cmd == "proxy") {
    if (mode() == "fail") {
      fprintf(stderr, "cannot start\n");
      return 1;
    }
    std::ofstream("/run/norvak-desktop-proxy.pid") << getpid() << "\n";
    fprintf(stderr, "level=info msg=\"guestlink proxy has started\"\n");
  }
  while (!stop) {
    if (cmd == "proxy" && access("/tmp/helper-die", F_OK) == 0) {
      fprintf(stderr, "level=fatal msg=\"Cross distro service failed: gone\"\n");
      return 1;
    }
    usleep(20000);
  }
  if (cmd == "proxy") unlink("/run/norvak-desktop-proxy.pid");
  return 0;
}
