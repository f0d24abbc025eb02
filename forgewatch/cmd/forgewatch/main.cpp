// forgewatch, the build-history backend: corehost starts it without arguments and keeps it
// running; the desktop UI follows builders and builds over its pipe.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/cmdline.h"
#include "base/context.h"
#include "buildplugin/driver/cloud/cloud.h"
#include "buildplugin/driver/kubernetes/kubernetes.h"
#include "buildplugin/driver/norvak/norvak.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer.h"
#include "buildplugin/driver/remote/remote.h"
#include "common/pkg/paths/paths.h"
#include "forgewatch/bugsnag/bugsnag.h"
#include "forgewatch/buildermanager/manager.h"
#include "forgewatch/buildmanager/manager.h"
#include "forgewatch/buildstore/store.h"
#include "forgewatch/logger/logger.h"
#include "forgewatch/norvakcli/norvakcli.h"
#include "forgewatch/server/server.h"
#include "forgewatch/version/version.h"

namespace fw = norvak::forgewatch;
namespace base = norvak::base;
using fw::logger::Log;

namespace {

// Flag values for one start: main binds the fields to the flag set by address, so the struct must
// stay in place until parsing is done, and run only reads it.
struct options {
  std::string addrOrSock;
  std::string ddbackend;
  bool showVersion = false;
  std::string loglevel;
  // Comma-separated names as typed; run splits them, and an empty value leads to an empty list.
  std::string builder;
};

// A context that ends on the first interrupt or terminate signal.
std::pair<base::Context, base::CancelFunc> newSigContext(const base::Context& parent, std::thread& waiter) {
  auto [ctx, cancel] = base::WithCancel(parent);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals must be blocked before later threads start, because a thread inherits its
  // creator's mask. With one thread left unblocked, the default action could end the process
  // before sigwait takes the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter = std::thread([set, cancel = cancel, ctx = ctx] {
    int sig = 0;
    // Only a signal ends this wait, not a cancelled context, so whoever joins the waiter must be
    // sure that one arrives. If sigwait fails, sig stays 0: nothing is logged, but the context is
    // still cancelled.
    sigwait(&set, &sig);
    if (sig == SIGINT || sig == SIGTERM) Log().Infof("received signal (%s)", sig == SIGINT ? "interrupt" : "terminated");
    cancel();
  });
  return {ctx, cancel};
}

// The program's path as it was started (the installation's, not a link's target).
std::string programPath;

// Puts the "bin" folder beside the program at the front of PATH: started as /opt/app/forgewatch,
// it adds /opt/app/bin. It reads programPath, so main has to set that first.
base::Error setBinaryResourcesPath() {
  std::error_code ec;
  const auto exe = std::filesystem::absolute(programPath, ec);
  if (ec) return base::Error::New("finding the program: " + ec.message());
  const std::string candidate = (exe.parent_path() / "bin").string();
  // exists gives false both for a missing folder and for a failed check, and ec tells them apart.
  // A missing folder is no error and leaves PATH as it was.
  if (!std::filesystem::exists(candidate, ec)) {
    if (ec) return base::Error::New("checking " + candidate + ": " + ec.message());
    return {};
  }
  const char* old = std::getenv("PATH");
  const std::string path = old ? old : "";
  if (path.find(candidate) != std::string::npos) return {};
  // Programs started later find the installation's own tools first.
  const std::string next = candidate + ":" + path;
  Log().Infof("setting PATH=%s", next);
  // The 1 lets setenv replace a PATH that is already set; with 0 the call would succeed and change
  // nothing.
  if (::setenv("PATH", next.c_str(), 1) != 0) return base::Errno(errno).Wrap("setting PATH");
  return {};
}

