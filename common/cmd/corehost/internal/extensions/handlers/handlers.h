// The extension manager API's answers: the streamed operations, the installed list in the
// shape the desktop UI shows it, debug mode and UI overrides, the version; installs and
// updates pass the allow check (the deny list, the marketplace-only setting) first.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_any.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "common/pkg/backend/app/settings.h"
#include "common/pkg/extensions/disallow/disallow.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/extensions/marketplace/marketplace.h"
#include "common/pkg/extensions/remote/remote.h"
#include "common/pkg/ipc/session.h"

namespace norvak::ipc {
class Events;
}

namespace norvak::corehost::extensions::handlers {

using SettingsGetter = std::function<base::Result<backend::app::FlatSettings>(const base::Context&)>;

// What the handlers ask of the marketplace.
class Marketplace {
 public:
  virtual ~Marketplace() = default;
  virtual bool IsPrivate() = 0;
  // The repository and tag of each listed extension.
  virtual base::Result<std::vector<std::pair<std::string, std::string>>> List(const base::Context& ctx) = 0;
  virtual std::shared_ptr<::norvak::extensions::disallow::ExtensionFilter> GetFilter() = 0;
};

// Empty when the image may be installed, else the reason. A filter whose list was never read
// is read once more here; when that fails too the image is refused, so an administrator's list
// that could not be read yet lets nothing through.
std::optional<std::string> IsExtensionImageAllowed(const base::Context& ctx, const std::string& image,
                                                   Marketplace& marketplace, const SettingsGetter& settings,
                                                   ::norvak::extensions::disallow::ExtensionFilter& filter);

// An installed extension as the UI shows it: its metadata with the paths made absolute, the
// override, debug mode and update flag filled in, then its folder and status; nothing for an
// image that does not parse.
std::optional<base::json::Any> ConvertForList(const ::norvak::extensions::extensionmanager::LocalExtension& x,
                                             ::norvak::extensions::marketplace::Marketplace* store = nullptr);

// The marketplace's list as the allow check reads it. Until its first update has completed the
// list cannot be had, and the check refuses rather than trust an empty list.
std::shared_ptr<Marketplace> NewMarketplaceLister(std::shared_ptr<::norvak::extensions::marketplace::Marketplace> store);

// What the share and information routes ask outside the marketplace.
struct Lookups {
  std::shared_ptr<::norvak::extensions::remote::RemoteClient> remote;
  // An image's labels from its registry.
  std::function<base::Result<::norvak::extensions::remote::Labels>(const base::Context&, const std::string& image,
                                                                    const std::string& tag)>
      fetchLabels;
  // The local engine's inspection of an image.
  ::norvak::extensions::extensionmanager::ImageInspector inspect;
  // The public web page an extension is shared on.
  std::string sharePage = "https://hub.norvak.io/extensions/marketplace";
};

// The share page's link for an image of the default registry: its given tag, else the
// registry's most recent version tag, else "latest"; an error for what cannot be shared.
base::Result<std::string> ShareURL(const base::Context& ctx, const std::string& image,
                                   ::norvak::extensions::remote::RemoteClient& remote, const std::string& page);

// Registry labels of images not held locally, each looked up at most once an hour, one look-up
// per image at a time; failures are not kept.
class LabelCache {
 public:
  using Loader = std::function<base::Result<::norvak::extensions::remote::Labels>()>;
  explicit LabelCache(base::Duration ttl = std::chrono::hours(1)) : ttl_(ttl) {}
  base::Result<::norvak::extensions::remote::Labels> Get(const std::string& key, const Loader& load);

 private:
  struct entry {
    base::Time stored;
    ::norvak::extensions::remote::Labels labels;
  };
  const base::Duration ttl_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;
  base::SingleFlight<::norvak::extensions::remote::Labels> flights_;
};

class Handler {
 public:
  Handler(std::shared_ptr<Marketplace> marketplace, std::shared_ptr<::norvak::extensions::extensionmanager::ExtensionManager> manager,
          std::shared_ptr<ipc::Events> events, SettingsGetter settings,
          std::shared_ptr<::norvak::extensions::marketplace::Marketplace> store = nullptr, Lookups lookups = {});

  base::Error AddExtension(ipc::Session& s);
  base::Error CreateOverride(ipc::Session& s);
  base::Error DeleteExtension(ipc::Session& s);
  base::Error DisableDebugMode(ipc::Session& s);
  base::Error EnableDebugMode(ipc::Session& s);
  base::Error Events(ipc::Session& s);
  base::Error GetExtensionInfo(ipc::Session& s);
  base::Error GetShareURL(ipc::Session& s);
  base::Error GetVersion(ipc::Session& s);
  base::Error InstallExtension(ipc::Session& s);
  base::Error ListAvailableExtensions(ipc::Session& s);
  base::Error ListExtensions(ipc::Session& s);
  base::Error ListMarketplaceCategories(ipc::Session& s);
  base::Error ListSuggestions(ipc::Session& s);
  base::Error ListUnpublishedExtensions(ipc::Session& s);
  base::Error ReloadStore(ipc::Session& s);
  base::Error RemoveAllExtensions(ipc::Session& s);
  base::Error RemoveExtension(ipc::Session& s);
  base::Error RemoveOverride(ipc::Session& s);
  base::Error StartExtension(ipc::Session& s);
  base::Error UpdateExtension(ipc::Session& s);

 private:
  std::optional<std::string> allowed(ipc::Session& s, const std::string& image);
  // Decodes and parses the image, checks that it is installed, changes the registry and
  // announces the change.
  base::Error changeInstalled(ipc::Session& s, const std::function<void(const std::string& repository)>& change,
                              bool withBody);

  std::shared_ptr<Marketplace> marketplace_;
  std::shared_ptr<::norvak::extensions::extensionmanager::ExtensionManager> manager_;
  std::shared_ptr<ipc::Events> events_;
  SettingsGetter settings_;
  std::shared_ptr<::norvak::extensions::marketplace::Marketplace> store_;
  Lookups lookups_;
  LabelCache labels_;
};

}  // namespace norvak::corehost::extensions::handlers
