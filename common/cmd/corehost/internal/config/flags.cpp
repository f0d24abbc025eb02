#include "common/cmd/corehost/internal/config/flags.h"

#include "base/url.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/experiments/experiments.h"
#include "common/cmd/corehost/internal/features/features_settings.h"
#include "common/cmd/corehost/internal/features/remote.h"
#include "common/cmd/corehost/internal/handlers/experiments/experiments.h"
#include "common/cmd/corehost/internal/handlers/features/features.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/cmd/corehost/internal/telemetrylink/live/live.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"
#include "platform/env.h"

NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::features::settings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::experiments::settings);

namespace norvak::corehost::config {
namespace {

// The flag service lives on the registry and account service, which a run against a stand-in
// moves to another origin ("https://host:port").
std::string flagsEndpoint(bool stage) {
  std::string base = stage ? "https://hub-stage.norvak.example" : "https://hub.norvak.example";
  if (const std::string host = CloudOriginHost(); !host.empty()) base = "https://" + host;
  return base + "/v2/feature-flags/proxy/";
}

// The client tokens are settings of the build.
std::string flagsToken(bool stage) { return stage ? NORVAK_FLAGS_STAGE_TOKEN : NORVAK_FLAGS_TOKEN; }

class featureRoutesManager : public handlers::features::FeatureManager {
 public:
  explicit featureRoutesManager(std::shared_ptr<features::Manager> m) : m(std::move(m)) {}
  std::map<features::FeatureName, features::Feature> List(const base::Context& ctx) override { return m->List(ctx); }
  base::Error SetDevOverrides(const base::Context& ctx,
                              const std::map<features::FeatureName, features::Feature>& f) override {
    return m->SetDevOverrides(ctx, f);
  }
  base::Error StreamFeatures(ipc::Session& s) override { return m->StreamFeatures(s); }

 private:
  std::shared_ptr<features::Manager> m;
};

class experimentRoutesManager : public handlers::experiments::Manager {
 public:
  explicit experimentRoutesManager(std::shared_ptr<experiments::Manager> m) : m(std::move(m)) {}
  base::Result<experiments::Experiment> GetExperiment(const base::Context& ctx, const std::string& name) override {
    return m->GetExperiment(ctx, name);
  }
  base::Error TrackExperiment(const base::Context& ctx, const experiments::Event& e) override {
    return m->TrackExperiment(ctx, e);
  }

 private:
  std::shared_ptr<experiments::Manager> m;
};

}  // namespace

std::shared_ptr<features::Manager> FeatureManager(const std::shared_ptr<component::Factory>& factory,
                                                  const std::shared_ptr<telemetrylink::Telemetry>& tracker) {
  if (auto* live = dynamic_cast<telemetrylink::Live*>(tracker.get()); live && live->core()->features) {
    return live->core()->features;
  }
  auto view = component::NewSettings<features::settings>(factory);
  return std::make_shared<features::Manager>(paths::UserPaths().GroupDir("features-overrides.json"),
                                             [view] { return view->Get().AllowExperimentalFeatures; });
}

std::shared_ptr<features::Broadcaster> FeatureBroadcaster(const std::shared_ptr<telemetrylink::Telemetry>& tracker,
                                                          const std::shared_ptr<features::Manager>& manager) {
  if (auto* live = dynamic_cast<telemetrylink::Live*>(tracker.get());
      live && live->core()->features == manager && live->core()->broadcaster) {
    return live->core()->broadcaster;
  }
  return features::NewBroadcaster(*manager);
}

FlagParts NewFlagParts(const std::shared_ptr<component::Factory>& factory, bool stage,
                       std::shared_ptr<features::Manager> manager) {
  FlagParts parts;
  parts.features = std::make_shared<handlers::features::Handler>(std::make_shared<featureRoutesManager>(manager));
  auto experimentSettings = component::NewSettings<experiments::settings>(factory);
  auto experimentsManager =
      experiments::NewManager([experimentSettings] { return experimentSettings->Get(); }, manager, stage);
  parts.experiments =
      std::make_shared<handlers::experiments::Handler>(std::make_shared<experimentRoutesManager>(experimentsManager));
  parts.experimentsManager = experimentsManager;

  auto view = component::NewSettings<features::settings>(factory);
  parts.startWatcher = [manager, view, stage](const base::Context& ctx) {
    features::RemoteWatcherDeps deps;
    deps.clientFactory = [](bool stage) -> base::Result<std::shared_ptr<features::featureClient>> {
      auto client = std::make_shared<features::unleash::Client>(systemproxy::Transport(), flagsToken(stage),
                                                                flagsEndpoint(stage), paths::UserPaths().GroupDir());
      return std::shared_ptr<features::featureClient>(std::make_shared<features::remoteClient>(std::move(client)));
    };
    deps.getUserID = [] { return paths::UserID(); };
    deps.getSettings = [view] { return view->Get(); };
    deps.settingsChanges = view->Notify();
    deps.appVersion = []() -> base::Result<std::string> {
      auto v = version::Load();
      if (!v.ok()) return v.error();
      if (!*v) return base::Error::New("no component versions");
      return (*v)->AppVersion;
    };
    return manager->StartRemoteFeatureWatcher(ctx, stage, std::move(deps));
  };
  return parts;
}

}  // namespace norvak::corehost::config
