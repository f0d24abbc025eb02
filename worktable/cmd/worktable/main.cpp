// worktable, the development-environments server: corehost starts it with -watchdog and a pipe
// as its standard input, and it serves the REST API on its named pipe until that input ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/cmdline.h"
#include "base/context.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/pipe.h"
#include "worktable/client/desktopapi/desktopapi.h"
#include "worktable/pkg/analytics/analytics.h"
#include "worktable/pkg/paths/paths.h"
#include "worktable/pkg/server/server.h"
#include "worktable/pkg/watchdog/watchdog.h"

namespace base = norvak::base;
namespace wt = norvak::worktable;

namespace {

constexpr const char* kVersion = "v0.2.7";
constexpr const char* kBuildDate = "2024/02/29";

norvak::logger::ComponentLogger& log() {
  static norvak::logger::ComponentLogger l = norvak::logger::Component("worktable");
  return l;
}

[[noreturn]] void fatal(const std::string& text) {
  log().Logf(norvak::logger::Level::Fatal, "%s", text);
  std::fflush(stderr);
  std::_Exit(1);  // other tasks run: no exit handlers
}

struct options {
  std::string socket;
  std::string desktopBackend;
  bool watchdog = false;
  bool version = false;
  bool nativeAPI = false;
  std::string storeDir;
  std::string analytics;
};

// A context that ends on the first interrupt or terminate signal.
base::Context newSigContext(const base::Context& parent, base::CancelFunc& cancelOut, std::thread& waiter) {
  auto [ctx, cancel] = base::WithCancel(parent);
  cancelOut = cancel;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter = std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    log().Infof("Received signal (%s)", sig == SIGINT ? "interrupt" : "terminated");
    cancel();
  });
  return ctx;
}

std::shared_ptr<wt::analytics::Client> analyticsClient(const options& o) {
  if (o.analytics == "track") {
    return wt::analytics::NewTrackingClient(
        std::shared_ptr(wt::client::desktopapi::NewNorvakDesktopNorvakBackendClient(o.desktopBackend)));
  }
  if (o.analytics == "log") return wt::analytics::NewNoOpClient(false);
  if (o.analytics == "silent") return wt::analytics::NewNoOpClient(true);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  norvak::paths::Init(norvak::paths::ModeHost);
  options o;
  auto folder = wt::paths::NorvakDevEnvironmentsFolder();
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().Message().c_str());
    return 1;
  }
  base::cmdline::FlagSet fs("worktable", base::cmdline::Style::Go);
  fs.StringVar(&o.socket, "socket", "", "\\\\.\\pipe\\norvakDevEnvApiServer", "Path to the socket to listen to");
  fs.StringVar(&o.desktopBackend, "desktop-backend", "", "", "Path to the Desktop Backend socket");
  fs.BoolVar(&o.watchdog, "watchdog", "", false, "Setup a watchdog, used when run from Norvak Desktop");
  fs.BoolVar(&o.version, "version", "", false, "Show Zad Odar version and exit");
  fs.BoolVar(&o.nativeAPI, "native-api", "", false, "flag set by Desktop when watching processes, to be removed");
  fs.StringVar(&o.storeDir, "storeDir", "", *folder, "Folder of the development environments' records and folders");
  fs.StringVar(&o.analytics, "analytics", "", "track",
               base::Sprintf("Set to %q to print events to logs or %q to suppress entirely", "log", "silent"));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Error err = fs.Parse(args)) {
    if (err == base::cmdline::ErrHelp()) {
      std::fprintf(stderr, "Usage of worktable:\n%s", fs.GoDefaults().c_str());
      return 0;
    }
    std::fprintf(stderr, "%s\nUsage of worktable:\n%s", err.Message().c_str(), fs.GoDefaults().c_str());
    return 2;
  }
  if (o.version) {
    std::printf("Norvak Dod Odaruvorovaz version %s\n", base::Sprintf("%s (%s)", kVersion, kBuildDate).c_str());
    return 0;
  }
  if (base::Error err = wt::paths::SetDesktopEngineNorvakHost()) fatal(err.Message());
  if (base::Error err = wt::paths::SetBinaryResourcesPath(argv[0])) fatal(err.Message());

  base::CancelFunc cancel;
  std::thread signals;
  base::Context ctx = newSigContext(base::Context::Background(), cancel, signals);
  auto stop = std::make_shared<wt::watchdog::StopQueue>(1);

  std::thread serving([&o, ctx] {
    if (base::Error err = wt::server::StartServer(ctx, o.socket, o.storeDir, analyticsClient(o),
                                                             {wt::server::WithManagerOpts({wt::manager::WithVersion(kVersion)})})) fatal(err.Message());
  });
  base::Task watcher;
  if (o.watchdog) {
    if (base::Error err = wt::watchdog::Start(STDIN_FILENO, stop, &watcher)) {
      fatal("Watchdog setup failed" + err.Message());
    }
  }
  bool fromWatchdog = false;
  base::Select(ctx, {base::SelectCase::Recv<bool>(*stop, [&](std::optional<bool>) { fromWatchdog = true; })});
  log().Info(fromWatchdog ? "Received watchdog signal, exiting" : "Context canceled, exiting");
  cancel();
  // The pipe goes with the server, as a named pipe does with its last handle; the process does
  // not wait for the server's own close.
  if (auto sock = norvak::platform::PipeSocketPath(o.socket)) ::unlink(sock->c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // At once: requests in flight and jobs end with the process.
  std::_Exit(0);
}
