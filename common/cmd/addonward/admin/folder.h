// The marketplace folder that generate builds: the list file, one metadata file per extension,
// the time of the last update and the cached icons and screenshots. Every file is replaced
// whole, readable by every user and writable by its owner alone, since apply installs the
// folder machine-wide as it is.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "common/cmd/addonward/admin/admin.h"
#include "common/pkg/extensions/marketplace/records.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::addonward::admin {

namespace marketplace = extensions::marketplace;

inline constexpr std::string_view kScreenshotsLabel = "com.norvak.extension.screenshots";

// An input entry split into its repository and the tag that pins it. The tag follows the last
// ":" after the last "/", so a registry's port ("host:5000/org/ext") stays in the repository; an
// entry whose repository still holds a ":" elsewhere is refused.
struct RepoEntry {
  std::string name;
  std::optional<std::string> tag;
};
base::Result<RepoEntry> SplitRepoEntry(std::string_view entry);
// The repository without its tag.
std::string RepoWithoutTag(std::string_view repository);
// The folder an extension's files live in: its first two "/" become "_", later ones nest.
std::string SafeFolderName(std::string_view repository);

// The whole file.
base::Result<std::string> ReadFile(const std::string& path);

// Folders each created with 0755 whatever the umask; existing ones are left alone.
base::Error MakeFolders(const std::string& dir);

// The list file: {"extensions": [...]}, null for none, two-blank indentation, no final line feed.
base::Result<std::string> MarshalExtensionsList(const std::optional<std::vector<std::string>>& entries);
base::Error WriteExtensionsList(const std::string& path, const std::optional<std::vector<std::string>>& entries);
base::Result<marketplace::ExtensionsList> LoadExtensions(const std::string& path, const Printer& print);

// Any failure to read the metadata file: the extension appears for the first time.
extern const base::Error ErrMetadataNotExist;
struct LocalMetadata {
  marketplace::HubMetadata metadata;
  std::string bytes;
};
// A file that cannot be decoded is an error of its own, with the bytes.
base::Result<LocalMetadata> ReadLocalMetadata(const std::string& repository, const std::string& folder);

base::Result<std::string> MarshalMetadata(const marketplace::HubMetadata& md);

class FileWriter {
 public:
  FileWriter(std::string base, std::string fileName) : base_(std::move(base)), fileName_(std::move(fileName)) {}
  // <base>/<safe folder>/<file name>, replacing an earlier one whole.
  base::Error Write(std::optional<base::Time> createdTime, const std::string& repository,
                    std::optional<std::vector<std::string>> categories, const std::string& badge,
                    const marketplace::ExtensionVersion& latest,
                    const std::vector<marketplace::ExtensionVersion>& previous, const Printer& print) const;

 private:
  std::string base_, fileName_;
};

// RFC 3339 with seconds and the numeric offset ("Z" for UTC), no line feed.
std::string LastUpdatedText(base::Time t);
base::Error WriteLastUpdated(const std::string& dir, base::Time t);

// Where a cached file will be found once the folder is installed.
class AssetsLocationResolver {
 public:
  virtual ~AssetsLocationResolver() = default;
  virtual std::string Resolve(const std::string& relative) const = 0;
};
std::shared_ptr<AssetsLocationResolver> NewFileResolver(std::string base);
base::Result<std::shared_ptr<AssetsLocationResolver>> NewHTTPResolver(const std::string& base);

// Downloads the icon and screenshots that the labels name into the folder and points the
// labels at the installed copies; a failed asset empties its address and is printed.
class LocalCache {
 public:
  // A base holding "http" is an HTTP location, any other a folder. A null client: the default.
  static base::Result<std::unique_ptr<LocalCache>> New(std::string cacheDir, const std::string& assetsBase,
                                                       std::shared_ptr<httpclient::Client> client);
  void Update(const std::string& repository, marketplace::HubMetadata& md, const Printer& print) const;
  base::Result<std::string> cacheImage(const std::string& address, const std::string& repository) const;

 private:
  LocalCache() = default;
  std::shared_ptr<httpclient::Client> client_;
  std::string cacheDir_;
  std::shared_ptr<AssetsLocationResolver> resolver_;
};

}  // namespace norvak::addonward::admin
