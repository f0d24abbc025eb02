/*
 * Checks the allow check, the conversion of an installed extension for the UI, the share link and
 * the label cache without a network or an engine. In-memory fakes stand in for the deny list, the
 * marketplace and the registry; each has switches or counters that a test sets before the call and
 * reads after it. The allow check and the conversion run over tables of cases, with fresh objects
 * for each case. The conversion also reads the process-wide override and debug registries, so that
 * test undoes its own entries before it goes on.
 */
#include "common/cmd/corehost/internal/extensions/handlers/handlers.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/extensions/debug/debug.h"
#include "common/pkg/extensions/override/override.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::extensions::handlers {
namespace {

namespace disallow = ::norvak::extensions::disallow;
namespace em = ::norvak::extensions::extensionmanager;

// A deny list held in memory; `readable` says whether the location answers.
class fakeFilter : public disallow::ExtensionFilter {
 public:
  // Matches by substring, so the pattern "org/bad" catches "org/bad:1" with its tag.
  std::vector<std::string> Filter(const std::vector<std::string>& names) override {
    std::vector<std::string> out;
    for (const auto& n : names) {
      for (const auto& p : patterns) {
        if (n.find(p) != std::string::npos) out.push_back(n);
      }
    }
    return out;
  }
  // Since this says yes to everything, the refusal in the denied cases has to come from the
  // patterns, through one of the other methods.
  bool IsExtensionAllowed(const std::string&, const std::vector<std::string>&) override { return true; }
  std::vector<std::string> ListDisallowedExtensions() override { return patterns; }
  base::Error UpdateDisallowedExtensions(const base::Context&) override {
    // Counted before the outcome is known, so a failed read shows up in `reads` as well; only a
    // successful one sets `read`.
    ++reads;
    if (!readable) return base::Error::New("no route to the marketplace");
    read = true;
    return {};
  }
  bool ListRead() override { return read; }
  std::vector<std::string> patterns;
  // The defaults describe a list that is already loaded, which the check should use without
  // reading it again.
  bool readable = true, read = true;
  int reads = 0;
};

class fakeMarketplace : public Marketplace {
 public:
  bool IsPrivate() override { return isPrivate; }
  base::Result<std::vector<std::pair<std::string, std::string>>> List(const base::Context&) override {
    if (!listable) return base::Error::New("offline");
    return listed;
  }
  // The check is handed its filter as an argument, so the tests need none from here.
  std::shared_ptr<disallow::ExtensionFilter> GetFilter() override { return nullptr; }
  bool isPrivate = false, listable = true;
  std::vector<std::pair<std::string, std::string>> listed = {{"org/listed", "1"}};
};

// Runs the check over one table, from a malformed reference through the deny list to the
// marketplace-only setting. The reason texts are compared whole, so a change of wording in the
// check must be made here too.
TEST(IsExtensionImageAllowed, TheDenyListThenTheMarketplaceOnlySettingDecide) {
  const std::string publicOnly =
      "only extensions distributed through the Norvak Marketplace are allowed. You can change this option in the "
      "Extensions settings.";
  const std::string privateOnly =
      "only extensions distributed through your Marketplace are allowed. Please contact your administrator to add this "
      "extension in your marketplace.";
  struct Case {
    std::string name, image;
    std::vector<std::string> patterns;
    bool listRead = true, listReadable = true;
    bool settingsReadable = true, onlyMarketplace = false, isPrivate = false, listable = true;
    std::optional<std::string> reason;
  };
  // The flags after the patterns are, in order: listRead, listReadable, settingsReadable,
  // onlyMarketplace, isPrivate, listable. The two "list never read" cases differ in listReadable
  // alone: a list that can be read now refuses "org/bad:1" by its pattern, while one that still
  // cannot be read refuses even "org/any:1", which no pattern names.
  for (const Case& c : std::vector<Case>{
           {"allowed", "org/any:1", {}, true, true, true, false, false, true, std::nullopt},
           {"bad reference", "Org/UPPER:1", {}, true, true, true, false, false, true, "extension has incorrect format"},
           {"denied", "org/bad:1", {"org/bad"}, true, true, true, false, false, true,
            "the extension has been disallowed by Norvak and cannot be installed"},
           {"list never read, read now", "org/bad:1", {"org/bad"}, false, true, true, false, false, true,
            "the extension has been disallowed by Norvak and cannot be installed"},
           {"list never read and unreadable", "org/any:1", {}, false, false, true, false, false, true,
            "the list of disallowed extensions could not be read (no route to the marketplace), try again later"},
           {"settings unreadable", "org/any:1", {}, true, true, false, false, false, true,
            "could not read desktop settings"},
           {"listed with its tag", "org/listed:1", {}, true, true, true, true, false, true, std::nullopt},
           {"listed under another tag", "org/listed:2", {}, true, true, true, true, false, true, publicOnly},
           {"private marketplace", "org/other:1", {}, true, true, true, true, true, true, privateOnly},
           {"marketplace unlistable", "org/listed:1", {}, true, true, true, true, false, false,
            "could not list extensions from the Marketplace"},
       }) {
    fakeFilter filter;
    filter.patterns = c.patterns;
    filter.read = c.listRead;
    filter.readable = c.listReadable;
    fakeMarketplace market;
    market.isPrivate = c.isPrivate;
    market.listable = c.listable;
    SettingsGetter settings = [&](const base::Context&) -> base::Result<backend::app::FlatSettings> {
      if (!c.settingsReadable) return base::Error::New("backend down");
      backend::app::FlatSettings flat;
      flat["onlyMarketplaceExtensions"] = c.onlyMarketplace;
      return flat;
    };
    auto reason = IsExtensionImageAllowed(base::Context::Background(), c.image, market, settings, filter);
    EXPECT_EQ(reason, c.reason) << c.name;
    // One read is expected when the list was never read, whether or not it succeeds, and none
    // otherwise; this catches both a missing read and a repeated one.
    EXPECT_EQ(filter.reads, c.listRead ? 0 : 1) << c.name;
  }
}

TEST(ConvertForList, PathsBecomeAbsoluteAndTheOverrideComesFirst) {
  // ExtensionsRoot is asked right after this, so the mode has to be set first.
  paths::Init(paths::ModeHost);
  const std::string folder = paths::ExtensionsRoot() + "/org_ext";
  struct Case {
    std::string name, src, override_;
    bool debug;
    std::string wantSrc;
  };
  // A relative source ends up under the extension's folder, then "ui", then its root: "/ui" and
  // "index.html" give "/ui/ui/index.html". A source or override with a scheme stays as it is, and
  // an override that is a plain file is resolved like a relative source.
  for (const Case& c : std::vector<Case>{
           {"relative", "index.html", "", false, folder + "/ui/ui/index.html"},
           {"remote", "https://ui.example/x", "", false, "https://ui.example/x"},
           {"overridden", "index.html", "http://localhost:3000", true, "http://localhost:3000"},
           {"overridden to a file", "index.html", "dev/index.html", false, folder + "/ui/ui/dev/index.html"},
       }) {
    em::LocalExtension x;
    x.Metadata.Image = "org/ext:1";
    x.Metadata.Icon = "icon.svg";
    x.Metadata.Ui.DashboardTab.Root = "/ui";
    x.Metadata.Ui.DashboardTab.Src = c.src;
    x.Status = "installed";
    // Registered under the repository without its tag, although the image is "org/ext:1"; the
    // conversion has to drop the tag to find it.
    if (!c.override_.empty()) ::norvak::extensions::override::AddOverride("org/ext", c.override_);
    if (c.debug) ::norvak::extensions::debug::EnableDebugMode("org/ext");
    // The registry entries are removed straight after this call and before the assertions, so a
    // failing case cannot leave an override behind for a later one.
    auto got = ConvertForList(x);
    ::norvak::extensions::override::RemoveOverride("org/ext");
    ::norvak::extensions::debug::DisableDebugMode("org/ext");
    ASSERT_TRUE(got.has_value()) << c.name;
    const auto& tab = (*got)["ui"]["dashboard-tab"];
    EXPECT_EQ(tab["src"], c.wantSrc) << c.name;
    EXPECT_EQ(tab["root"], folder + "/ui/ui") << c.name;
    EXPECT_EQ(tab["debugMode"], c.debug) << c.name;
    // The icon sits directly in the extension's folder, without the "ui" level that the tab's
    // paths get.
    EXPECT_EQ((*got)["icon"], folder + "/icon.svg") << c.name;
    EXPECT_EQ((*got)["folderName"], "org_ext") << c.name;
    EXPECT_EQ((*got)["status"], "installed") << c.name;
  }
  em::LocalExtension bad;
  bad.Metadata.Image = "Not A Reference";
  EXPECT_FALSE(ConvertForList(bad).has_value());
}

// A registry without any version tag: the link names "latest".
class noVersions final : public ::norvak::extensions::remote::RemoteClient {
 public:
  std::string GetMostRecentSemverTag(const base::Context&, const std::string&) override { return ""; }
  base::Error ImageExists(const base::Context&, const std::string& reference) override {
    // Kept so that the test can see which reference was checked for existence.
    asked = reference;
    return {};
  }
  std::string asked;
};

TEST(ShareURL, WithoutATagOrVersionTagsTheLinkNamesLatest) {
  noVersions remote;
  auto url = ShareURL(base::Context::Background(), "norvak.io/org/ext", remote, "https://page");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  // The default registry's domain is dropped from the link, and the fallback tag is the one whose
  // existence was checked, as the next line confirms.
  EXPECT_EQ(*url, "https://page?extensionId=org/ext&tag=latest");
  EXPECT_EQ(remote.asked, "org/ext:latest");
}

// Follows one counter through the cache's life: the failed load makes 1, the first of three reads
// makes 2 and the other two reuse it, another key makes 3, and the read after expiry makes 4.
TEST(LabelCache, OneLoadPerImageUntilItExpiresAndFailuresAreNotKept) {
  LabelCache cache(std::chrono::milliseconds(200));
  int loads = 0;
  bool fail = true;
  auto load = [&]() -> base::Result<::norvak::extensions::remote::Labels> {
    ++loads;
    if (fail) return base::Error::New("registry away");
    return ::norvak::extensions::remote::Labels{{"k", "v"}};
  };
  EXPECT_FALSE(cache.Get("org/ext:1", load).ok());
  fail = false;
  for (int i = 0; i < 3; ++i) {
    auto got = cache.Get("org/ext:1", load);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->at("k"), "v");
  }
  EXPECT_EQ(loads, 2);
  ASSERT_TRUE(cache.Get("org/other:1", load).ok());
  EXPECT_EQ(loads, 3);
  // 250 ms is past the 200 ms lifetime, so the entry stored above has expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(cache.Get("org/ext:1", load).ok());
  EXPECT_EQ(loads, 4);
}

}  // namespace
}  // namespace norvak::corehost::extensions::handlers
