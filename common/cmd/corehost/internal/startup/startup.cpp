#include "common/cmd/corehost/internal/analytics/client.h"
#include "common/cmd/corehost/internal/startup/startup.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/systemproxy/systemproxieswatcher/systemproxieswatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/format.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/app/files.h"
#include "common/cmd/corehost/internal/app/reset.h"
#include "common/cmd/corehost/internal/config/signin.h"
#include "common/cmd/corehost/internal/containerddefaults/containerddefaults.h"
#include "common/cmd/corehost/internal/deprecated/migrations/migrations.h"
#include "common/cmd/corehost/internal/locks/locks.h"
#include "common/cmd/corehost/internal/logwrite/logwrite.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"
#include "common/cmd/corehost/internal/procsignal/procsignal.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/sys/sys.h"
#include "common/cmd/corehost/internal/workbench/workbench.h"
#include "common/pkg/errordef/encoding.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/services/services.h"
#include "common/pkg/system/system.h"
#include "platform/env.h"
#include "platform/programpages.h"

namespace norvak::corehost::startup {
namespace {

using config::Completed;

// From "backend started" to the second release of the program's pages: the engines' first start
// has reached its wait for the VM well before, and a WSL engine has started.
constexpr base::Duration kStartSettles = std::chrono::seconds(3);

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("main");
  return log;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("backend", {});
  return h;
}

bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

std::string errorFile() { return paths::UserPaths().LocalDir(errordef::kErrorFileName); }

// The cancel function of one backend: ends it exactly once, after the engines' orderly stop.
class canceller {
 public:
  canceller(std::shared_ptr<Completed> c, base::CancelCauseFunc cancelCause, base::Context initCtx)
      : c(std::move(c)), cancelCause(std::move(cancelCause)), initCtx(std::move(initCtx)) {}

  void operator()(base::Error cause, std::source_location from = std::source_location::current()) {
    if (!state.NotDone()) return;
    Log().Infof("backend cancelling with error: %v", cause);
    Log().Infof("backend cancelled from %s:%d\n", from.file_name(), static_cast<int>(from.line()));
    if (!c->Engines) {
      cancelCause(cause);
      return;
    }
    try {
      // The last heartbeat goes out while the engine can still answer its collectors.
      if (c->Analytics) c->Analytics->SendShutdownHeartbeatAndUsage(initCtx);
      if (base::Error err = c->Engines->Shutdown(initCtx)) Log().Warnf("stopping the engines: %v", err);
    } catch (...) {
      cancelCause(cause);
      throw;
    }
    cancelCause(cause);
  }

  std::function<void(base::Error)> func() {
    return [this](base::Error cause) { (*this)(std::move(cause)); };
  }

