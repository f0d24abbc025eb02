/*
 * Runs the modules server and offers a reset of all modules that works apart from it. A run of the
 * task takes the pipe first; a step posted to the event loop then pings the backend API, makes the
 * store and updater, and starts serving. One shared object carries the run's state, and `current`
 * reaches it through a weak pointer, so it yields a server only while that run lives. The reset
 * uses the same version loader and options, but takes its flags and settings from its caller
 * instead of the backend API.
 */
#include "common/cmd/corehost/internal/config/modules.h"

#include <mutex>

#include "base/loop.h"

#include "common/cmd/corehost/internal/handlers/modules/modules.h"
#include "common/cmd/corehost/internal/modules/modules.h"
#include "common/cmd/corehost/internal/server/server.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"
#include "platform/env.h"

namespace norvak::corehost::config {
namespace {

class versionLoader : public backend::modules::VersionLoader {
 public:
  base::Result<std::string> Load() override {
    auto v = version::Load();
    if (!v.ok()) return v.error();
    // A load can succeed and still hold a null pointer, which has to be caught before the
    // dereference below.
    if (!*v) return base::Error::New("no component versions");
    return (*v)->AppVersion;
  }
};

class featureChecker : public modules::FeatureChecker {
 public:
  explicit featureChecker(std::function<bool(const base::Context&, std::string_view)> f) : isEnabled(std::move(f)) {}
  bool IsEnabled(const base::Context& ctx, const std::string& feature) override { return isEnabled(ctx, feature); }
  std::function<bool(const base::Context&, std::string_view)> isEnabled;
};

class loadedSettings : public modules::SettingsAccessor {
 public:
  explicit loadedSettings(app::settingsAccessor s) : settings(std::move(s)) {}
  base::Result<modules::Settings> GetSettings(const base::Context& ctx) override {
    auto s = settings.GetSettings(ctx);
    if (!s.ok()) return s.error();
    // The values are matched by position, so their order has to follow the declaration of
    // modules::Settings.
    return modules::Settings{s->DisableModulesUpdate, s->IntegratedWslDistros, s->UseNightlyBuildUpdates};
  }
  app::settingsAccessor settings;
};

// The module registry and the manifest's host are settings of the run, as the other update
// hosts are.
modules::Options options() {
  modules::Options o;
  // Unset and empty are treated alike here: both leave registryURL at its default. The manifest
  // site below has no such fallback and becomes an empty string when its variable is unset.
  if (auto registry = platform::LookupEnv("NORVAK_MODULES_REGISTRY"); registry && !registry->empty()) {
    o.registryURL = *registry;
  }
  o.manifestSite = platform::LookupEnv("NORVAK_MODULES_ORIGIN").value_or("");
  o.configFolder = paths::Home(".norvak");
  return o;
}

}  // namespace

std::function<base::Error(const base::Context&, std::string_view reason)> ModulesReset(
    std::function<bool(const base::Context&, std::string_view)> isEnabled, app::settingsAccessor settings) {
  auto checker = std::make_shared<featureChecker>(std::move(isEnabled));
  auto accessor = std::make_shared<loadedSettings>(std::move(settings));
  // Each call makes a new updater and reads the environment again through options(); only the
  // checker and the accessor are kept between calls.
  return [checker, accessor](const base::Context& ctx, std::string_view reason) -> base::Error {
    auto updater = modules::GetModulesUpdater(ctx, std::make_shared<versionLoader>(), checker, accessor, options());
    if (!updater.ok()) return updater.error();
    return (*updater)->ResetAll(ctx, std::string(reason));
  };
}

std::string ModulesPipe() { return services::HostPipe("norvakModulesManagerAPI"); }

namespace {

// The modules server of one run: made on a worker once the backend API answers, then served from
// the event loop.
struct modulesServing {
  // Guards `setup` and `server`, which the start function, the posted step and `current` touch.
  std::mutex m;
  base::LoopRegistration setup;
  // The server is given a raw pointer to this group. Being declared before `server`, the group is
  // destroyed after it, an order that must be kept.
  std::shared_ptr<handlers::modules::Handler> group;
  std::shared_ptr<server::apiServer> server;
  std::shared_ptr<ipc::Events> events;

