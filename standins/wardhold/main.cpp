// wardhold: the stand-in of the privileged service. It serves its backend pipe until SIGINT or
// SIGTERM and prints "ready" on standard output once it listens.
//
//   wardhold [--pipe PATH] [--record FILE] [--key-dir DIR] [--fail-move-half-way]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crash.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/wardholdclient/client.h"
#include "platform/env.h"
#include "platform/pipe.h"
#include "standins/wardhold/hyperv.h"
#include "standins/wardhold/signing.h"

namespace norvak::wardhold {
namespace {

struct Flags {
  std::string pipe{wardholdclient::kPipePath};
  std::string keyDir;
  HyperVOptions hyperv;
};

bool Parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--pipe") {
      if (!value(f.pipe)) return false;
    } else if (a == "--record") {
      if (!value(f.hyperv.recordFile)) return false;
    } else if (a == "--key-dir") {
      if (!value(f.keyDir)) return false;
    } else if (a == "--fail-move-half-way") {
      f.hyperv.failMoveHalfWay = true;
    } else {
      return false;
    }
  }
  if (f.keyDir.empty()) f.keyDir = platform::Getenv("ProgramData") + "/NorvakDesktop/wardhold";
  return true;
}

int Run(const Flags& flags) {
  // Only the signal wait below takes the stop signals (threads inherit the mask).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto log = logger::Component("wardhold");

  auto server = ipc::NewServer("wardhold", "wardhold");
  RegisterHyperVRoutes(*server, flags.hyperv);
  RegisterSigningRoutes(*server, flags.keyDir);
  auto listener = platform::ListenPipe(flags.pipe);
  if (!listener.ok()) {
    log.Errorf("listening on %s: %v", flags.pipe, listener.error());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error runErr;
  base::Task serving("wardhold", [&, ctx = ctx] { runErr = server->Run(ctx, **listener); });
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  log.Infof("received %s, stopping", strsignal(sig));
  ipc::ShutDown();
  cancel();
  serving.Join();
  if (runErr) log.Errorf("serving stopped: %v", runErr);
  return 0;
}

}  // namespace
}  // namespace norvak::wardhold

int main(int argc, char** argv) {
  norvak::base::InstallCrashHandler();
  norvak::wardhold::Flags flags;
  if (!norvak::wardhold::Parse(argc, argv, flags)) {
    std::fprintf(stderr, "usage: %s [--pipe PATH] [--record FILE] [--key-dir DIR] [--fail-move-half-way]\n", argv[0]);
    return 2;
  }
  const int rc = norvak::wardhold::Run(flags);
  // Tasks stop while the statics they may use still exist.
  norvak::base::StopProcessTasks();
  return rc;
}