 private:
  std::shared_ptr<Completed> c;
  base::CancelCauseFunc cancelCause;
  base::Context initCtx;
  // Filled by the assembly, but the cancel function exists before it; its own flag serves
  // the time before.
  config::CancelState state;
};

// `signalled` ends with a stop signal: a window that waits for a user who is away must not
// keep the process from stopping.
void reportError(const base::Error& err, const Completed& c, const base::Context& signalled) {
  Log().Infof("backend crashed, dumping error to file and reporting to user: %v", err);
  // A backend that will not serve says so to the callers it holds, rather than keeping them
  // while the window waits for the user.
  if (c.Config.BackendPipe) c.Config.BackendPipe->Close();
  // The file is read back by the UI: it gets the same redacted form as the window.
  if (auto werr = errordef::WriteErrorToFile(report::Redacted(err), errorFile()))
    Log().Warnf("writing the error file for the UI: %v", werr);
  if (!c.ErrorReporter) return;
  auto chosen = c.ErrorReporter->ReportErrorToUser(signalled, err);
  if (!chosen.ok()) {
    Log().Warnf("showing error to user: %v", chosen.error());
    return;
  }
  if (*chosen != "Reset to factory defaults" || !c.App) return;
  if (base::Error e = c.App->Reset(base::Context::Background())) Log().Warnf("resetting app: %v", e);
  if (c.Alert) {
    if (base::Error e = c.Alert->DisplayInfoMessageBox(
            "Factory reset",
            "The factory reset of Norvak Desktop has completed successfully, please close this dialog and then "
            "restart the application.")) {
      Log().Warnf("informing user of factory reset:%v", e);
    }
  }
}

void addBackendBinToPath() {
  auto bin = paths::InstallPaths().BinResourcesPath();
  if (!bin.ok()) {
    Log().WithError(bin.error()).Warn("Could not add bin resources to PATH");
    return;
  }
  // The host's own list separator: the bin folder comes first.
  const std::string path = *bin + ":" + platform::Getenv("PATH");
  if (base::Error e = platform::Setenv("PATH", path)) {
    Log().WithError(e).Warn("Could not add bin resources to PATH");
  }
}

// The legacy settings conversion moves proxy passwords to the credential store its document
// names; without a store it failed at every legacy file with a proxy address, and the start
// with it.
deprecated::migrations::Hooks legacyMigrationHooks() {
  auto source = std::make_shared<deprecated::migrations::ProxySettingsSource>();
  deprecated::migrations::Hooks h;
  h.installProxySource = [source](deprecated::migrations::ProxySettingsSource s) -> std::function<void()> {
    *source = std::move(s);
    return [source] { *source = nullptr; };
  };
  h.storeProxyCredentials = [source](const std::vector<std::string>& addresses) {
    return config::StoreProxyCredentials(addresses, *source ? (*source)().CredentialHelper : std::string());
  };
  return h;
}

struct initResult {
  std::shared_ptr<settingsloader::SettingsLoader> loader;
  std::function<void()> unlock = [] {};
  // Null when the lock was not taken or the pipe could not be opened (the services then try).
  std::shared_ptr<server::BackendPipe> pipe;
  base::Error err;
};

// The Backend API's pipe as soon as this backend is the only one: its callers wait on "/ping".
std::shared_ptr<server::BackendPipe> openBackendPipe(const base::Context& ctx) {
  auto listener = ::norvak::services::ListenUnix(ctx, paths::HostServiceSockets().Backend());
  if (!listener.ok()) {
    Log().Warnf("opening the backend API's pipe early: %v", listener.error());
    return nullptr;
  }
  return server::BackendPipe::Open(std::move(*listener));
}

initResult initBackend(const base::Context& initCtx, const std::function<void(base::Error)>& cancel,
                       const inject::BackendOptions& options, std::shared_ptr<telemetrylink::Telemetry> telemetry,
                       Completed& c) {
  initResult r;
  std::vector<base::Error> errs_;
  paths::Init(paths::ModeHost);
  addBackendBinToPath();
  auto [unlock, lockErr] = lockDaemon();
  r.unlock = unlock;
  if (lockErr == errAlreadyRunning()) {
    r.err = lockErr;
    return r;
  }
  errs_.push_back(lockErr);
  if (!lockErr) r.pipe = openBackendPipe(initCtx);
  // A factory reset that died half-way is put back before anything reads the settings.
  if (base::Error e = app::RecoverInterruptedReset(app::DefaultResetPaths().journalPath)) {
    errs_.push_back(errs().Wrap(e, "recovering an interrupted factory reset"));
  }
  ::signal(SIGPIPE, SIG_IGN);
  (void)paths::UserID();
  if (base::Error e = deprecated::migrations::Do(legacyMigrationHooks())) {
    errs_.push_back(errs().Wrap(e, "doing migrations"));
  }
  bool windowsHome = false;
  if (auto info = system::GetSystemInfo(); info.ok()) {
    windowsHome = info->IsWindowsHome;
  } else {
    errs_.push_back(errs().Wrap(info.error(), "retrieving system info"));
  }
  std::error_code ec;
  const bool freshInstall = !std::filesystem::exists(paths::UserPaths().GroupDir("settings-store.json"), ec);
  if (freshInstall) Log().Info("fresh install: no settings store yet");
  c.FreshInstall = freshInstall;
  r.loader = settingsloader::New(nullptr, settings::CurrentHost(windowsHome), config::CloudSettingsOptions());
  if (base::Error e = r.loader->Initialize(initCtx)) {
    errs_.push_back(errs().Wrap(e, "initializing settings loader and loading startup providers"));
  }
  if (options.AddHostNorvakInternalRegistry) {
    if (base::Error e = r.loader->Update({{"AddHostNorvakInternalRegistry", true}}, "backend.main")) {
      errs_.push_back(
          errs().Wrap(e, "updating setting adding the host norvak internal registry to daemon configuration"));
    }
  }
  httpclient::UseSettingsLoader(r.loader);
  c = config::NewBackendConfig({initCtx, cancel, r.loader, options, telemetry, r.pipe});
  c.Tracker->SetTabValue("state", base::json::Any{{"Starting", true}, {"Restart", false}});
  if (base::Error e = c.CmdlineConfiguration->Initialize(false)) {
    errs_.push_back(errs().Wrap(e, "initializing cli binaries configuration"));
  }
  if (base::Error e = c.Forgewatch->Initialize()) errs_.push_back(errs().Wrap(e, "initializing norvak build"));
  if (base::Error e = c.APIProxyServer->Initialize(initCtx)) {
    errs_.push_back(errs().Wrap(e, "initializing api proxy server"));
  }
  if (c.IdleMonitor) {
    if (base::Error e = c.IdleMonitor->Initialize()) errs_.push_back(errs().Wrap(e, "initializing idle monitor"));
  }
  if (base::Error e = c.Services->Initialize()) errs_.push_back(errs().Wrap(e, "initializing services"));
  if (base::Error e = c.App->Initialize()) errs_.push_back(errs().Wrap(e, "initializing app"));
  if (c.InitializeUpdater) {
    // Only the tracker and the idle monitor are vital: a backend whose updater cannot start
    // still runs, and answers update checks with what it knows.
    if (base::Error e = c.InitializeUpdater(initCtx)) Log().Warnf("initializing updater: %v", e);
  }
  if (base::Error e = c.Watcher->Initialize()) {
    errs_.push_back(errs().Wrap(e, "initializing registry key watcher on windows"));
  }
  r.err = errs().Join(std::move(errs_));
  return r;
}

base::Error checkCompatibility(const Completed& c) {
  for (const auto& result : c.Compatibility->CheckCompatibility()) {
    if (!result.Failed) continue;
    if (result.Fatal) {
      static const errordef::Helper compat = errordef::NewHelper("compatibility", {});
      base::Error cause = result.Error ? result.Error
                                       : base::Errorf("required compatibility check: %s", result.Title);
      return compat.WithRecovery(cause, std::make_shared<recovery::Recovery>("", result.Title, result.Message,
                                                                             std::vector<recovery::Action>{"Quit"}));
    }
    if (!c.Alert->IsOptedOut(result.AutoOptoutID)) {
      if (base::Error e = c.Alert->DisplayWarningMessageBox(result.Title, result.Message)) {
        Log().Warnf("error displaying compatibility warning: %v", e);
      }
    }
    if (!result.AutoOptoutID.empty()) c.Alert->OptOutMessageBox(result.AutoOptoutID);
  }
  return {};
}

int earlyExitChecks(const base::Error& initErr, const Completed& c, const base::Context& signalled) {
  if (initErr && initErr == errAlreadyRunning()) {
    if (c.Options.WithFrontend) {
      // This process has no assembled configuration: a launcher of its own asks for the
      // dashboard.
      electron::Launcher ui(config::FrontendExecutable);
      if (base::Error e = ui.OpenDetached("dashboard", {"--reason=with-frontend"})) Log().Errorf("opening dashboard: %v", e);
    }
    return kExitHealthy;
  }
  if (initErr) {
    reportError(errs().Wrap(initErr, "initializing backend"), c, signalled);
    return kExitInitFailed;
  }
  if (::unlink(errorFile().c_str()) != 0 && errno != ENOENT) {
    reportError(errs().Wrap(base::PathErrno("remove", errorFile(), errno), "removing " + errorFile()), c, signalled);
    return kExitUnhandledError;
  }
  if (base::Error e = checkCompatibility(c)) {
    reportError(errs().Wrap(e, "checking compatibility"), c, signalled);
    return kExitUnhandledError;
  }
  return -1;
}

// The image store a fresh installation starts with. Only what changes is stored, and a store
// that refuses it fails the start: the engine would otherwise start with another image store
// than the one the settings will show.
base::Error setFreshInstallContainerdDefaults(const base::Context& ctx, const Completed& c,
                                              settingsloader::SettingsLoader& loader) {
  const bool byDefault = c.Features->IsEnabled(ctx, "ContainerdEnableByDefault");
  const bool afterReset = c.Features->IsEnabled(ctx, "ContainerdEnableAfterReset");
  const containerddefaults::Settings current =
      component::NewSettings<containerddefaults::Settings>(c.ComponentFactory)->Get();
  const auto [use, last] = containerddefaults::GetContainerdDefaults(current, std::nullopt,
                                                                     containerddefaults::FreshInstall, byDefault,
                                                                     afterReset);
  settingsloader::Values changed;
  if (use != current.UseContainerdSnapshotter) changed["UseContainerdSnapshotter"] = use;
  if (last && last != current.LastContainerdSnapshotterEnable) changed["LastContainerdSnapshotterEnable"] = *last;
  if (changed.empty()) return {};
  return loader.Update(changed, "backend.main.containerd");
}

// A debugging value of a VM log report as the log line shows it.
std::string debuggingText(const errordef::DesktopError& err, std::string_view key) {
  auto v = err->GetDebuggingData(key);
  if (!v) return "<nil>";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// What the VM log files report: a source that ended is only noted; a crash inside the VM ends
// the backend with the crashed component's name for the user.
logwrite::FailureHandler vmLogFailureHandler(canceller& cancel, settingsloader::SettingsLoader& loader) {
  return [&cancel, &loader](const errordef::DesktopError& err) {
    if (err.Message().find("terminated") != std::string::npos) {
      Log().Infof("%v: %v", base::Error(err), debuggingText(err, "details"));
      return;
    }
    Log().Errorf("%v: %v", base::Error(err), debuggingText(err, "report"));
    // The report leaves the machine with crash reports: secrets and personal data stay behind.
    base::json::Any settings = base::json::Any::object();
    for (const auto& [key, value] : loader.GetSettings()) settings[key] = obfuscate::ObfuscateKV(key, value);
    err->AddDebuggingData("settings", std::move(settings));
    static const errordef::Helper vm = errordef::NewHelper("vm", {});
    recovery::Metadata about;
    about.ComponentName = err->Component();
    cancel(vm.WithRecovery(err, recovery::VMHasShutdown->WithMetadata(about)));
  };
}

// What `start` leaves running, ended when the run ends.
struct runTasks {
  logwrite::RingFollow vmLogs;
  // The services' run, which no thread waits for; closed once it has ended.
  ::norvak::services::StartFunc services;
  std::shared_ptr<base::Channel<bool>> servicesEnded;
  // Waits for the engines' gate; closed once the engines have ended.
  base::ChannelWatch enginesGate;
  std::shared_ptr<base::Channel<bool>> enginesEnded;
  base::ChannelWatch remoteFeatures;
  base::LoopRegistration settledPages;
};

base::Error start(const base::Context& ctx, canceller& cancel, hooks& h, const Completed& c,
                  settingsloader::SettingsLoader& loader, runTasks& tasks) {
  auto wrap = [](const base::Error& e, std::string_view text) { return errs().Wrap(e, text); };
  config::startupSettings settings = c.StartupSettings->Get();
  if (base::Error e = c.HttpClient->Initialize(ctx)) return wrap(e, "configuring system proxy");
  systemproxy::StartProcessProxy();
  systemproxy::systemproxieswatcher::StartInBackground(ctx);
  if (base::Error e = c.Watcher->Start(ctx)) return wrap(e, "starting windows registry key watchers");
  auto vmLogs = logwrite::WriteAndRotateLogs(ctx, vmLogFailureHandler(cancel, loader));
  if (!vmLogs.ok()) return wrap(vmLogs.error(), "configuring logs");
  tasks.vmLogs = std::move(*vmLogs);
  const config::featureSettings features = c.FeatureSettings->Get();
  const bool signInFirst = features.HasAdminOptions || (features.ContainerIsolation && features.IsSealcellSupportedOnHost);
  auto appData = paths::AppData();
  if (!appData.ok()) return wrap(appData.error(), "writing locks to locked-directories");
  if (base::Error e = locks::WriteTo(*appData + "/locked-directories")) {
    return wrap(e, "writing locks to locked-directories");
  }
  c.DesktopStateTracker->SendStateNow();
  if (c.FreshInstall) {
    if (base::Error e = setFreshInstallContainerdDefaults(ctx, c, loader)) return wrap(e, "updating containerd settings");
    settings = c.StartupSettings->Get();
  }

  if (base::Error e = pidfile::ShutdownLeakedProcesses()) return wrap(e, "shutting down leaked processes");

  auto begin = c.Services->Begin(ctx, cancel.func());
  if (!begin.ok()) return wrap(begin.error(), "starting services");
  tasks.services = *begin;
  tasks.servicesEnded = std::make_shared<base::Channel<bool>>(0);
  tasks.services(ctx, [ended = tasks.servicesEnded, &cancel](base::Error err) {
    if (err && !isCancellation(err)) cancel(errs().Wrap(err, "running services"));
    ended->Close();
  });

  // A run on a CI machine never asks the flag service nor reads its cache.
  if (c.RemoteFeatures && platform::LookupEnv("CI").value_or("").empty()) {
    tasks.remoteFeatures = c.RemoteFeatures(ctx)(ctx);
  }

  // The engines wait for this gate: at once, or after the sign-in that the organisation asks for.
  auto gate = std::make_shared<base::Channel<bool>>(1);
  if (signInFirst) {
    c.Registry->OnSignInStatusChange([gate](bool signedIn) {
      if (signedIn) (void)gate->TrySend(true);
    });
    if (base::Error e = c.Registry->AutoLogin(ctx)) return wrap(e, "checking login status");
    Log().Info("successfully auto-logged in the user after before the engine");
  } else {
    (void)gate->TrySend(true);
  }

  if (c.Options.WithFrontend) {
    settings = c.StartupSettings->Get();
    const bool wantsInstallScreen = settings.WslEngineEnabled && !c.Options.Unattended && settings.ShowInstallScreen;
    if (wantsInstallScreen) {
      // Without the WSL update check there is nothing the install screen could offer.
      if (auto required = c.WslUpdate->UpdateRequired(ctx); !required.ok()) {
        Log().Warnf("checking if a WSL update is required: %v", required.error());
      }
    }
    const bool interactive = !workbench::IsInstallerRunning() && !c.Options.Unattended;
    if (interactive && !settings.DisplayedOnboarding) {
      if (base::Error e = c.Electron->OpenLoginPrompt()) return wrap(wrap(e, "opening login"), "showing onboarding");
    } else if (base::Error e = c.Electron->OpenTray(interactive && !settings.OpenUIOnStartupDisabled)) {
      return wrap(e, "opening tray");
    }
  }

  tasks.enginesEnded = std::make_shared<base::Channel<bool>>(0);
  tasks.enginesGate = base::ChannelWatch(
      "engines gate", ctx, {gate.get()}, [ctx, gate, &c, &cancel, ended = tasks.enginesEnded] {
        if (gate->TryRecv()) {
          c.Engines->Begin(ctx, [&cancel, ended](base::Error err) {
            cancel(err ? errs().Wrap(err, "running engines") : base::Error());
            ended->Close();
          });
          return base::ChannelWatch::kEnd;
        }
        if (!ctx.IsDone()) return base::ChannelWatch::kWait;
        cancel({});
        ended->Close();
        return base::ChannelWatch::kEnd;
      });

  if (!signInFirst) {
    if (base::Error e = c.Registry->AutoLogin(ctx)) {
      Log().Warnf("checking login status: %v", e);
    } else {
      Log().Info("successfully auto-logged in the user after starting the engine");
    }
  }

  h.AppendWithCause([&c](base::Error cause) {
    if (cause && !isCancellation(cause)) Log().Errorf("%v", base::Error(errs().Wrap(cause, "leading to shutdown")));
    c.DesktopStateTracker->SendExitState(cause);
  });
  if (c.Analytics) c.Analytics->StartHeartbeats(ctx);
  c.Tracker->Count("startup_complete", 1, {});
  Log().Info("backend started");
  // Most of the program the start touched (the assembly, every initialiser) will not run again,
  // nor will most of what runs while the start settles: the engines' first start up to its wait
  // for the VM, the first heartbeats.
  if (auto released = platform::ReleaseProgramPages(); !released.ok()) {
    Log().Warnf("giving back the start's program pages: %v", released.error());
  }
  tasks.settledPages = platform::ReleaseProgramPagesAfter(kStartSettles, [](base::Result<size_t> released) {
    if (!released.ok()) Log().Warnf("giving back the settled start's program pages: %v", released.error());
  });
  return {};
}

base::Error run(const base::Context& ctx, canceller& cancel, const Completed& c,
                settingsloader::SettingsLoader& loader) {
  hooks h;
  runTasks tasks;
  c.MainThread->Go(sys::RunApplication);
  base::Error err = start(ctx, cancel, h, c, loader, tasks);
  if (err) {
    c.Tracker->Count("startup_error", 1, {});
    // The threads already started end with the backend, which the caller now cancels.
    cancel(err);
  } else {
    err = h.Shutdown(ctx);
  }
  sys::StopApplication();
  if (tasks.servicesEnded) (void)tasks.servicesEnded->Recv();
  if (tasks.enginesEnded) (void)tasks.enginesEnded->Recv();
  tasks.enginesGate.Reset();
  tasks.settledPages.Reset();
  tasks.remoteFeatures.Join();
  tasks.vmLogs.Join();
  return err;
}

int checkAndRun(const base::Error& initErr, const base::Context& ctx, const base::Context& signalled,
                canceller& cancel, const Completed& c,
                const std::shared_ptr<settingsloader::SettingsLoader>& loader) {
  if (int code = earlyExitChecks(initErr, c, signalled); code >= 0) return code;
  struct releaseAtEnd {
    const Completed& c;
    ~releaseAtEnd() {
      locks::ContainersLocks().UnlockAll();
      if (base::Error e = c.Electron->CloseAll()) Log().Warnf("closing electron windows: %v", e);
    }
  } closing{c};
  base::Error err = c.MainThread->Run([&] { return run(ctx, cancel, c, *loader); });
  if (err && !isJustCancelled(err)) {
    cancel(err);
    reportError(err, c, signalled);
    return kExitUnhandledError;
  }
  return desktopstate::ExitCode();
}

int exitBackend(int code, const initResult& init, const Completed& c) {
  if (c.Tracker) {
    Log().Info("shutting down analytics client");
    c.Tracker->Shutdown();
  }
  if (c.Services) {
    Log().Info("shutting down vital services");
    if (base::Error e = c.Services->Shutdown()) Log().Warnf("exiting:%v", e);
  }
  if (c.FileserverService) c.FileserverService->Stop();
  if (c.APIProxyServer) c.APIProxyServer->Shutdown();
  if (c.Integrity) c.Integrity->Stop();
  // The pipe goes before the lock, which lets the next backend listen there.
  if (init.pipe) init.pipe->Close();
  init.unlock();
  return code;
}

}  // namespace

const base::Error& errAlreadyRunning() {
  static const base::Error err = errs().New("already running");
  return err;
}

base::Partial<std::function<void()>> lockDaemon() {
  auto noop = [] {};
  const std::string dir = paths::UserPaths().LocalDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0700);
  if (ec) return {noop, base::Errorf("creating %s: %w", dir, base::PathErrno("mkdir", dir, ec.value()))};
  const std::string file = paths::UserPaths().LocalDir("backend.lock");
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {noop, base::Errorf("locking %s: %w", file, base::PathErrno("open", file, errno))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      Log().Info("backend server is already running");
      return {noop, errAlreadyRunning()};
    }
    return {noop, base::Errorf("locking %s: %w", file, base::PathErrno("flock", file, e))};
  }
  auto released = std::make_shared<std::once_flag>();
  return {[fd, released] {
            std::call_once(*released, [fd] {
              if (::flock(fd, LOCK_UN) != 0) {
                Log().Warnf("releasing daemon lock: %v", base::Errno(errno));
              }
              ::close(fd);
              Log().Info("released the instance lock");
            });
          },
          {}};
}