// Runs the whole life of the process: set up logging, folder and PATH, start the server on its own
// thread, wait for a signal, then join both threads. An error return means the start failed before
// serving; a server failure exits from the serving thread instead.
base::Error run(const options& o) {
  // Answered before logging is configured or a folder is created, so asking for the version leaves
  // nothing behind.
  if (o.showVersion) {
    std::cout << fw::version::Package << " " << fw::version::Version << " " << fw::version::Revision << std::endl;
    return {};
  }
  // A bad log level is returned without a report, since reporting is only configured on the next
  // line.
  if (auto err = fw::logger::Configure(o.loglevel)) return err;
  (void)fw::bugsnag::Configure();
  // From here a failed start is also a crash report.
  auto failed = [](const base::Error& err) {
    // The wrapped error is both reported and returned, so the report and the line main logs carry
    // the same text.
    base::Error wrapped = err.Wrap("application failed to start");
    fw::bugsnag::Notify(wrapped);
    return wrapped;
  };
  Log().Infof("starting %s", "kilnview/" + std::string(fw::version::Version) + " " + std::string(fw::version::Runtime) +
                                 " windows/amd64");
  const std::string folder = norvak::paths::Home(".norvak", "kilnview");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failed(base::Error::New("creating " + folder + ": " + ec.message()));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  // Done before the command-line reference is created and the server starts, so both see the
  // changed PATH.
  if (auto err = setBinaryResourcesPath()) return failed(err);
  if (fw::bugsnag::Configured()) Log().Info("bugsnag configured");
  std::thread signals;
  // From here on, each way out of run has to join the signal thread, because destroying a joinable
  // std::thread terminates the process.
  auto [ctx, cancel] = newSigContext(base::Context::Background(), signals);
  auto ref = fw::norvakcli::Ref::New();
  if (!ref.ok()) {
    // Cancelling alone does not wake the thread in sigwait, and the join below would hang. The
    // signal sent next is blocked in this thread, so it goes to sigwait instead of killing the
    // process.
    cancel();
    ::kill(::getpid(), SIGTERM);  // ends the signal task
    signals.join();
    return failed(ref.error());
  }
  std::vector<std::string> builders;
  // Without this check the loop would turn an empty option into a list holding one empty name.
  if (!o.builder.empty()) {
    Log().Infof("listening on builders %s", o.builder);
    size_t start = 0;
    for (;;) {
      const size_t comma = o.builder.find(',', start);
      // For "a,b/n1" the first pass finds the comma at 1 and stores "a"; the second starts at 2,
      // finds none, stores "b/n1" and stops. Empty pieces are kept, so "a," gives "a" and "".
      builders.push_back(o.builder.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  fw::server::Options opts;
  opts.folder = folder;
  // Profiling follows the log level: it is on only when debug messages are enabled.
  opts.profiling = Log().logger().IsLevelEnabled(norvak::logger::Level::Debug);
  auto cliRef = *ref;
  // The factories capture copies, so the probe and the builder manager work from the same
  // reference without pointing into this function's locals.
  opts.factories.engineProbe = [cliRef] { fw::buildermanager::ProbeEngine(*cliRef); };
  opts.factories.builderManager = [cliRef]() -> base::Result<std::shared_ptr<fw::api::BuilderManager>> {
    auto m = fw::buildermanager::Manager::New(cliRef);
    if (!m.ok()) return m.error();
    return std::shared_ptr<fw::api::BuilderManager>(*m);
  };
  opts.factories.buildStore = []() -> base::Result<std::shared_ptr<fw::api::BuildStore>> {
    // The store gets a background context, so the shutdown signal does not reach it through ctx.
    auto s = fw::buildstore::Store::New(base::Context::Background(), {});
    if (!s.ok()) return s.error();
    return std::shared_ptr<fw::api::BuildStore>(*s);
  };
  opts.factories.buildManager = [builders](std::shared_ptr<fw::api::BuilderManager> bm,
                                           std::shared_ptr<fw::api::BuildStore> bs)
      -> base::Result<std::shared_ptr<fw::api::BuildManager>> {
    // The casts give null for any other implementation, so this factory relies on being handed
    // what the two factories above create. Change the concrete types together.
    auto m = fw::buildmanager::Manager::New({std::dynamic_pointer_cast<fw::buildermanager::Manager>(bm),
                                             std::dynamic_pointer_cast<fw::buildstore::Store>(bs), builders});
    if (!m.ok()) return m.error();
    return std::shared_ptr<fw::api::BuildManager>(*m);
  };
  base::Error serveErr;
  // The thread uses opts, o and serveErr by reference; this holds because run joins it before
  // returning.
  std::thread serving([&, ctx = ctx] {
    serveErr = fw::server::StartServer(ctx, o.addrOrSock, opts,
                                       [](const base::Error& err) { fw::bugsnag::Notify(err); });
    // A server error ends the process here with code 1, so main never sees it. The error is
    // reported and logged first because nothing runs after the exit.
    if (serveErr) {
      base::Error wrapped = serveErr.Wrap("failed to start server");
      fw::bugsnag::Notify(wrapped);
      Log().Logf(norvak::logger::Level::Fatal, "%v", wrapped);
      std::_Exit(1);  // other tasks still run: no exit handlers
    }
  });
  // Blocks until the signal thread cancels the context. A server that returns without an error
  // does not end this wait.
  ctx.Wait();
  Log().Info("context canceled, exiting");
  cancel();
  // Waits for StartServer to return, which its cancelled context asks for. The signal thread has
  // made its own cancel call by now, so its join is short.
  serving.join();
  signals.join();
  return {};
}

}  // namespace

// Exit codes: 0 for help, version or an orderly stop, 1 for a failed start or server, 2 for flags
// that do not parse. Path mode and drivers are set up before run, which builds paths and starts
// the server.
int main(int argc, char** argv) {
  norvak::paths::Init(norvak::paths::ModeHost);
  // The drivers the builder store's instances may name.
  norvak::buildplugin::driver::norvak::Init();
  norvak::buildplugin::driver::norvakcontainer::Init();
  norvak::buildplugin::driver::remote::Init();
  norvak::buildplugin::driver::cloud::Init();
  norvak::buildplugin::driver::kubernetes::Init();
  programPath = argv[0];
  options o;
  base::cmdline::FlagSet fs("forgewatch", base::cmdline::Style::Go);
  // The third argument is the default, so a start without arguments serves on this pipe.
  fs.StringVar(&o.addrOrSock, "socket", "", "\\\\.\\pipe\\norvakDesktopBuildServer",
               "Socket or TCP address for the build manager daemon");
  fs.StringVar(&o.ddbackend, "desktop-backend", "", "", "Path to the Desktop Backend socket");
  fs.BoolVar(&o.showVersion, "version", "", false, "Show version and exit");
  fs.StringVar(&o.loglevel, "log-level", "", "info",
               "Set the logging level (\"debug\", \"info\", \"warn\", \"error\", \"fatal\")");
  fs.StringVar(&o.builder, "builder", "", "",
               "Listen only on specific builders or nodes (builder or builder/node, multiple values separated by comma)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = fs.Parse(args)) {
    // A request for help arrives as an error value but counts as success; any other parse error
    // prints its message above the same usage text.
    if (err == base::cmdline::ErrHelp()) {
      std::fprintf(stderr, "Usage of forgewatch:\n%s", fs.GoDefaults().c_str());
      return 0;
    }
    std::fprintf(stderr, "%s\nUsage of forgewatch:\n%s", err.Message().c_str(), fs.GoDefaults().c_str());
    return 2;
  }
  if (auto err = run(o)) {
    Log().Logf(norvak::logger::Level::Fatal, "%v", err);
    return 1;
  }
  return 0;
}
