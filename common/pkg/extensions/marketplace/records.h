// The marketplace's record of an offered extension as the desktop UI reads it, the files the
// marketplace publishes at its location, and the records it keeps in memory.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/result.h"
#include "base/time.h"
#include "base/timefield.h"
#include "common/pkg/extensions/metadata/metadata.h"

namespace norvak::extensions::marketplace {

// IsVersionSupported compares a record's status with this value to choose its message, so it has
// to match the text the extension manager reports for an installed extension.
inline constexpr std::string_view StatusInstalled = "installed";
inline constexpr std::string_view StatusUninstalled = "uninstalled";
inline constexpr std::string_view StatusUnsupported = "unsupported";
// Once a record has this status, setExtensionStatus leaves it alone.
inline constexpr std::string_view StatusPlatformMismatch = "platform-mismatch";

// The label prefix of the marketplace texts an extension image carries.
inline const std::string ExtensionLabelPrefix = std::string(metadata::DesktopExtensionLabel) + "s.";
// Appended to the label without the "s" that ExtensionLabelPrefix adds, so a search by that prefix
// does not find the icon.
inline const std::string IconLabel = std::string(metadata::DesktopExtensionLabel) + ".icon";

// setExtensionStatus leaves Message empty for a supported extension and fills it with the
// explanation for an unsupported one.
struct ExtensionStatus {
  std::string Status;
  std::string Message;
};

struct Screenshot {
  std::string URL;
  std::string AlternativeText;
};

// Links come from a label the publisher writes; the ones without a usable address are left out
// before they get here.
struct AdditionalURL {
  std::string Title;
  std::string URL;
};

// One entry for a version. Content may be empty when the version has no changelog text; the entry
// is kept nevertheless.
struct Changelog {
  std::string Version;
  base::timefield::Time Created;
  std::string Content;
};

// The texts of the details page. All members are tagged omitempty, so a reader of the JSON must
// expect absent keys, not empty strings or arrays.
struct ExtensionDetails {
  std::vector<Screenshot> Screenshots;
  std::string DetailedDescription;
  std::string PublisherWebsiteURL;
  std::vector<AdditionalURL> AdditionalURLs;
  std::string Support;
  std::string TermsOfService;
  std::string PrivacyPolicy;
  // The type is qualified because the member has the same name and would otherwise hide it within
  // this struct.
  std::vector<marketplace::Changelog> Changelog;
};

// One offered version of a repository, plus what is known about it on this system. For org/b
// offered at 2.0.0, Repository is "org/b", Tag is "2.0.0" and Image is "org/b:2.0.0".
struct Extension {
  // The constraint that IsVersionSupported checks against this system's extension API version; one
  // that can't be read makes the extension unsupported.
  std::string APIVersion;
  std::string Image;
  std::string Name;
  std::string Provider;
  std::string Description;
  ExtensionStatus Status;
  std::string Icon;
  std::string Repository;
  // The offered tag, not the installed one. getUpdateInfo compares the two.
  std::string Tag;
  bool CanRun = false;
  metadata::UpdateInfo UpdateInfo;
  std::string ManifestListDigest;
  // -1 when the offered version has no build for this platform.
  int64_t Size = 0;
  base::timefield::Time Created;
  ExtensionDetails Details;
  // True for an installed image that the marketplace does not offer in that tag, and whose record
  // is built from the image's own labels.
  bool Unpublished = false;
  std::string AccountInfo;
  // Written as null when the metadata gives no creation time; the key is never left out.
  std::optional<base::Time> MarketplaceAddedTime;
  // Unset is written as null and an empty list as [], so the two differ for a reader of the JSON.
  std::optional<std::vector<std::string>> Categories;
  std::string PublisherBadge;
  // -1 when no metric is known, which keeps it apart from a real count of 0.
  int64_t UniqueInstallsCount = 0;
  // Set for repositories named in marketplace.json, even if the self-published list names them
  // too.
  bool Reviewed = false;
};

// "/marketplace.json".
struct ExtensionsList {
  // Optional so that a null list decodes; ParseExtensionsList turns it into an empty one.
  std::optional<std::vector<std::string>> Extensions;
};

// Self-published entries are objects, unlike the plain strings of marketplace.json.
struct SelfPublishedEntry {
  std::string Name;
};
// "/selfpublished_marketplace.json".
struct SelfPublishedList {
  std::optional<std::vector<SelfPublishedEntry>> Extensions;
};

struct Platform {
  std::string OS;
  std::string Arch;
  int64_t Size = 0;
  base::timefield::Time Created;
};

// One published version. Platforms tells which systems have a build, and Labels carries the texts
// and the API constraint of the image.
struct ExtensionVersion {
  std::string Tag;
  std::string ManifestListDigest;
  std::vector<marketplace::Platform> Platforms;
  std::map<std::string, std::string> Labels;
};

// "/<key>/metadata.json".
struct HubMetadata {
  std::optional<base::Time> CreatedTime;
  // May be unset, in which case the categories can still come from the separate categories file.
  std::optional<std::vector<std::string>> Categories;
  std::string PublisherBadge;
  // Offered first. When its API constraint does not fit, the previous versions are tried in file
  // order, so PreviousVersions has to run from newest to oldest for the best match to win.
  ExtensionVersion LatestVersion;
  std::vector<ExtensionVersion> PreviousVersions;
};

// The tags fix the JSON keys. What the UI reads is in camel case, sometimes under another name,
// such as "alt" for AlternativeText; the platform, version and metadata types use capitalised
// keys. A member left out of a describe list is unknown to code that walks the description, so a
// new field needs an entry there as well as a tag.
BOOST_DESCRIBE_STRUCT(ExtensionStatus, (), (Status, Message))
NORVAK_TAGS(ExtensionStatus, {"Status", R"(json:"status")"}, {"Message", R"(json:"message")"})
BOOST_DESCRIBE_STRUCT(Screenshot, (), (URL, AlternativeText))
NORVAK_TAGS(Screenshot, {"URL", R"(json:"url")"}, {"AlternativeText", R"(json:"alt")"})
BOOST_DESCRIBE_STRUCT(AdditionalURL, (), (Title, URL))
NORVAK_TAGS(AdditionalURL, {"Title", R"(json:"title")"}, {"URL", R"(json:"url")"})
BOOST_DESCRIBE_STRUCT(Changelog, (), (Version, Created, Content))
NORVAK_TAGS(Changelog, {"Version", R"(json:"version")"}, {"Created", R"(json:"created")"},
            {"Content", R"(json:"content")"})
BOOST_DESCRIBE_STRUCT(ExtensionDetails, (),
                      (Screenshots, DetailedDescription, PublisherWebsiteURL, AdditionalURLs, Support, TermsOfService,
                       PrivacyPolicy, Changelog))
NORVAK_TAGS(ExtensionDetails, {"Screenshots", R"(json:"screenshots,omitempty")"},
            {"DetailedDescription", R"(json:"detailedDescription,omitempty")"},
            {"PublisherWebsiteURL", R"(json:"publisherWebsite,omitempty")"},
            {"AdditionalURLs", R"(json:"additionalUrls,omitempty")"}, {"Support", R"(json:"support,omitempty")"},
            {"TermsOfService", R"(json:"termsOfService,omitempty")"},
            {"PrivacyPolicy", R"(json:"privacyPolicy,omitempty")"}, {"Changelog", R"(json:"changelog,omitempty")"})
BOOST_DESCRIBE_STRUCT(Extension, (),
                      (APIVersion, Image, Name, Provider, Description, Status, Icon, Repository, Tag, CanRun,
                       UpdateInfo, ManifestListDigest, Size, Created, Details, Unpublished, AccountInfo,
                       MarketplaceAddedTime, Categories, PublisherBadge, UniqueInstallsCount, Reviewed))
NORVAK_TAGS(Extension, {"APIVersion", R"(json:"apiVersion")"}, {"Image", R"(json:"image")"},
            {"Name", R"(json:"name")"}, {"Provider", R"(json:"provider")"}, {"Description", R"(json:"description")"},
            {"Status", R"(json:"status")"}, {"Icon", R"(json:"icon")"}, {"Repository", R"(json:"repository")"},
            {"Tag", R"(json:"tag")"}, {"CanRun", R"(json:"canRun")"}, {"UpdateInfo", R"(json:"updateInfo")"},
            {"ManifestListDigest", R"(json:"manifestListDigest")"}, {"Size", R"(json:"size")"},
            {"Created", R"(json:"created")"}, {"Details", R"(json:"details")"},
            {"Unpublished", R"(json:"unpublished")"}, {"AccountInfo", R"(json:"accountInfo")"},
            {"MarketplaceAddedTime", R"(json:"marketplaceAddedTime")"}, {"Categories", R"(json:"categories")"},
            {"PublisherBadge", R"(json:"publisherBadge")"}, {"UniqueInstallsCount", R"(json:"uniqueInstallsCount")"},
            {"Reviewed", R"(json:"reviewed")"})
BOOST_DESCRIBE_STRUCT(ExtensionsList, (), (Extensions))
NORVAK_TAGS(ExtensionsList, {"Extensions", R"(json:"extensions")"})
BOOST_DESCRIBE_STRUCT(SelfPublishedEntry, (), (Name))
NORVAK_TAGS(SelfPublishedEntry, {"Name", R"(json:"name")"})
BOOST_DESCRIBE_STRUCT(SelfPublishedList, (), (Extensions))
NORVAK_TAGS(SelfPublishedList, {"Extensions", R"(json:"extensions")"})
BOOST_DESCRIBE_STRUCT(Platform, (), (OS, Arch, Size, Created))
NORVAK_TAGS(Platform, {"OS", R"(json:"OS")"}, {"Arch", R"(json:"Arch")"}, {"Size", R"(json:"Size")"},
            {"Created", R"(json:"Created")"})
BOOST_DESCRIBE_STRUCT(ExtensionVersion, (), (Tag, ManifestListDigest, Platforms, Labels))
NORVAK_TAGS(ExtensionVersion, {"Tag", R"(json:"Tag")"}, {"ManifestListDigest", R"(json:"ManifestListDigest")"},
            {"Platforms", R"(json:"Platforms")"}, {"Labels", R"(json:"Labels")"})
BOOST_DESCRIBE_STRUCT(HubMetadata, (), (CreatedTime, Categories, PublisherBadge, LatestVersion, PreviousVersions))
NORVAK_TAGS(HubMetadata, {"CreatedTime", R"(json:"CreatedTime,omitempty")"},
            {"Categories", R"(json:"Categories,omitempty")"},
            {"PublisherBadge", R"(json:"PublisherBadge")"}, {"LatestVersion", R"(json:"LatestVersion")"},
            {"PreviousVersions", R"(json:"PreviousVersions")"})

// The file readers: the whole content must decode, nothing of a broken file is used.
base::Result<std::vector<std::string>> ParseExtensionsList(std::string_view data);
// Returns only the names, in file order and with duplicates kept.
base::Result<std::vector<std::string>> ParseSelfPublishedList(std::string_view data);
base::Result<HubMetadata> ParseHubMetadata(std::string_view data);
base::Result<std::string> MarshalExtension(const Extension& e);

// The key a repository's metadata file is filed under: its first two "/" become "_".
std::string RepositoryKey(std::string_view repository);

// The records in memory, copied in and out under one read-write lock.
class ExtensionList {
 public:
  ExtensionList() = default;
  // Copying is explicit, through Copy, because the mutex can't be copied and the records must be
  // read under the lock.
  ExtensionList(const ExtensionList&) = delete;
  ExtensionList& operator=(const ExtensionList&) = delete;

  void Save(const Extension& e);
  void Remove(const std::string& repository);
  // A copy: changes to it reach the list only through Save.
  std::optional<Extension> Load(const std::string& repository) const;
  std::vector<Extension> GetAll() const;
  std::vector<std::string> GetImageNames() const;
  // An independent snapshot with a lock of its own; later changes to either list don't show in the
  // other.
  std::unique_ptr<ExtensionList> Copy() const;
  // The records whose repository other lacks (all of them when other is empty).
  std::vector<Extension> Diff(const ExtensionList& other) const;
  // Keeps only the repositories named.
  void Retain(const std::vector<std::string>& repositories);
  // The count at the time of the call; another thread may change it right after.
  size_t Size() const;

 private:
  // Mutable because the const readers lock it too.
  mutable std::shared_mutex mu_;
  // Keyed by Extension::Repository, without the tag, so a repository has at most one record and
  // saving another version replaces it.
  std::map<std::string, Extension> records_;
};

}  // namespace norvak::extensions::marketplace

NORVAK_JSON_EXTERN(norvak::extensions::marketplace::Extension);
NORVAK_JSON_EXTERN(norvak::extensions::marketplace::HubMetadata);
