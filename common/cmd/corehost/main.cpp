// corehost: the backend service. `corehost run` is the backend itself; it serves the
// backend API on its host pipe until SIGINT or SIGTERM.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/crash.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/pipe.h"

namespace norvak::corehost {
namespace {

constexpr int kExitHealthy = 0;
constexpr int kExitUnhandledError = 150;
constexpr int kExitInitFailed = 151;

// Blocks the stop signals in every thread (threads inherit the mask), so that only the
// signal descriptor below takes them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Run() {
  sigset_t stop_signals = BlockStopSignals();
  paths::Init(paths::ModeHost);
  // The console form whatever standard error is: the monitor copies these lines into its own
  // log, and the file form is the file hook's. Colours still follow the terminal.
  logger::ProcessLogger()->SetFormatter(
      std::make_shared<logger::desktopFormatter>("main", true, logger::ConsoleTimeLayout));
  auto log = logger::Component("main");

  auto server = ipc::NewServer("BackendAPI", "BackendCMD");
  server->DenyAllOnRoutesWithoutMiddleware();
  server->SetBuiltinRouteInterceptors({handlers::AllowHost});

  const std::string pipe = paths::HostServiceSockets().Backend();
  auto socket_path = platform::PipeSocketPath(pipe);
  auto listener = platform::ListenPipe(pipe);
  if (!listener.ok()) {
    log.Errorf("listening on %s: %v", pipe, listener.error());
    return kExitInitFailed;
  }
  log.Infof("backend API on %s (%s)", pipe, socket_path.ok() ? *socket_path : std::string("?"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Done when the backend API stops serving on its own: corehost cannot live without it.
  auto [served, serving_ended] = base::WithCancel(base::Context::Background());
  base::Error run_err;
  base::Task serving("Backend API", [&, ctx = ctx, serving_ended = serving_ended] {
    run_err = server->Run(ctx, **listener);
    serving_ended();
  });

  int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) {
    log.Errorf("watching the stop signals: %v", base::Errno(errno));
    cancel();
    serving.Join();
    return kExitInitFailed;
  }
  pollfd fds[2] = {{signals, POLLIN, 0}, {served.DoneFd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  int rc = kExitHealthy;
  signalfd_siginfo info{};
  if (fds[0].revents != 0 && read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    log.Infof("received %s, stopping", strsignal(static_cast<int>(info.ssi_signo)));
  } else {
    rc = kExitUnhandledError;
  }
  close(signals);
  ipc::ShutDown();
  cancel();
  serving.Join();
  if (run_err) {
    log.Errorf("backend API stopped: %v", run_err);
    rc = kExitUnhandledError;
  }
  return rc;
}

}  // namespace
}  // namespace norvak::corehost

int main(int argc, char** argv) {
  norvak::base::InstallCrashHandler();
  if (argc < 2 || std::string_view(argv[1]) != "run") {
    std::fprintf(stderr, "usage: %s run\n", argv[0]);
    return 2;
  }
  const int rc = norvak::corehost::Run();
  // Tasks stop while the statics they may use still exist.
  norvak::base::StopProcessTasks();
  return rc;
}
