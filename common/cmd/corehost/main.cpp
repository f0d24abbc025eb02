// corehost: the backend service. Started with `run` it is the backend itself; started without,
// it is the monitor that runs the backend as its child and keeps its output in a log file.
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crash.h"
#include "base/format.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/monitor/monitor.h"
#include "common/cmd/corehost/internal/procsignal/procsignal.h"
#include "common/cmd/corehost/internal/startup/startup.h"
#include "common/cmd/corehost/internal/systemproxy/ieproxy/ieproxy.h"
#include "common/cmd/corehost/internal/systemproxy/pac/pac.h"
#include "common/pkg/grpcengine/grpcengine.h"
#include "common/pkg/ipc/transport.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/settingsschema/settingsschema.h"
#include "common/pkg/version/version.h"
#include "platform/fdtable.h"

namespace {

// The program's own file, whatever argument 0 says (a bare name found on PATH, or a path
// relative to a folder the monitor may not be in).
std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// PAC scripts run in a child of this same program, started with kPACEvaluator.
constexpr std::string_view kPACEvaluator = "pac-eval";

void usePACEvaluator(const std::string& self) {
  using namespace norvak::corehost::systemproxy;
  pac::Options options;
  options.evaluator = {self, std::string(kPACEvaluator)};
  auto resolver = std::make_shared<pac::Resolver>(std::move(options));
  ieproxy::SetPACResolver([resolver](std::string_view pacURL, std::string_view target) {
    return resolver->Resolve(pacURL, target);
  });
}

int backend(std::vector<std::string> args) {
  using namespace norvak;
  // Work that only fills the process's own tables runs beside the start rather than before
  // it: the redaction of the first log line wants the user's identity and the URL pattern
  // (each made once, whoever asks first), and the organisation settings schema is built into
  // the type registry, whose lookups by name would build it on demand all the same.
  base::Task warmUp("start warm-up", [] {
    (void)obfuscate::ObfuscateString("https://warm.invalid/");
    (void)settingsschema::Register();
  });
  usePACEvaluator(args[0]);
  paths::Init(paths::ModeHost);
  // The console form whatever standard error is: the monitor copies these lines into its own
  // log, and the file form is the file hook's. Colours still follow the terminal.
  logger::ProcessLogger()->SetFormatter(
      std::make_shared<logger::desktopFormatter>("main", true, logger::ConsoleTimeLayout));
  return corehost::startup::runBackend(base::Context::Background(), args);
}

int monitor(const std::string& self, std::vector<std::string> args) {
  using namespace norvak;
  if (paths::CurrentMode() == paths::ModeUnset) paths::Init(paths::ModeHost);
  base::Error err = corehost::monitor::runMonitor(self, args, {paths::HostLogDir()});
  if (err) std::printf("%s\n", err.Message().c_str());
  return corehost::monitor::ExitCode(err);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of the backend's: the evaluator is a child that runs one script and exits.
  if (argc > 1 && argv[1] == kPACEvaluator) return norvak::corehost::systemproxy::pac::RunEvaluator();
  // Most of the many tasks idle; an arena each (glibc gives up to eight per core) keeps memory
  // that a few shared arenas would not.
  mallopt(M_ARENA_MAX, 4);
  // While it has one thread: the VM's connections and the services' sockets come all at once.
  norvak::platform::ReserveFileDescriptors(1024);
  norvak::corehost::procsignal::BlockStopSignals();
  // Before the first channel or server: gRPC's own engine would start a thread per processor.
  norvak::grpcengine::Install();
  // Peers that log who called them see which product and release did.
  norvak::ipc::SetDefaultUserAgent(
      norvak::base::Sprintf("Norvak-Desktop/%s (%s; %s)", norvak::version::kAppVersion, "Windows", "amd64"));
  norvak::base::InstallCrashHandler();
  const std::string self = selfPath();
  if (self.empty()) {
    std::fprintf(stderr, "corehost: cannot find its own program file\n");
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc;
  if (!args.empty() && args[0] == "run") {
    args[0] = self;  // the program path, then the flags behind `run`
    rc = backend(std::move(args));
  } else {
    rc = monitor(self, std::move(args));
  }
  // Tasks stop while the statics they may use still exist.
  norvak::base::StopProcessTasks();
  return rc;
}