  // Sets `group` and `events` on the way but returns the server without storing it, so that the
  // caller can publish it under the lock. The ping comes first: if it fails, no store or updater
  // is made and `events` stays null.
  base::Result<std::unique_ptr<server::apiServer>> make(const base::Context& c) {
    std::shared_ptr<backend::Client> client = backend::NewClient("modules");
    if (auto err = client->Ping(c)) return err.Wrap("modules server: pinging the backend API");
    auto parts = modules::initialize(c, std::make_shared<versionLoader>(), modules::ClientFeatureChecker(client),
                                     modules::BackendClientSettingsAccessor(client),
                                     modules::ClientRepublisher(client), modules::ClientTracker(client), options());
    if (!parts.ok()) return parts.error().Wrap("initializing modules");
    group = handlers::modules::Handler::NewHandler(parts->store, parts->updater, client, parts->events);
    events = parts->events;
    auto made = std::make_unique<server::apiServer>(ipc::NewServer("modules", "modules"));
    made->ipcServer().RegisterHandlers({group.get()});
    return made;
  }
};

}  // namespace

ModulesServer NewModulesServer() {
  struct current {
    std::mutex m;
    // Weak, so that a finished run is not kept alive from here; a new run simply replaces the
    // pointer.
    std::weak_ptr<modulesServing> serving;
  };
  auto now = std::make_shared<current>();
  ModulesServer out;
  out.current = [now]() -> std::shared_ptr<server::apiServer> {
    std::shared_ptr<modulesServing> st;
    {
      // This lock is released before the run's own is taken, so the two are never held together.
      std::lock_guard lock(now->m);
      st = now->serving.lock();
    }
    if (!st) return nullptr;
    std::lock_guard lock(st->m);
    // Null while the setup is still waiting for the backend API, and also after a setup that
    // failed.
    if (!st->server) return nullptr;
    // Holds the whole run's state, whose route group the server's routes call.
    return std::shared_ptr<server::apiServer>(st, st->server.get());
  };
  out.task = [now](const base::Context& ctx) -> ::norvak::services::InitResult {
    // The pipe is taken at start; the store and the updater are made once the backend API,
    // which they ask for flags and settings, answers: on a worker, and then no thread waits.
    auto st = std::make_shared<modulesServing>();
    {
      std::lock_guard lock(now->m);
      now->serving = st;
    }
    auto start = ::norvak::services::ListenAndStart(
        ctx, ModulesPipe(), [st](const base::Context& c, netconn::SocketListener& l, ::norvak::services::FinishFunc finish) {
          std::lock_guard lock(st->m);
          // The run's state owns this registration, so a strong capture would let the state keep
          // itself alive; the start function holds the strong reference instead. The listener is
          // captured by reference and must outlive the posted step.
          st->setup = base::EventLoop::Process().Post("modules server", [weak = std::weak_ptr(st), c, &l, finish] {
            auto self = weak.lock();
            if (!self) return;
            // The one way out for a failed setup and for the end of serving: events are stopped,
            // if they were made, before the result goes to finish.
            auto served = [weak, finish](base::Error err) {
              if (auto st = weak.lock(); st && st->events) st->events->Stop();
              finish(std::move(err));
            };
            // The inner scope ends `waiting` as soon as make returns, before the server is stored
            // and started.
            auto made = [&] {
              base::LongWork waiting;  // the backend API answers once it is up
              return self->make(c);
            }();
            if (!made.ok()) return served(made.error());
            // Taken only after make, so that `current` returns null at once instead of blocking
            // while the backend is pinged. Held through StartOnLoop, so `current` cannot hand out
            // a server that has not been started.
            std::lock_guard lock(self->m);
            self->server = std::move(*made);
            self->server->StartOnLoop(c, l, std::move(served));
          });
        });
    if (!start.ok()) return {{}, start.error()};
    // The blocking run function stays empty and only the start function is set, so serving takes
    // no thread of its own.
    return {{}, {}, *start};
  };
  return out;
}

}  // namespace norvak::corehost::config
