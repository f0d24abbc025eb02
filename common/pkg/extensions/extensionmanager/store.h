// The installed extensions as the extension folders hold them, with the temporary statuses of
// operations under way laid over them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/extensions/metadata/metadata.h"

namespace norvak::extensions::extensionmanager {

inline constexpr std::string_view StatusInstalled = "installed";
inline constexpr std::string_view StatusInstalling = "installing";
inline constexpr std::string_view StatusUpdating = "updating";
inline constexpr std::string_view StatusUninstalling = "uninstalling";

struct LocalExtension {
  metadata::ExtensionMetadata Metadata;
  std::string Status;
};
using LocalExtensions = std::vector<LocalExtension>;

class ExtensionsLoader {
 public:
  virtual ~ExtensionsLoader() = default;
  virtual base::Result<std::vector<metadata::ExtensionMetadata>> LoadAll() = 0;
};
std::shared_ptr<ExtensionsLoader> NewExtensionsLoader(std::string root);

class LocalStore {
 public:
  explicit LocalStore(std::shared_ptr<ExtensionsLoader> loader) : loader_(std::move(loader)) {}

  LocalExtensions GetAll();
  std::optional<LocalExtension> GetExtension(const std::string& repository);
  void RemoveTempStatus(const std::string& repository);
  void SetTempStatus(const metadata::ExtensionMetadata& md, const std::string& status);
  // The look-up and the temporary status as one step: check sees the repository's entry (or
  // none) and, when it passes, the record's status is set before any other operation can look.
  // Of two operations on one repository at once, only one gets past.
  base::Error ReserveTempStatus(const std::string& repository,
                                const std::function<base::Result<metadata::ExtensionMetadata>(
                                    const std::optional<LocalExtension>&)>& check,
                                const std::string& status);

 private:
  LocalExtensions getAllLocked();

  std::shared_ptr<ExtensionsLoader> loader_;
  std::shared_mutex mu_;
  std::map<std::string, LocalExtension> temp_;
};

}  // namespace norvak::extensions::extensionmanager
