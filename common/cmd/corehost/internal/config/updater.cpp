#include "common/cmd/corehost/internal/config/updater.h"

#include <fstream>

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/config/modules.h"
#include "common/pkg/backend/client.h"
#include "common/cmd/corehost/internal/systemproxy/client.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/system/system.h"
#include "common/pkg/version/version.h"
#include "platform/env.h"

NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::update::updateSettings);

namespace norvak::corehost::config {
namespace {

// The key that signs the maker's installers: a setting of the build, which a run against a
// stand-in update host replaces with the file NORVAK_UPDATE_PUBLIC_KEY names.
std::string installerKey() {
  std::string file = platform::LookupEnv("NORVAK_UPDATE_PUBLIC_KEY").value_or(NORVAK_UPDATE_PUBLIC_KEY_FILE);
  if (file.empty()) return "";
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The modules server's routes, reached on its pipe as the user interface reaches them.
class modulesClient : public update::ModuleClient {
 public:
  base::Result<std::vector<backend::modules::Module>> ListModuleUpdates(const base::Context& ctx) override {
    auto updates = client->GetAvailableUpdates(ctx);
    if (!updates.ok()) return base::Wrap(updates.error(), "error while listing module updates");
    std::vector<backend::modules::Module> out;
    for (auto& u : *updates) out.push_back(std::move(u.Module));
    return out;
  }
  base::Error ApplyModuleUpdates(const base::Context& ctx) override { return client->UpdateAllModules(ctx); }
  base::Error Refresh(const base::Context& ctx) override { return client->RefreshModules(ctx); }

 private:
  std::unique_ptr<backend::Client> client = backend::NewClientForPath("updater", ModulesPipe());
};

}  // namespace

UpdateParts NewUpdater(const std::shared_ptr<component::Factory>& factory,
                       std::shared_ptr<telemetrylink::Telemetry> tracker,
                       std::shared_ptr<features::Broadcaster> broadcaster, bool developerMode, bool unattended) {
  auto view = component::NewSettings<update::updateSettings>(factory);
  auto updater = component::NewSettingsUpdater<update::updateSettings>("updater", factory);
  update::CheckerDeps d;
  d.settings = [view] { return view->Get(); };
  d.settingsChanges = view->Notify();
  d.setUpdateInstallTime = [updater](int64_t now) {
    return updater->Store([now](update::updateSettings* s) { s->UpdateInstallTime = now; });
  };
  d.versions = []() -> base::Result<update::Versions> {
    auto v = version::Load();
    if (!v.ok()) return v.error();
    if (!*v) return base::Error::New("no component versions");
    return update::Versions{(*v)->BuildNumber, (*v)->AppVersion};
  };
  d.broadcaster = std::move(broadcaster);
  d.appcast = std::make_shared<update::AppcastGetter>(systemproxy::Transport(), "https://desktop.norvak.example",
                                                      "https://desktop-stage.norvak.example", base::Duration{});
  system::OsInfo host;
  if (auto info = system::GetSystemInfo(); info.ok()) host = *info;
  d.parser = std::make_shared<update::Parser>(update::HostSupport([] { return system::GetSystemInfo(); }), host);
  auto temp = paths::LocalAppData();
  d.downloader = std::make_shared<update::Downloader>(update::DownloaderOptions{
      .transport = systemproxy::Transport(),
      .cacheDir = (temp.ok() ? *temp : std::string("/tmp")) + "/Temp/NorvakDesktopUpdates",
      .unattended = unattended,
      .publicKeyPEM = installerKey()});
  d.modules = std::make_shared<modulesClient>();
  d.track = [tracker](const std::string& event, const base::json::Any& fields) {
    if (tracker) tracker->TrackEvent(event, fields);
  };
  d.report = [tracker](const base::Error& err, const std::string& state) {
    if (tracker) tracker->FYI(err, {{"updater", {{"state", state}}}});
  };
  d.isLocalBuild = [] {
    auto local = version::IsLocalBuild();
    return local.ok() && *local;
  };
  d.developerMode = developerMode;
  d.unattended = unattended;
  UpdateParts parts;
  parts.checker = std::make_shared<update::Checker>(std::move(d));
  parts.routes = handlers::update::Handler::NewHandler(parts.checker);
  return parts;
}

}  // namespace norvak::corehost::config
