// wardhold: the stand-in of the privileged service. It serves its pipes until SIGINT, SIGTERM
// or a request to exit, and prints "ready" on standard output once it listens.
//
//   wardhold [--pipe PATH]... [--record FILE] [--key-dir DIR] [--fail-move-half-way]
//            [--host FILE] [--vm-dir DIR] [--state-dir DIR] [--service-name NAME] [--wmi-dir DIR]
//            [--boot-image FILE] [--no-machine]
//   wardhold --keep-vm ...   (the Hyper-V machine's keeper; started by the service itself)
//
// Without --pipe it serves both the backend pipe of the signing and data-folder client and the
// privileged-service client's pipe.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/paths/paths.h"
#include "base/context.h"
#include "base/crash.h"
#include "base/task.h"
#include "common/pkg/hvsock/hvsock.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/wardholdclient/client.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"
#include "common/pkg/windows/wmi/wmi.h"
#include "platform/env.h"
#include "platform/pipe.h"
#include "standins/wardhold/hyperv.h"
#include "standins/wardhold/machine.h"
#include "standins/wardhold/service.h"
#include "standins/wardhold/signing.h"

namespace norvak::wardhold {
namespace {

struct Flags {
  std::vector<std::string> pipes;
  std::string keyDir, recordFile;
  HyperVOptions hyperv;
  MachineOptions machine;
  ServiceOptions service;
};

bool Parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--pipe") {
      ok = value(f.pipes.emplace_back());
    } else if (a == "--record") {
      ok = value(f.recordFile);
    } else if (a == "--key-dir") {
      ok = value(f.keyDir);
    } else if (a == "--fail-move-half-way") {
      f.hyperv.failMoveHalfWay = true;
    } else if (a == "--no-machine") {
      f.hyperv.noMachine = true;
    } else if (a == "--host") {
      ok = value(f.service.hostFile);
    } else if (a == "--vm-dir") {
      ok = value(f.machine.vmDir);
    } else if (a == "--state-dir") {
      ok = value(f.machine.stateDir);
    } else if (a == "--service-name") {
      ok = value(f.service.serviceName);
    } else if (a == "--wmi-dir") {
      ok = value(f.service.wmiDir);
    } else if (a == "--boot-image") {
      ok = value(f.machine.bootImage);
    } else {
      return false;
    }
    if (!ok) return false;
  }
  std::string programData = platform::Getenv("ProgramData");
  if (f.pipes.empty()) {
    f.pipes = {std::string(wardholdclient::kPipePath), windows::serviceclient::DefaultEndpoint().PipePath};
  }
  if (f.keyDir.empty()) f.keyDir = programData + "/NorvakDesktop/wardhold";
  if (f.machine.stateDir.empty()) f.machine.stateDir = programData + "/NorvakDesktop/wardhold/vm";
  // The VM's sockets appear where the host looks for the local VM's Hyper-V sockets.
  if (f.machine.vmDir.empty()) {
    auto dir = hvsock::SocketDir();
    f.machine.vmDir = dir.ok() ? *dir : f.machine.stateDir + "/sockets";
  }
  if (f.service.wmiDir.empty()) f.service.wmiDir = windows::wmi::StandInDir();
  std::error_code ec;
  f.machine.self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return true;
}

int Run(Flags flags) {
  // Only the signal wait below takes the stop signals (threads inherit the mask).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto log = logger::Component("wardhold");

  auto recorder = std::make_shared<Recorder>(flags.recordFile);
  auto machine = std::make_shared<Machine>(flags.machine);
  flags.service.exit = [] { ::kill(::getpid(), SIGTERM); };
  auto server = ipc::NewServer("wardhold", "wardhold");
  RegisterHyperVRoutes(*server, flags.hyperv, recorder, machine);
  RegisterSigningRoutes(*server, flags.keyDir);
  RegisterServiceRoutes(*server, flags.service, recorder);
  std::vector<std::unique_ptr<netconn::SocketListener>> listeners;
  for (const std::string& pipe : flags.pipes) {
    auto listener = platform::ListenPipe(pipe);
    if (!listener.ok()) {
      log.Errorf("listening on %s: %v", pipe, listener.error());
      return 1;
    }
    listeners.push_back(std::move(*listener));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::list<base::Task> serving;
  for (auto& l : listeners) {
    serving.emplace_back("wardhold", [&server, &log, ctx = ctx, l = l.get()] {
      if (auto err = server->Run(ctx, *l)) log.Errorf("serving stopped: %v", err);
    });
  }
  WriteServiceRow(flags.service, "Running");
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  log.Infof("received %s, stopping", strsignal(sig));
  ipc::ShutDown();
  cancel();
  serving.clear();
  machine->Stop().IgnoreError();
  WriteServiceRow(flags.service, "Stopped");
  return 0;
}

}  // namespace
}  // namespace norvak::wardhold

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--keep-vm") return norvak::wardhold::KeepVM(argc, argv);
  norvak::base::InstallCrashHandler();
  // The service runs on the host and stores the registry policy in its program-data folder.
  norvak::paths::Init(norvak::paths::ModeHost);
  norvak::wardhold::Flags flags;
  if (!norvak::wardhold::Parse(argc, argv, flags)) {
    std::fprintf(stderr,
                 "usage: %s [--pipe PATH]... [--record FILE] [--key-dir DIR] [--fail-move-half-way] [--host FILE]\n"
                 "       [--vm-dir DIR] [--state-dir DIR] [--service-name NAME] [--wmi-dir DIR]\n"
                 "       [--boot-image FILE] [--no-machine]\n",
                 argv[0]);
    return 2;
  }
  const int rc = norvak::wardhold::Run(std::move(flags));
  // Tasks stop while the statics they may use still exist.
  norvak::base::StopProcessTasks();
  return rc;
}
