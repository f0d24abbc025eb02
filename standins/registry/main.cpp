// registryd: the loopback registry stand-in as a program, for real clients (podman, skopeo)
// and benchmarks. Prints its address on the first line of its output and serves until its
// input ends or it is told to stop.
//
//   registryd [-address 127.0.0.1:0] [-user name:password]... [-token] [-redirect-blobs]
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "standins/registry/registry.h"

int main(int argc, char** argv) {
  norvak::standins::registry::Options options;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-address" && i + 1 < argc) {
      options.address = argv[++i];
    } else if (arg == "-user" && i + 1 < argc) {
      std::string v = argv[++i];
      auto colon = v.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "registryd: -user wants name:password\n");
        return 2;
      }
      options.users[v.substr(0, colon)] = v.substr(colon + 1);
    } else if (arg == "-token") {
      options.token_auth = true;
    } else if (arg == "-redirect-blobs") {
      options.redirect_blobs = true;
    } else {
      std::fprintf(stderr, "registryd: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  auto server = norvak::standins::registry::Server::Start(options);
  if (!server.ok()) {
    std::fprintf(stderr, "registryd: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->URL().c_str());
  std::fflush(stdout);
  // Input ending stops the program as a signal does, so a test's pipe is enough to end it.
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) input_open = false;
    }
  }
  (*server)->Close();
  return 0;
}
