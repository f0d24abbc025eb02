// The catalogue of extensions a user may install: the lists at the marketplace's location
// (public over HTTPS, or the administrator's private folder), one record per listed extension
// fetched from its metadata file, with what is installed, what cannot run here and what has a
// newer version marked; and the objects that read the same location (categories, metrics, the
// deny list), handed out through getters so that a reload replaces them for every user.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/backend/app/settings.h"
#include "common/pkg/extensions/disallow/disallow.h"
#include "common/pkg/extensions/downloader/downloader.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/extensions/marketplace/categories/categories.h"
#include "common/pkg/extensions/marketplace/metrics/metrics.h"
#include "common/pkg/extensions/marketplace/records.h"

namespace norvak::extensions::suggestions {
class Engine;
}

namespace norvak::extensions::marketplace {

inline constexpr std::string_view EventStoreReloaded = "extension_store_reloaded";
inline constexpr std::string_view EventNewExtensionAvailable = "new_extension_available";
inline constexpr std::string_view EventUpdateAvailable = "update_available";

struct VersionSupport {
  bool IsVersionSupported = false;
  std::string IncompatibleVersionMessage;
};

// What the public or the private marketplace reads, as the settings choose it.
struct Sources {
  std::string baseURL;
  bool isPrivate = false;
  std::string adminContactURL;
  std::shared_ptr<downloader::Downloader> downloader;
  std::shared_ptr<categories::Store> categories;
  std::shared_ptr<metrics::Store> metrics;
  std::shared_ptr<disallow::ExtensionFilter> filter;
  std::shared_ptr<suggestions::Engine> suggestions;
};

using SettingsGetter = std::function<base::Result<backend::app::FlatSettings>(const base::Context&)>;
using SourcesLoader = std::function<base::Result<Sources>(const base::Context&)>;
using Publisher = std::function<base::Error(const extensionmanager::Event&)>;
// The engine's raw inspection of an image, as JSON.
using ImageInspector = extensionmanager::ImageInspector;
// A HEAD request of an icon's location: true when it answers below 400.
using IconChecker = std::function<bool(const base::Context&, const std::string& location)>;

struct Options {
  SourcesLoader load;
  std::shared_ptr<extensionmanager::ExtensionManager> manager;
  Publisher publish;
  ImageInspector inspect;
  IconChecker checkIcon;
  // The built-in lists the test stage reads instead of the location's.
  bool testStage = false;
  // The root the installed extensions' folders are laid out under (the user's by default).
  std::string extensionsRoot;
};

class Marketplace {
 public:
  virtual ~Marketplace() = default;
  virtual void Add(const Extension& e) = 0;
  virtual base::Result<bool> CheckIfUpdateAvailable(const base::Context& ctx, const std::string& repository) = 0;
  virtual bool Exists(const base::Context& ctx, const std::string& image) = 0;
  virtual std::string GetAdminContactURL() = 0;
  virtual std::shared_ptr<categories::Store> GetCategoriesStore() = 0;
  virtual base::Result<std::optional<Extension>> GetExtension(const base::Context& ctx, const std::string& image) = 0;
  virtual std::shared_ptr<disallow::ExtensionFilter> GetFilter() = 0;
  virtual base::Time GetLastUpdated(const base::Context& ctx) = 0;
  virtual std::shared_ptr<metrics::Store> GetMetricsStore() = 0;
  virtual std::shared_ptr<suggestions::Engine> GetSuggestionEngine() = 0;
  virtual bool IsPrivate() = 0;
  virtual base::Result<std::vector<Extension>> List(const base::Context& ctx) = 0;
  virtual std::map<std::string, categories::Category> ListCategories() = 0;
  // Empty (not an empty list) when nothing installed is unpublished.
  virtual base::Result<std::optional<std::vector<Extension>>> ListUnpublished(const base::Context& ctx) = 0;
  virtual base::Error Reload(const base::Context& ctx) = 0;
  virtual void Remove(const Extension& e) = 0;
  virtual void Update(const base::Context& ctx) = 0;
  // Whether an update has completed since the start or the last reload.
  virtual bool Initialized() = 0;
};

base::Result<std::shared_ptr<Marketplace>> New(Options o);

// The status of a record from the installed extensions, then the version check.
void setExtensionStatus(Extension& e, const extensionmanager::LocalExtensions& installed);
VersionSupport IsVersionSupported(const Extension& e);
base::Result<metadata::UpdateInfo> getUpdateInfo(const extensionmanager::LocalExtensions& installed, const Extension& e);
// A loose semantic version comparison: <0, 0, >0; an error when either does not parse.
base::Result<int> CompareLooseVersions(std::string_view a, std::string_view b);

// The record of one listed repository from its metadata file.
base::Error fetchExtensionInfo(const base::Context& ctx, downloader::Downloader& loader, const std::string& baseURL,
                               const IconChecker& checkIcon, Extension& e);
// A record built from one local image's labels.
Extension MarketplaceExtension(const std::string& image, const std::string& repository, const std::string& tag,
                               const std::map<std::string, std::string>& labels, int64_t size, base::timefield::Time created,
                               const std::string& status);
const ExtensionVersion& getBestSupportedVersion(const HubMetadata& md);
std::vector<Changelog> computeChangelog(const std::string& tag, const HubMetadata& md);

}  // namespace norvak::extensions::marketplace
