// balloon: the stand-in of the VM memory-balloon service on the host service pipe
// norvakVirtualization. It serves until SIGINT or SIGTERM and prints "ready" once it listens.
//
//   balloon [--pipe PATH] [--record FILE] [--memory BYTES]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/crash.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/pipe.h"
#include "standins/balloon/balloon.h"

int main(int argc, char** argv) {
  using namespace norvak;
  base::InstallCrashHandler();
  paths::Init(paths::ModeHost);
  std::string pipe = paths::HostServiceSockets().pipeDir + "\\" + paths::IntegrationTestPrefix() + "norvakVirtualization";
  balloon::Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: %s [--pipe PATH] [--record FILE] [--memory BYTES]\n", argv[0]);
      return 2;
    }
    if (a == "--pipe") {
      pipe = argv[++i];
    } else if (a == "--record") {
      o.recordFile = argv[++i];
    } else if (a == "--memory") {
      o.initial = std::strtoll(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--pipe PATH] [--record FILE] [--memory BYTES]\n", argv[0]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto log = logger::Component("balloon");
  auto listener = platform::ListenPipe(pipe);
  if (!listener.ok()) {
    log.Errorf("listening on %s: %v", pipe, listener.error());
    return 1;
  }
  balloon::Balloon b(o);
  auto server = ipc::NewServer("balloon", "balloon");
  b.Register(*server);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serving("balloon", [&, ctx = ctx] {
    if (auto err = server->Run(ctx, **listener)) log.Errorf("serving stopped: %v", err);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  log.Infof("received %s, stopping", strsignal(sig));
  ipc::ShutDown();
  cancel();
  serving.Join();
  base::StopProcessTasks();
  return 0;
}
