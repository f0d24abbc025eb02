/*
 * Serves the engine's HTTP-style routes by turning each request into one call on a collaborator.
 * Routes binds paths to handler methods; bodies are decoded before the method runs, and the
 * returned error or configuration becomes the answer. Configuration reads and writes meet in get,
 * set and update, which pick the Linux or Windows member through a pointer to member, so both
 * platforms share one path. Lifecycle requests go to the shared engines object. A disk reset also
 * rewrites the image-store settings before it deletes the disk.
 */
#include "common/cmd/corehost/internal/handlers/engine/engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "base/format.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/backend/engine/engine.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::engine {
namespace {

// A configuration file that is already gone is what the caller wanted.
base::Error removeConfigFile(const std::string& name) {
  const std::string path = paths::Home(".norvak", name);
  // errno is looked at only when remove has failed, since a successful call need not reset it.
  // ENOENT counts as success, so deleting twice gives no error both times.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %s", path, std::strerror(errno));
  }
  return {};
}

}  // namespace

containerddefaults::Settings PurgeDefaults(containerddefaults::Settings current, bool enableByDefault,
                                           bool enableAfterReset) {
  // Both members are assigned from one returned tuple, after the call has finished with the old
  // values of current.
  std::tie(current.UseContainerdSnapshotter, current.LastContainerdSnapshotterEnable) =
      containerddefaults::GetContainerdDefaults(current, std::nullopt, containerddefaults::Purge, enableByDefault,
                                                enableAfterReset);
  // Replaces any earlier snapshotter while the store is on: a store that was on with "stargz"
  // comes out with "overlayfs". With the store off, the earlier name stays as it was.
  if (current.UseContainerdSnapshotter) current.DefaultSnapshotter = "overlayfs";
  return current;
}

// The parameters share the members' names; inside the initialisers std::move takes the parameter,
// so each argument is moved into its member.
Handler::Handler(UIOpener electron, std::shared_ptr<EngineProxy> engines, std::shared_ptr<features::Query> featureQuery,
                 std::shared_ptr<component::Settings<settings>> daemonSettings,
                 std::shared_ptr<component::SettingsUpdater<containerddefaults::Settings>> containerdSettings,
                 std::shared_ptr<component::SettingsUpdater<settings>> daemonSettingsUpdater)
    : electron(std::move(electron)),
      engines(std::move(engines)),
      featureQuery(std::move(featureQuery)),
      daemonSettings(std::move(daemonSettings)),
      containerdSettings(std::move(containerdSettings)),
      daemonSettingsUpdater(std::move(daemonSettingsUpdater)) {}

std::shared_ptr<Handler> NewHandler(UIOpener electron, std::shared_ptr<EngineProxy> engines,
                                    std::shared_ptr<features::Query> featureQuery,
                                    const std::shared_ptr<component::Factory>& factory) {
  // Reading and writing the daemon configurations go through separate objects from the same
  // factory, which is how a value written by the updater can be read back through the view.
  return std::make_shared<Handler>(
      std::move(electron), std::move(engines), std::move(featureQuery), component::NewSettings<settings>(factory),
      component::NewSettingsUpdater<containerddefaults::Settings>("enginehandler-containerd", factory),
      component::NewSettingsUpdater<settings>("enginehandler-daemon", factory));
}

// Builds the route for an operation that takes a whole configuration as its body and answers with
// the resulting one. The lambda keeps this, so the handler has to outlive the server that holds
// its routes.
ipc::Route Handler::configRoute(ipc::Method method, const std::string& path,
                                NorvakdConfiguration (Handler::*op)(const base::Context&,
                                                                    const NorvakdConfiguration&)) {
  return {method, path,
          WithBody<NorvakdConfiguration>([this, op](ipc::Session& s, const NorvakdConfiguration& config) {
            return (this->*op)(s.RequestContext(), config);
          }),
          {AllowHost}};
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  // Adapts an operation without a body to a route function. The inner lambda copies this and op,
  // so it stays valid after Routes has returned and plain is gone.
  auto plain = [this](base::Error (Handler::*op)(const base::Context&)) {
    return [this, op](ipc::Session& s) { return s.Error((this->*op)(s.RequestContext())); };
  };
  return {
      {Method::GET, "/engine/daemon.json",
       [this](ipc::Session& s) { return s.JsonResponse(GetDaemonConfiguration(s.RequestContext())); }, {AllowAny}},
      configRoute(Method::POST, "/engine/daemon.json", &Handler::SetDaemonConfiguration),
      configRoute(Method::POST, "/engine/daemon.json/update", &Handler::UpdateDaemonConfiguration),
      {Method::DELETE, "/engine/daemon.json", plain(&Handler::DeleteDaemonConfiguration), {AllowHost}},
      {Method::GET, "/engine/windows/daemon.json",
       [this](ipc::Session& s) { return s.JsonResponse(GetWindowsDaemonConfiguration(s.RequestContext())); },
       {AllowAny}},
      configRoute(Method::POST, "/engine/windows/daemon.json/update", &Handler::UpdateWindowsDaemonConfiguration),
      configRoute(Method::POST, "/engine/windows/daemon.json", &Handler::SetWindowsDaemonConfiguration),
      {Method::DELETE, "/engine/windows/daemon.json", plain(&Handler::DeleteWindowsDaemonConfiguration), {AllowHost}},
      {Method::POST, "/engine/start", plain(&Handler::StartEngine), {AllowHost}},
      {Method::POST, "/engine/stop", plain(&Handler::StopEngine), {AllowHost}},
      {Method::POST, "/engine/restart",
       WithBody<backend::engine::RestartInfo>([this](ipc::Session& s, const backend::engine::RestartInfo& r) {
         return RestartEngine(s.RequestContext(), r.OpenContainerView);
       }),
       {AllowHost}},
      {Method::POST, "/engine/switch",
       WithBody<backend::engine::Switch>([this](ipc::Session& s, const backend::engine::Switch& r) {
         return SwitchEngine(s.RequestContext(), r.Mode);
       }),
       {AllowHost}},
      {Method::POST, "/engine/cleanup",
       WithBody<backend::engine::Cleanup>([this](ipc::Session& s, const backend::engine::Cleanup& r) {
         // Three bools in a row: the compiler would not notice a swap, so keep this order in step
         // with the signature of CleanupEngine.
         return CleanupEngine(s.RequestContext(), r.Hyperv, r.WindowsContainers, r.Wsl2);
       }),
       {AllowHost}},
      {Method::DELETE, "/engine/disk", plain(&Handler::ResetDisk), {AllowHost}},
  };
}

