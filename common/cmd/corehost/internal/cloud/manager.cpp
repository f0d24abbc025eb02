#include "common/cmd/corehost/internal/cloud/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/process.h"
#include "base/sync.h"
#include "cli/command/cli.h"
#include "cli/plugins/manager/manager.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"
#include "common/pkg/logger/logger.h"

extern char** environ;

namespace norvak::corehost::cloud {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("cloud");
  return l;
}

std::vector<std::string> environmentWith(const std::string& entry) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(entry);
  return env;
}

// Whether pid ended within limit. A pid descriptor is waited on, so nothing polls.
bool endsWithin(pid_t pid, base::Duration limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already reaped
  struct pollfd p = {fd, POLLIN, 0};
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0;
}

// The plug-in's "daemon stop" under the limit; its error when it failed or ran out of time.
base::Error stopGracefully(const std::string& path, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Command stop(ctx, path, {"daemon", "stop"});
  base::Error err = stop.Run();
  if (!err && ctx.Err()) err = ctx.Err();
  cancel();
  return err;
}

}  // namespace

const DaemonSpec& CadenzaDaemon() {
  static const DaemonSpec s{"cadenza", "Cadenza", "CADENZA_LOG_FILENAME=cadenza-daemon.log",
                            "Cadenza plugin not installed, cannot launch"};
  return s;
}

const DaemonSpec& CloudDaemon() {
  static const DaemonSpec s{"cloud", "NorvakCloud", "CLOUD_LOG_FILENAME=cloud-daemon.log",
                            "Cloud plugin not installed, cannot launch"};
  return s;
}

base::Result<std::string> getPluginPath(const std::string& name) {
  auto cli = cli::command::NewNorvakCli();
  if (!cli.ok()) return cli.error();
  auto plugin = cli::plugins::manager::GetPlugin(name, **cli, {});
  if (!plugin.ok()) return plugin.error();
  if (plugin->Err) return plugin->Err;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(plugin->Path, ec);
  if (ec) return base::Errorf("resolving %s: %s", plugin->Path, ec.message());
  return resolved.string();
}

daemonManager::daemonManager(DaemonSpec spec, PluginLookup lookup, StopLimits limits)
    : spec_(std::move(spec)), lookup_(std::move(lookup)), limits_(limits) {}

base::Result<StopFunc> daemonManager::startDaemon(const base::Context&) {
  auto path = lookup_(spec_.plugin);
  if (!path.ok()) {
    log().Warnf("%s", spec_.missing);
    log().Infof("looking up the %s plug-in: %v", spec_.plugin, path.error());
    return StopFunc([] {});
  }
  auto cmd = std::make_shared<base::Command>(*path, std::vector<std::string>{"daemon", "run"});
  cmd->Env = environmentWith(spec_.environment);
  if (auto err = cmd->Start()) return base::Errorf("unable to start %s daemon: %w", spec_.feature, err);
  pid_ = cmd->Pid();
  const std::string feature = spec_.feature;
  auto once = std::make_shared<std::once_flag>();
  StopFunc stop = [this, cmd, once, path = *path, feature, limits = limits_] {
    std::call_once(*once, [&] {
      bool killed = false;
      if (auto err = stopGracefully(path, limits.gracefulStop)) {
        log().Errorf("failed to stop %s daemon gracefully: %v", feature, err);
        ::kill(cmd->Pid(), SIGKILL);
        killed = true;
      }
      log().Infof("waiting for %s daemon to terminate", feature);
      if (!killed && !endsWithin(cmd->Pid(), limits.exitAfterStop)) {
        log().Errorf("%s daemon did not end %v after its stop command, killing it", feature, limits.exitAfterStop);
        ::kill(cmd->Pid(), SIGKILL);
      }
      if (auto err = cmd->Wait()) log().Warnf("%s daemon did not terminate cleanly on shutdown: %v", feature, err);
      pid_ = 0;
    });
  };
  if (auto err = pidfile::New(cmd->Pid(), *path).Write()) {
    stop();
    return base::Errorf("writing pidfile: %w", err);
  }
  return stop;
}

