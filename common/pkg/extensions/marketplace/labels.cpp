// A marketplace record from the labels of an extension's image: of the version the marketplace
// lists as best supported, or of one local image.
#include "base/format.h"
#include "base/json.h"
#include "common/pkg/extensions/marketplace/marketplace.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::marketplace {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

constexpr const char* kArch = "amd64";
const std::string kTitleLabel = "org.opencontainers.image.title";
const std::string kVendorLabel = "org.opencontainers.image.vendor";
const std::string kDescriptionLabel = "org.opencontainers.image.description";
const std::string kPublisherURLLabel = ExtensionLabelPrefix + "publisher-url";
const std::string kScreenshotsLabel = ExtensionLabelPrefix + "screenshots";
const std::string kAdditionalURLsLabel = ExtensionLabelPrefix + "additional-urls";
const std::string kDetailedDescriptionLabel = ExtensionLabelPrefix + "detailed-description";
const std::string kChangelogLabel = ExtensionLabelPrefix + "changelog";
const std::string kAccountInfoLabel = ExtensionLabelPrefix + "account-info";

// An absent label and an empty one both come back as "", so code that must tell them apart, like
// the required-label loop in fetchExtensionInfo, asks the map itself.
std::string label(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? "" : it->second;
}

// Null when the version lists no linux/amd64 platform. Otherwise the pointer reaches into
// v.Platforms, so it must not outlive v.
const Platform* linuxAmd64(const ExtensionVersion& v) {
  for (const auto& p : v.Platforms) {
    if (p.OS == "linux" && p.Arch == kArch) return &p;
  }
  return nullptr;
}

// A version check that returns an error counts as unsupported, the same as a missing tag or API
// version label.
bool isSupportedVersion(const ExtensionVersion& v) {
  if (v.Tag.empty() || v.Labels.empty()) return false;
  auto it = v.Labels.find(metadata::APIVersionLabel);
  if (it == v.Labels.end()) return false;
  auto ok = metadata::VersionSupported(it->second, metadata::ExtensionAPIVersion);
  return ok.ok() && *ok;
}

bool validateUrl(const std::string& location, const std::string& key, const std::string& image) {
  if (location.starts_with("http://") || location.starts_with("https://") || location.starts_with("mailto:")) return true;
  log().Infof("invalid URL in %s for extension %s: %s\n", key, image, location);
  return false;
}

