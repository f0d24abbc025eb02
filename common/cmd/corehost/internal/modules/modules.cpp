/*
 * Wires the module store and updater together. initialize checks the options first, then builds
 * the event stream, a remote store over a manifest fetcher, and an updater that works on that same
 * store. Small adapters fit the fetcher and the backend client to the interfaces that the store
 * and updater expect. GetModulesUpdater runs the same wiring over a client of its own and hands
 * out the updater alone.
 */
#include "common/cmd/corehost/internal/modules/modules.h"

#include "base/json_any.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/backend/client.h"

namespace norvak::corehost::modules {
namespace {

// Owns its fetcher by value, so the fetcher lives as long as the accessor that the store shares.
class manifestAccessor : public ManifestAccessor {
 public:
  explicit manifestAccessor(backend::modules::ManifestFetcher f) : fetcher(std::move(f)) {}
  base::Result<std::vector<Module>> Get(const base::Context& ctx) override { return fetcher.Get(ctx); }
  backend::modules::ManifestFetcher fetcher;
};

class clientRepublisher : public VersionsRepublisher {
 public:
  explicit clientRepublisher(std::shared_ptr<backend::Client> c) : client(std::move(c)) {}
  base::Error RepublishVersions(const base::Context& ctx) override { return client->RepublishVersions(ctx); }
  std::shared_ptr<backend::Client> client;
};

class clientTracker : public Tracker {
 public:
  explicit clientTracker(std::shared_ptr<backend::Client> c) : client(std::move(c)) {}
  base::Error Track(const base::Context& ctx, const std::string& event,
                    const std::map<std::string, base::json::Any>& body) override {
    // The event is built from the body first and the name second, the reverse of this method's
    // parameters.
    return client->Track(ctx, backend::analytics::Event{body, event});
  }
  std::shared_ptr<backend::Client> client;
};

}  // namespace

std::shared_ptr<VersionsRepublisher> ClientRepublisher(std::shared_ptr<backend::Client> client) {
  return std::make_shared<clientRepublisher>(std::move(client));
}
std::shared_ptr<Tracker> ClientTracker(std::shared_ptr<backend::Client> client) {
  return std::make_shared<clientTracker>(std::move(client));
}

base::Result<Parts> initialize(const base::Context& ctx, std::shared_ptr<backend::modules::VersionLoader> versions,
                               std::shared_ptr<FeatureChecker> featureChecker,
                               std::shared_ptr<SettingsAccessor> settingsAccessor,
                               std::shared_ptr<VersionsRepublisher> republisher, std::shared_ptr<Tracker> tracker,
                               const Options& options) {
  if (options.configFolder.empty()) return base::Error::New("no home folder for the modules");
  // Parsed before anything is built, so a bad URL returns early with nothing to stop or undo.
  auto endpoint = base::ParseURL(options.registryURL);
  if (!endpoint.ok()) return base::Wrap(endpoint.error(), "module registry");
  Parts parts;
  parts.events = ipc::NewEvents({ipc::WithSendLastEvent(false)});
  // settingsAccessor is copied here and into the store; its last use, in the updater's
  // dependencies, is the one that may move it.
  auto fetcher = backend::modules::NewManifestFetcher(settingsAccessor, std::move(versions),
                                                      backend::modules::NewHTTPDownloader(),
                                                      backend::modules::NewFileDownloader());
  // The site has to be set before the fetcher is moved into its accessor below.
  fetcher.SetSite(options.manifestSite);
  parts.store = NewRemoteStore(ctx, std::make_shared<manifestAccessor>(std::move(fetcher)), std::move(featureChecker),
                               settingsAccessor, PluginLister(), options.configFolder + "/modules");
  utils::PullOptions pull;
  // The extractor gets the whole URL, while the updater gets the host alone, to put in front of
  // image names.
  pull.registryURL = options.registryURL;
  UpdaterDeps d;
  d.tracker = std::move(tracker);
  d.store = parts.store;
  d.configFolder = options.configFolder;
  d.settingsAccessor = std::move(settingsAccessor);
  d.versionsRepublisher = std::move(republisher);
  d.imageExtractor = std::make_shared<utils::ContainerdImageExtractor>(pull);
  d.shellout = NewShelloutExecutor();
  d.wslHelper = NewWSLHelper();
  d.registryHost = endpoint->Host;
  parts.updater = NewUpdater(std::move(d));
  return parts;
}

base::Result<std::shared_ptr<Updater>> GetModulesUpdater(const base::Context& ctx,
                                                         std::shared_ptr<backend::modules::VersionLoader> versions,
                                                         std::shared_ptr<FeatureChecker> featureChecker,
                                                         std::shared_ptr<SettingsAccessor> settingsAccessor,
                                                         const Options& options) {
  // Both adapters share this one client.
  std::shared_ptr<backend::Client> client = backend::NewClient("modules");
  auto parts = initialize(ctx, std::move(versions), std::move(featureChecker), std::move(settingsAccessor),
                          ClientRepublisher(client), ClientTracker(client), options);
  if (!parts.ok()) return parts.error();
  // The caller receives no handle to the events, so they are stopped here, before parts goes away.
  parts->events->Stop();
  return parts->updater;
}

}  // namespace norvak::corehost::modules