void regulateClientDaemon(const base::Context& ctx, features::Broadcaster& broadcaster, clientDaemonLauncher& launcher,
                          const std::string& feature) {
  auto [value, changes] = broadcaster.Register(ctx, "CloudManager-" + feature, feature);
  StopFunc stop;
  if (value.Enabled) {
    log().Infof("starting %s daemon", feature);
    auto s = launcher.startDaemon(ctx);
    if (s.ok()) {
      stop = *s;
    } else {
      log().Warnf("could not start %s daemon: %v", feature, s.error());
    }
  }
  while (!ctx.IsDone()) {
    auto event = changes->Recv(ctx);
    if (!event) break;
    if (event->FeatureFlagValue.Enabled) {
      if (stop) continue;
      log().Infof("starting %s daemon after feature enabled", feature);
      auto s = launcher.startDaemon(ctx);
      if (s.ok()) {
        stop = *s;
      } else {
        log().Warnf("could not start %s daemon after feature change: %v", feature, s.error());
      }
    } else if (stop) {
      log().Infof("stopping %s daemon after feature disabled", feature);
      stop();
      stop = nullptr;
    }
  }
  if (stop) stop();
}

namespace {

std::mutex& environmentMu() {
  static std::mutex mu;
  return mu;
}
std::string& currentEnvironment() {
  static std::string* env = new std::string("dev");
  return *env;
}

}  // namespace

void SelectEnvironment(bool stage) {
  std::string name = stage ? "stage" : "prod";
  if (const char* e = std::getenv("CADENZA_ENVIRONMENT"); e && *e) {
    const std::string v = e;
    if (v == "dev" || v == "stage" || v == "prod") name = v;
  }
  std::lock_guard l(environmentMu());
  currentEnvironment() = name;
  ::setenv("CADENZA_ENVIRONMENT", name.c_str(), 1);
  ::setenv("ENVIRONMENT", name.c_str(), 1);
}

std::string CurrentEnvironment() {
  std::lock_guard l(environmentMu());
  return currentEnvironment();
}

base::Error cadenzaContexts::Run(const base::Context& ctx) {
  std::string last;
  while (!ctx.IsDone()) {
    auto name = wait_(ctx, last);
    if (!name.ok()) {
      if (ctx.IsDone()) break;
      log().Warnf("unable to wait for active context change: %v", name.error());
      continue;
    }
    last = *name;
    auto kind = kind_(last);
    if (kind.ok() && *kind == clicontext::CadenzaMetadataKey) {
      cadenzaContextActive_ = true;
      cadenzaContextUsed_ = true;
    } else {
      cadenzaContextActive_ = false;
    }
  }
  return {};
}

void cadenzaContexts::CollectHeartbeatData(const base::Context&, analytics::data::DailyHeartbeat& heartbeat) {
  heartbeat.HasEnabledCadenzaCloudEngine = cadenzaContextUsed_.exchange(false) || cadenzaContextActive_.load();
}

Manager::Manager(std::shared_ptr<features::Broadcaster> broadcaster, std::shared_ptr<daemonManager> cadenza,
                 std::shared_ptr<daemonManager> cloud, std::shared_ptr<cadenzaContexts> contexts)
    : broadcaster_(std::move(broadcaster)),
      cadenza_(std::move(cadenza)),
      cloud_(std::move(cloud)),
      contexts_(std::move(contexts)) {}

base::Error Manager::Run(const base::Context& ctx) {
  base::ErrGroup group(ctx);
  if (contexts_) group.Go([this, &group] { return contexts_->Run(group.context()); });
  for (auto* d : {cadenza_.get(), cloud_.get()}) {
    group.Go([this, d, &group]() -> base::Error {
      regulateClientDaemon(group.context(), *broadcaster_, *d, d->Spec().feature);
      return {};
    });
  }
  return group.Wait();
}

}  // namespace norvak::corehost::cloud