bool isJustCancelled(const base::Error& err) {
  if (!err) return false;
  if (dynamic_cast<const errordef::NorvakDesktopError*>(err.get())) return isJustCancelled(err.Unwrap());
  auto members = err.UnwrapMulti();
  if (!members.empty()) {
    for (const auto& m : members) {
      if (!isJustCancelled(m)) return false;
    }
    return true;
  }
  return isCancellation(err);
}

base::Error hooks::Shutdown(const base::Context& ctx) {
  ctx.Wait();
  for (auto& fn : first) fn();
  base::Error cause = ctx.Cause();
  for (auto& fn : second) fn(cause);
  return cause;
}

int runBackend(const base::Context& root, const std::vector<std::string>& args) {
  procsignal::Watch signals(root, "signals", [](int sig) { Log().Infof("received %s, stopping", strsignal(sig)); });
  auto [backendCtx, cancelCause] =
      base::WithCancelCause(base::WithValue(signals.context(), procsignal::StageKey(), std::string("runBackend")));
  const base::Context initCtx = base::WithValue(root, procsignal::StageKey(), std::string("initBackend"));

  auto options = inject::parseOptions(args, {inject::FlagsFile(), paths::CurrentMode() == paths::ModeIntegrationTests});
  if (!options.ok()) {
    // A command line that cannot be read is not half applied: the backend does not start.
    Log().Error(options.error().Message());
    std::fputs(inject::Usage().c_str(), stderr);
    return kExitInitFailed;
  }
  std::shared_ptr<telemetrylink::Telemetry> telemetry;  // started with the settings
  auto c = std::make_shared<Completed>();
  c->Options = *options;
  canceller cancel(c, cancelCause, initCtx);
  initResult init = initBackend(initCtx, cancel.func(), *options, telemetry, *c);
  const int code = checkAndRun(init.err, backendCtx, signals.context(), cancel, *c, init.loader);
  return exitBackend(code, init, *c);
}

}  // namespace norvak::corehost::startup
