// The deny policy: regular expressions published beside the marketplace name the extension
// images that may not be installed, and installed ones that they name are removed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/extensions/downloader/downloader.h"
#include "common/pkg/extensions/extensionmanager/manager.h"

namespace norvak::extensions::disallow {

// "disallowed-extensions.json": other keys are ignored, a missing list is an empty one.
struct DisallowedExtensionsFile {
  std::vector<std::string> Extensions;
};
BOOST_DESCRIBE_STRUCT(DisallowedExtensionsFile, (), (Extensions))
NORVAK_TAGS(DisallowedExtensionsFile, {"Extensions", R"(json:"extensions")"})
base::Result<DisallowedExtensionsFile> ParseDisallowedExtensions(std::string_view data);

class ExtensionFilter {
 public:
  virtual ~ExtensionFilter() = default;
  // The names that a pattern forbids, once per pattern that matches.
  virtual std::vector<std::string> Filter(const std::vector<std::string>& names) = 0;
  virtual bool IsExtensionAllowed(const std::string& name, const std::vector<std::string>& names) = 0;
  virtual std::vector<std::string> ListDisallowedExtensions() = 0;
  virtual base::Error UpdateDisallowedExtensions(const base::Context& ctx) = 0;
  // Whether a list has been read at least once (an absent file reads as an empty list). Until
  // then the filter forbids nothing, so callers that must not let a forbidden image through
  // refuse instead.
  virtual bool ListRead() = 0;
};

// A filter of the list at baseURL, not read yet: its maker reads it off the caller's path (the
// deny-list job's first run, at once), as a download may take long.
std::shared_ptr<ExtensionFilter> NewDisallowFilter(std::string baseURL, std::shared_ptr<downloader::Downloader> loader);

// Removes the installed extensions that the current filter forbids.
class DisallowedExtsUninstaller {
 public:
  DisallowedExtsUninstaller(std::function<std::shared_ptr<ExtensionFilter>()> filterSource,
                            std::shared_ptr<extensionmanager::ExtensionManager> manager,
                            std::function<base::Error(const extensionmanager::Event&)> publish);
  // The images removed; a failed removal is logged and the next one still runs.
  base::Result<std::vector<std::string>> Uninstall(const base::Context& ctx);

 private:
  std::function<std::shared_ptr<ExtensionFilter>()> filterSource_;
  std::shared_ptr<extensionmanager::ExtensionManager> manager_;
  std::function<base::Error(const extensionmanager::Event&)> publish_;
};

}  // namespace norvak::extensions::disallow
