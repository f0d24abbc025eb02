#include "common/cmd/corehost/internal/config/modules.h"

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
    if (!*v) return base::Error::New("no component versions");
    return (*v)->AppVersion;
  }
};

}  // namespace

std::string ModulesPipe() { return services::HostPipe("norvakModulesManagerAPI"); }

std::function<::norvak::services::InitResult(const base::Context&)> ModulesServerTask() {
  return [](const base::Context& ctx) -> ::norvak::services::InitResult {
    // The pipe is taken at start; the store and the updater are made once the backend API,
    // which they ask for flags and settings, answers.
    auto run = ::norvak::services::ListenAndRun(ctx, ModulesPipe(), [](const base::Context& c, platform::Listener& l) {
      std::shared_ptr<backend::Client> client = backend::NewClient("modules");
      if (auto err = client->Ping(c)) return err.Wrap("modules server: pinging the backend API");
      modules::Options options;
      // The module registry and the manifest's host are settings of the run, as the other
      // update hosts are.
      if (auto registry = platform::LookupEnv("NORVAK_MODULES_REGISTRY"); registry && !registry->empty()) {
        options.registryURL = *registry;
      }
      options.manifestSite = platform::LookupEnv("NORVAK_MODULES_ORIGIN").value_or("");
      options.configFolder = paths::Home(".norvak");
      auto parts = modules::initialize(c, std::make_shared<versionLoader>(), modules::ClientFeatureChecker(client),
                                       modules::BackendClientSettingsAccessor(client),
                                       modules::ClientRepublisher(client), modules::ClientTracker(client), options);
      if (!parts.ok()) return parts.error().Wrap("initializing modules");
      auto group = handlers::modules::Handler::NewHandler(parts->store, parts->updater, client, parts->events);
      server::apiServer server(ipc::NewServer("modules", "modules"));
      server.ipcServer().RegisterHandlers({group.get()});
      base::Error err = server.Start(c, l);
      parts->events->Stop();
      return err;
    });
    if (!run.ok()) return {{}, run.error()};
    return {*run, {}};
  };
}

}  // namespace norvak::corehost::config