NorvakdConfiguration Handler::get(Member member) { return daemonSettings->Get().*member; }

NorvakdConfiguration Handler::set(Member member, const NorvakdConfiguration& config) {
  // Assigns the whole member, so keys missing from config disappear. The other platform's
  // configuration is not touched.
  daemonSettingsUpdater->Update([&](settings* s) { s->*member = config; });
  // Answers with what the settings now hold, not with an echo of the request; this needs Update to
  // have run its callback by now.
  return get(member);
}

// Merges at the top level only. {"experimental":false} changed by {"debug":true} keeps both keys,
// but a new "log-opts" object replaces the old one whole instead of being merged into it. Keys
// absent from changes stay, so no key can be removed this way.
NorvakdConfiguration Handler::update(Member member, const NorvakdConfiguration& changes) {
  daemonSettingsUpdater->Update([&](settings* s) {
    for (const auto& [key, value] : changes) (s->*member)[key] = value;
  });
  return get(member);
}

NorvakdConfiguration Handler::GetDaemonConfiguration(const base::Context&) {
  return get(&settings::LinuxNorvakdConfiguration);
}
NorvakdConfiguration Handler::GetWindowsDaemonConfiguration(const base::Context&) {
  return get(&settings::WindowsNorvakdConfiguration);
}
NorvakdConfiguration Handler::SetDaemonConfiguration(const base::Context&, const NorvakdConfiguration& config) {
  return set(&settings::LinuxNorvakdConfiguration, config);
}
NorvakdConfiguration Handler::SetWindowsDaemonConfiguration(const base::Context&, const NorvakdConfiguration& config) {
  return set(&settings::WindowsNorvakdConfiguration, config);
}
NorvakdConfiguration Handler::UpdateDaemonConfiguration(const base::Context&, const NorvakdConfiguration& changes) {
  return update(&settings::LinuxNorvakdConfiguration, changes);
}
NorvakdConfiguration Handler::UpdateWindowsDaemonConfiguration(const base::Context&,
                                                               const NorvakdConfiguration& changes) {
  return update(&settings::WindowsNorvakdConfiguration, changes);
}
// Works on the file alone, whereas set and update go through the settings updater.
base::Error Handler::DeleteDaemonConfiguration(const base::Context&) { return removeConfigFile("daemon.json"); }
base::Error Handler::DeleteWindowsDaemonConfiguration(const base::Context&) {
  return removeConfigFile("windows-daemon.json");
}

base::Error Handler::StartEngine(const base::Context& ctx) { return engines->Start(ctx); }
base::Error Handler::StopEngine(const base::Context& ctx) { return engines->Stop(ctx); }

// The restart runs even if the dashboard did not open, and both errors are joined: a failed
// opening alone answers "no UI", and with a failed restart "no UI\nrestart failed". Two empty
// errors give success.
base::Error Handler::RestartEngine(const base::Context& ctx, bool openContainerView) {
  base::Error opened;
  if (openContainerView) opened = electron("dashboard", {"--reason=restart-vm"});
  return base::Join({opened, engines->Restart(ctx)});
}

// Hands mode on unchanged; a body of {} arrives here as an empty string.
base::Error Handler::SwitchEngine(const base::Context& ctx, const std::string& mode) {
  return engines->SwitchEngine(ctx, mode);
}

base::Error Handler::CleanupEngine(const base::Context& ctx, bool hyperv, bool windowsContainers, bool wsl2) {
  // The cleanup is passed as a callback, so the engines object decides at which point of the
  // restart it runs. The flags are captured by value and do not depend on this frame.
  return engines->RestartWithCallback(ctx, [this, hyperv, windowsContainers, wsl2](const base::Context& c) {
    // The engines interface takes wsl2 before windowsContainers, the reverse of this method's own
    // order.
    return engines->CleanupEngine(c, hyperv, wsl2, windowsContainers);
  });
}

// Both feature flags are read before the update starts, so the callback only computes the new
// record from the stored one. The choice is stored first, then the disk is deleted, and the
// deletion's error is the answer.
base::Error Handler::ResetDisk(const base::Context& ctx) {
  const bool byDefault = featureQuery->IsEnabled(ctx, "ContainerdEnableByDefault");
  const bool afterReset = featureQuery->IsEnabled(ctx, "ContainerdEnableAfterReset");
  containerdSettings->Update(
      [&](containerddefaults::Settings* s) { *s = PurgeDefaults(*s, byDefault, afterReset); });
  return engines->DeleteDisk(ctx);
}

}  // namespace norvak::corehost::handlers::engine
