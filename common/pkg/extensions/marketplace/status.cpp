// Whether a record is installed, can run on this system's extension API, and has a newer
// version than the one installed.
#include <cctype>

#include "base/format.h"
#include "base/semver.h"
#include "base/strings.h"
#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/extensions/marketplace/marketplace.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::marketplace {
namespace {

// Built on first use, which avoids depending on the initialisation order of globals in other
// files.
const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

// For an extension that is not installed; kUpdateMessage is for one that is, where only the newer
// version is out of reach.
constexpr const char* kGeneralMessage =
    "This extension isn't compatible with your version of Norvak Desktop. This is because either:\n\n\t1. The "
    "extension requires a more recent version of Norvak Desktop. Update Norvak Desktop to continue using it.\n\n\t2. "
    "The extension targets an older version of Norvak Desktop. Please contact the author and ask them to update it.";
constexpr const char* kUpdateMessage =
    "This extension has updates incompatible with your version of Norvak Desktop. \n\t\n\tThis is likely because the "
    "extension requires a more recent version of Norvak Desktop. \n\t\n\tPlease update Norvak Desktop to be able to "
    "update the extension.";

// A version with any number of segments: "v1.2rc1+b5" becomes segments 1 and 2 and pre "rc1".
struct looseVersion {
  std::vector<uint64_t> segments;
  std::string pre;  // dot-separated, none empty
};

base::Result<looseVersion> parseLoose(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // The build part goes first, so nothing after the plus, dashes included, can affect the
  // comparison.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  looseVersion v;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    uint64_t n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Checked before multiplying: n is at most (UINT64_MAX - 9) / 10 here, so n * 10 plus a
      // digit up to 9 can't overflow.
      if (n > (UINT64_MAX - 9) / 10) return base::Errorf("invalid semantic version %q", text);
      n = n * 10 + static_cast<uint64_t>(s[i++] - '0');
    }
    // No digit was read where a segment must start, as in "latest", "1..0" or "1.".
    if (i == start) return base::Errorf("invalid semantic version %q", text);
    v.segments.push_back(n);
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  // What follows the numbers is a pre-release, introduced by a dash or directly by a letter:
  // "1.0.0-rc1" and "1.0.0rc1" both give "rc1". Another character, as in "1.0_2", is refused.
  if (i < s.size()) {
    std::string_view pre = s.substr(i);
    if (pre.starts_with('-')) {
      pre.remove_prefix(1);
    } else if (!std::isalpha(static_cast<unsigned char>(pre[0]))) {
      return base::Errorf("invalid semantic version %q", text);
    }
    if (pre.empty()) return base::Errorf("invalid semantic version %q", text);
    for (const auto& id : base::Split(pre, ".")) {
      if (id.empty()) return base::Errorf("invalid semantic version %q", text);
    }
    v.pre = pre;
  }
  return v;
}

// The status of the repository's installed extension, "uninstalled" when there is none.
base::Result<std::string> isInstalled(const std::string& repository, const extensionmanager::LocalExtensions& installed) {
  // An image that can't be parsed ends the search with an error if it comes before the match.
  // getTagFromImage passes over such images instead.
  for (const auto& x : installed) {
    auto parsed = extension::ParseImage(x.Metadata.Image);
    if (!parsed.ok()) return base::Errorf("error parsing extension from %s, %v", x.Metadata.Image, parsed.error());
    if (parsed->Repo == repository) return x.Status;
  }
  return std::string(StatusUninstalled);
}

base::Result<std::string> getTagFromImage(const std::string& repository, const extensionmanager::LocalExtensions& installed) {
  for (const auto& x : installed) {
    auto parsed = extension::ParseImage(x.Metadata.Image);
    if (parsed.ok() && parsed->Repo == repository) return parsed->Tag;
  }
  return base::Errorf("cannot get tag from image %s", repository);
}

}  // namespace

// Negative when a is older, positive when it is newer. An error in either text fails the
// comparison, so callers must check the result before using the number.
base::Result<int> CompareLooseVersions(std::string_view a, std::string_view b) {
  auto va = parseLoose(a);
  if (!va.ok()) return va.error();
  auto vb = parseLoose(b);
  if (!vb.ok()) return vb.error();
  for (size_t i = 0; i < std::max(va->segments.size(), vb->segments.size()); ++i) {
    // Missing segments count as 0, which makes "1.0" equal to "1.0.0".
    uint64_t x = i < va->segments.size() ? va->segments[i] : 0, y = i < vb->segments.size() ? vb->segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached only when the numbers are equal. A version without a pre-release ranks higher, so
  // "1.0.0-beta" is older than "1.0.0".
  return base::semver::ComparePrerelease(va->pre, vb->pre);
}

VersionSupport IsVersionSupported(const Extension& e) {
  auto ok = metadata::VersionSupported(e.APIVersion, metadata::ExtensionAPIVersion);
  // A constraint that can't be evaluated counts as unsupported, with the error text as the message
  // shown.
  if (!ok.ok()) {
    log().Errorf("%v", ok.error());
    return {false, ok.error().Message()};
  }
  if (*ok) return {true, ""};
  if (e.Status.Status == StatusInstalled) return {false, kUpdateMessage};
  return {false, kGeneralMessage};
}

void setExtensionStatus(Extension& e, const extensionmanager::LocalExtensions& installed) {
  // A platform mismatch was settled when the version was chosen; overwriting it with "uninstalled"
  // would hide that no build fits.
  if (e.Status.Status == StatusPlatformMismatch) return;
  auto status = isInstalled(e.Repository, installed);
  // On failure the record keeps the status it had.
  if (!status.ok()) {
    log().Infof("unable to set status for %s, %v \n", e.Repository, status.error());
    return;
  }
  // Must come before the support check, which reads the status to choose between the update and
  // the general message. An unsupported result then replaces it, even for an installed extension.
  e.Status = {*status, ""};
  VersionSupport support = IsVersionSupported(e);
  if (!support.IsVersionSupported) e.Status = {std::string(StatusUnsupported), support.IncompatibleVersionMessage};
}

// Fails when the repository is not installed or a tag is not a version, such as "latest", so an
// error here doesn't mean that the extension is up to date.
base::Result<metadata::UpdateInfo> getUpdateInfo(const extensionmanager::LocalExtensions& installed, const Extension& e) {
  auto tag = getTagFromImage(e.Repository, installed);
  if (!tag.ok()) return tag.error();
  auto cmp = CompareLooseVersions(*tag, e.Tag);
  if (!cmp.ok()) {
    log().Infof("parsing tag %s to semver: %s\n", *tag, cmp.error());
    return cmp.error();
  }
  // Installed 1.5.0 against offered 2.0.0 compares as -1 and gives an update. The offered tag is
  // filled in even when there is none.
  return metadata::UpdateInfo{*cmp < 0, e.Tag};
}

}  // namespace norvak::extensions::marketplace
