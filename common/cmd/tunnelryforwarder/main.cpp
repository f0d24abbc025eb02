// The VM end of the published ports' data connection:
//
//   tunnelry-forwarder SOCKET
//
// dials the host's data connection at SOCKET (again whenever it ends) and serves the channels
// the host opens on it by dialling their destinations here, inside the VM. Ends on SIGTERM or
// SIGINT, or with the VM.
#include <signal.h>

#include <cstdio>

#include "base/context.h"
#include "base/task.h"
#include "common/pkg/tunnelrycontrol/multiplex/multiplex.h"

int main(int argc, char** argv) {
  using namespace norvak;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  // The signals are taken by one task, before any other thread exists to receive them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serving("tunnelry-forwarder", [ctx = ctx, path = std::string(argv[1]), cancel = cancel] {
    tunnelrycontrol::multiplex::Forwarder forwarder(nullptr);
    if (auto err = forwarder.Connect(ctx, path)) std::fprintf(stderr, "tunnelry-forwarder: %s\n", err.Message().c_str());
    cancel();
    // Wakes the signal wait below when the forwarder ended on its own.
    ::kill(::getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  serving.Join();
  return 0;
}