// Decodes what it can of a JSON list: the entries before a broken one stay.
template <typename T>
std::vector<T> parseList(const std::string& text, const char* what) {
  std::vector<T> out;
  if (text.empty()) return out;
  // Splitting the text into raw entries first lets each one be decoded alone. Text that is not a
  // JSON list yields no entries, not an error.
  std::vector<base::json::RawMessage> raw;
  if (auto err = base::json::Unmarshal(text, raw)) {
    log().Infof("unable to parse %s: %s\n", what, text);
    return out;
  }
  for (const auto& r : raw) {
    T v;
    if (auto err = base::json::Unmarshal(r.bytes, v)) {
      log().Infof("unable to parse %s: %s\n", what, text);
      // Stops instead of skipping: from a good, a broken and another good entry, only the first is
      // returned.
      break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<AdditionalURL> parseAdditionalURLs(const std::string& text, const std::string& image) {
  std::vector<AdditionalURL> out;
  for (auto& u : parseList<AdditionalURL>(text, "additional URLs")) {
    if (validateUrl(u.URL, kAdditionalURLsLabel, image)) out.push_back(std::move(u));
  }
  return out;
}

// The details every record takes from its labels; the changelog is the caller's.
ExtensionDetails detailsFrom(const std::map<std::string, std::string>& labels, const std::string& image) {
  ExtensionDetails d;
  d.Screenshots = parseList<Screenshot>(label(labels, kScreenshotsLabel), "screenshots");
  d.DetailedDescription = label(labels, kDetailedDescriptionLabel);
  const std::string publisher = label(labels, kPublisherURLLabel);
  if (validateUrl(publisher, kPublisherURLLabel, image)) d.PublisherWebsiteURL = publisher;
  d.AdditionalURLs = parseAdditionalURLs(label(labels, kAdditionalURLsLabel), image);
  return d;
}

// Without a linux/amd64 platform the entry is still made, with a default time.
Changelog changelogOf(const ExtensionVersion& v) {
  const Platform* p = linuxAmd64(v);
  return {v.Tag, p ? p->Created : base::timefield::Time{}, label(v.Labels, kChangelogLabel)};
}

}  // namespace

// The latest version wins if supported, then the first supported one in the order PreviousVersions
// lists them. When none is, the latest comes back anyway, so callers can't take the result as
// supported, and its tag or labels may be empty. The reference points into md, which must outlive
// it.
const ExtensionVersion& getBestSupportedVersion(const HubMetadata& md) {
  if (isSupportedVersion(md.LatestVersion)) return md.LatestVersion;
  for (const auto& v : md.PreviousVersions) {
    if (isSupportedVersion(v)) return v;
  }
  return md.LatestVersion;
}

// Collects from the version with this tag through the rest of the list, leaving out those before
// it. With latest 1.2 and previous 1.1 and 1.0, tag 1.1 gives 1.1 and 1.0, while tag 1.2 gives all
// three. An unknown tag gives an empty list.
std::vector<Changelog> computeChangelog(const std::string& tag, const HubMetadata& md) {
  std::vector<Changelog> out;
  bool taking = tag == md.LatestVersion.Tag;
  if (taking) out.push_back(changelogOf(md.LatestVersion));
  for (const auto& v : md.PreviousVersions) {
    if (!taking && v.Tag == tag) taking = true;
    if (taking) out.push_back(changelogOf(v));
  }
  return out;
}

// The caller sets e.Repository, which picks the file to download. On an error e may already be
// partly filled (size, status), so it must be dropped, as Update does by saving only after
// success.
base::Error fetchExtensionInfo(const base::Context& ctx, downloader::Downloader& loader, const std::string& baseURL,
                               const IconChecker& checkIcon, Extension& e) {
  const std::string location = baseURL + "/" + RepositoryKey(e.Repository) + "/metadata.json";
  auto content = loader.DownloadFile(ctx, location);
  if (!content.ok()) return content.error();
  auto md = ParseHubMetadata(*content);
  if (!md.ok()) return base::Errorf("unmarshalling content %q, %s", *content, md.error());
  const ExtensionVersion& v = getBestSupportedVersion(*md);
  if (v.Tag.empty()) return base::Errorf("no version with a tag in %s", location);
  e.CanRun = true;
  e.Size = -1;
  e.Created = {};
  if (const Platform* p = linuxAmd64(v)) {
    e.Size = p->Size;
    e.Created = p->Created;
  } else {
    // A missing platform is not an error: the record is still built, marked as unable to run, and
    // keeps size -1.
    e.CanRun = false;
    e.Status = {std::string(StatusPlatformMismatch), ""};
  }
  if (v.Labels.empty()) {
    return base::Errorf("no labels for image %s:%s with arch linux/%s in %s", e.Repository, v.Tag, kArch, location);
  }
  // Only presence is required here: a label with an empty value passes, and other labels, such as
  // the icon or the changelog, may be missing.
  for (const std::string* key : {&metadata::APIVersionLabel, &kVendorLabel, &kDescriptionLabel, &kTitleLabel}) {
    if (!v.Labels.contains(*key)) {
      return base::Errorf("%q label is missing for image %s:%s with arch linux/%s from %q", *key, e.Repository, v.Tag,
                          kArch, location);
    }
  }
  std::string icon = label(v.Labels, IconLabel);
  // Only icons starting with "http" are probed; other values are kept as they are. With no checker
  // set, an http icon is cleared as if unreachable. Either way the extension stays listed.
  if (icon.starts_with("http") && !(checkIcon && checkIcon(ctx, icon))) {
    log().Infof("%s:%s using empty icon as icon URL is not reachable (%s)", e.Repository, v.Tag, icon);
    icon.clear();
  }
  e.Image = e.Repository + ":" + v.Tag;
  e.Categories = md->Categories;
  e.PublisherBadge = md->PublisherBadge;
  e.APIVersion = label(v.Labels, metadata::APIVersionLabel);
  e.Provider = label(v.Labels, kVendorLabel);
  e.Description = label(v.Labels, kDescriptionLabel);
  e.Name = label(v.Labels, kTitleLabel);
  e.Tag = v.Tag;
  e.ManifestListDigest = v.ManifestListDigest;
  e.Icon = icon;
  e.AccountInfo = label(v.Labels, kAccountInfoLabel);
  e.MarketplaceAddedTime = md->CreatedTime;
  e.Details = detailsFrom(v.Labels, e.Image);
  e.Details.Changelog = computeChangelog(v.Tag, *md);
  return {};
}

// Unlike fetchExtensionInfo, this has no way to fail: missing labels become empty fields and the
// icon is not probed.
Extension MarketplaceExtension(const std::string& image, const std::string& repository, const std::string& tag,
                               const std::map<std::string, std::string>& labels, int64_t size,
                               base::timefield::Time created, const std::string& status) {
  Extension e;
  e.CanRun = true;
  e.Unpublished = true;
  e.Categories = std::vector<std::string>{};
  e.APIVersion = label(labels, metadata::APIVersionLabel);
  e.Name = label(labels, kTitleLabel);
  e.Provider = label(labels, kVendorLabel);
  e.Description = label(labels, kDescriptionLabel);
  e.Icon = label(labels, IconLabel);
  e.Image = image;
  e.Repository = repository;
  e.Tag = tag;
  e.Size = size;
  e.Created = created;
  e.Status = {status, ""};
  e.Details = detailsFrom(labels, image);
  // One image knows only its own version, so the changelog has a single entry, even when its text
  // is empty.
  e.Details.Changelog = {{tag, created, label(labels, kChangelogLabel)}};
  return e;
}

}  // namespace norvak::extensions::marketplace
