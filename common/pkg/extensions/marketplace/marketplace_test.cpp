/*
 * Runs a marketplace against JSON files in a temporary folder and checks the records, statuses and
 * events that come out. Fixture tests write the published files, set what the fake manager reports
 * as installed, build the marketplace with make, then update and list it. The folder, the manager
 * and the event log belong to the fixture and are reached by the marketplace's callbacks, so a
 * test can change a file or the installed images between two calls. The plain tests at the end
 * call the version comparison, the file parsers and the single-image constructor directly.
 */
#include "common/pkg/extensions/marketplace/marketplace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/testmain/wait.h"
#include "platform/env_testing.h"

namespace norvak::extensions::marketplace {
namespace {

namespace em = extensionmanager;

// A manager whose actions succeed without doing anything. Only List carries data: it returns
// whatever the test last put in the public list, so installed images can change while a
// marketplace is running.
class installed final : public em::ExtensionManager {
 public:
  base::Error Install(const base::Context&, const std::string&, em::Logger&, const std::string&,
                      const std::string&) override {
    return {};
  }
  base::Result<em::LocalExtensions> List(const base::Context&, bool) override { return list; }
  base::Error Remove(const base::Context&, const std::string&, em::Logger&) override { return {}; }
  base::Error Start(const base::Context&, const std::string&, em::Logger&) override { return {}; }
  base::Error Update(const base::Context&, const std::string&, em::Logger&) override { return {}; }
  em::LocalExtensions list;
};

// A version object of a metadata file: its tag, API-version constraint and platforms.
std::string version(const std::string& tag, const std::string& api, const std::string& arch = "amd64",
                    const std::string& changelog = "") {
  // The tag also fills the digest and the title, so version("2.0.0", ...) yields "sha256:2.0.0"
  // and "Title 2.0.0", and an assertion on either tells which version was offered. The additional
  // URLs are a JSON array inside a string, because label values are strings. The ftp publisher URL
  // and the "nope" link are there to be dropped.
  return base::Sprintf(
      R"({"Tag":%q,"ManifestListDigest":"sha256:%s","Platforms":[{"OS":"linux","Arch":%q,"Size":42,)"
      R"("Created":"2024-05-01T10:00:00Z"}],"Labels":{"com.norvak.desktop.extension.api.version":%q,)"
      R"("org.opencontainers.image.vendor":"Org","org.opencontainers.image.description":"d",)"
      R"("org.opencontainers.image.title":"Title %s","com.norvak.desktop.extensions.changelog":%q,)"
      R"("com.norvak.desktop.extensions.publisher-url":"ftp://x","com.norvak.desktop.extensions.additional-urls":)"
      R"("[{\"title\":\"a\",\"url\":\"https://a\"},{\"title\":\"b\",\"url\":\"nope\"},{\"title\":\"c\",\"url\":\"mailto:c\"}]"}})",
      tag, tag, arch, api, tag, changelog);
}

// A private marketplace's folder, read through the file downloader.
class MarketplaceTest : public ::testing::Test {
 protected:
  // Creates the parent folder first, since names such as "org_b/metadata.json" lie one level down.
  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // marketplace can read it; writing a name again replaces the file.
  void write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir_.Join(name)).parent_path());
    std::ofstream(dir_.Join(name)) << content;
  }
  std::shared_ptr<Marketplace> make(bool isPrivate = false) {
    Options o;
    o.load = [this, isPrivate](const base::Context&) -> base::Result<Sources> {
      Sources s;
      s.baseURL = "file://" + dir_.path();
      s.isPrivate = isPrivate;
      s.downloader = downloader::NewFileDownloader();
      s.categories = categories::NewS3Store(s.baseURL, s.downloader);
      s.metrics = metrics::NewS3Store(s.baseURL, s.downloader);
      s.filter = disallow::NewDisallowFilter(s.baseURL, s.downloader);
      return s;
    };
    o.manager = manager_;
    o.extensionsRoot = dir_.Join("extensions");
    // Knows a single image; for others it fails, which is how a test reaches the inspection file
    // stored under extensionsRoot.
    o.inspect = [](const base::Context&, const std::string& image) -> base::Result<std::string> {
      if (image != "org/newer:2.0.0") return base::Error::New("no such image");
      return std::string(R"({"Size":9,"Created":"2024-01-02T03:04:05Z","Config":{"Labels":{"org.opencontainers.image.title":"Newer"}}})");
    };
    // Keeps just the event types, in the order they were published, for tests to count.
    o.publish = [this](const em::Event& e) {
      events_.push_back(e.Type);
      return base::Error{};
    };
    auto m = New(std::move(o));
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(m.ok());
    return *m;
  }
  platform::testing::TempDir dir_;
  std::shared_ptr<installed> manager_ = std::make_shared<installed>();
  std::vector<std::string> events_;
};

// Follows three listed repositories and one self-published through a first update, then changes
// the files and updates again. org/gone has no metadata file and so gives no record; org/a is in
// both lists but appears once.
TEST_F(MarketplaceTest, AnUpdateFetchesEachListedRecordAndTheListMarksWhatIsInstalledAllowedAndCounted) {
  write("marketplace.json", R"({"extensions":["org/b","org/a","org/gone"]})");
  write("selfpublished_marketplace.json", R"({"extensions":[{"name":"org/a"},{"name":"self/c"}]})");
  write("org_a/metadata.json", base::Sprintf(R"({"CreatedTime":"2020-01-01T00:00:00Z","LatestVersion":%s,)"
                                             R"("PreviousVersions":[%s]})",
                                             version("2.0.0", ">= 0.3.0", "arm64"), version("1.0.0", ">= 0.3.0")));
  // The latest and the first previous versions target an API this system lacks: the second is offered,
  // and its changelog runs from it on.
  write("org_b/metadata.json",
        base::Sprintf(R"({"Categories":["tools"],"LatestVersion":%s,"PreviousVersions":[%s,%s,%s]})",
                      version("3.0.0", ">= 9.0.0"), version("2.1.0", ">= 9.0.0"), version("2.0.0", ">= 0.2.0", "amd64", "two"),
                      version("1.0.0", ">= 0.2.0", "amd64", "one")));
  // The only version needs an API far above this system's, so there is nothing older to fall back
  // to: the record is still offered, marked unsupported.
  write("self_c/metadata.json", base::Sprintf(R"({"LatestVersion":%s})", version("1.0.0", ">= 99.0.0")));
  write("metrics.json", R"({"results":[{"id":"org/b","stats":{"unique-user-installs":7}}]})");
  write("categories.json", R"({"default":{"db":{"name":"Databases","extensions":["self/c","self/c"]}}})");
  // 1.5.0 lies between the offered 2.0.0 and the older 1.0.0, so an update must be reported for
  // org/b.
  manager_->list = {{{.Image = "org/b:1.5.0"}, "installed"}};

  auto m = make();
  auto before = m->List(base::Context::Background());
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->empty());  // and it starts an update
  // The update started by List runs in the background, so the records can be read only once the
  // store reports itself initialised.
  ASSERT_TRUE(testmain::WaitUntil([&] { return m->Initialized(); }));
  // An Error is true when it holds a failure, so ASSERT_FALSE means the refresh succeeded. Both
  // stores are loaded here so that the install count of 7 and the "Databases" category are in
  // place before the list is read.
  ASSERT_FALSE(m->GetMetricsStore()->Refresh(base::Context::Background()));
  ASSERT_FALSE(m->GetCategoriesStore()->Refresh(base::Context::Background()));
  auto list = m->List(base::Context::Background());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // Sorted by name: the offered versions' titles.
  const Extension &c = (*list)[0], &a = (*list)[1], &b = (*list)[2];
  EXPECT_EQ(c.Name, "Title 1.0.0");
  // org/a keeps its latest version although that is built for arm64 only and 1.0.0 has an amd64
  // build: a platform mismatch, unlike an API mismatch, doesn't move the offer to an older
  // version.
  EXPECT_EQ(a.Image, "org/a:2.0.0");
  // Being in marketplace.json is what counts: org/a is self-published too and still reviewed,
  // while self/c, named only in the self-published list, is not.
  EXPECT_TRUE(a.Reviewed);
  EXPECT_FALSE(a.CanRun);
  // With no matching platform there is no size to show, and -1 tells that apart from a size of
  // zero. The install count below uses -1 in the same way, as metrics.json has no entry for org/a.
  EXPECT_EQ(a.Size, -1);
  EXPECT_EQ(a.Status.Status, "platform-mismatch");
  EXPECT_EQ(a.UniqueInstallsCount, -1);
  ASSERT_TRUE(a.MarketplaceAddedTime.has_value());

  EXPECT_EQ(b.Image, "org/b:2.0.0");
  EXPECT_EQ(b.ManifestListDigest, "sha256:2.0.0");
  EXPECT_EQ(b.Status.Status, "installed");
  EXPECT_EQ(b.UpdateInfo.HasUpdateAvailable, true);
  EXPECT_EQ(b.UpdateInfo.NewTag, "2.0.0");
  EXPECT_EQ(b.UniqueInstallsCount, 7);
  // 3.0.0 and 2.1.0 are skipped along with their changelogs; the entries start at the offered
  // 2.0.0 and go on to 1.0.0.
  ASSERT_EQ(b.Details.Changelog.size(), 2u);
  EXPECT_EQ(b.Details.Changelog[0].Content, "two");
  EXPECT_EQ(b.Details.Changelog[1].Version, "1.0.0");
  EXPECT_EQ(b.Details.PublisherWebsiteURL, "");
  // Of the three links, the https and mailto ones are kept and "nope" is dropped, so the mailto
  // link moves up to index 1.
  ASSERT_EQ(b.Details.AdditionalURLs.size(), 2u);
  EXPECT_EQ(b.Details.AdditionalURLs[1].URL, "mailto:c");
  EXPECT_EQ(b.Categories, std::optional<std::vector<std::string>>({"tools"}));

  EXPECT_EQ(c.Repository, "self/c");
  EXPECT_FALSE(c.Reviewed);
  EXPECT_EQ(c.Status.Status, "unsupported");
  EXPECT_TRUE(c.Status.Message.starts_with("This extension isn't compatible")) << c.Status.Message;
  // The categories file names self/c twice under one category, and the name is repeated rather
  // than merged.
  EXPECT_EQ(c.Categories, std::optional<std::vector<std::string>>({"Databases", "Databases"}));
  // Three records were listed, but only org/b is installed at an older tag, hence a single update
  // event.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "update_available"), 1);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "extension_store_reloaded"), 1);

  // self/c has no CreatedTime, and the key must still be written, as null, instead of being left
  // out.
  auto json = base::json::Marshal(c);
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(json->find(R"("marketplaceAddedTime":null,"categories":["Databases","Databases"])") != std::string::npos) << *json;

  // The record that can no longer be fetched stays; the repository no longer listed goes; the deny
  // list hides what it names.
  std::filesystem::remove(dir_.Join("org_b/metadata.json"));
  write("marketplace.json", R"({"extensions":["org/b"]})");
  write("disallowed-extensions.json", R"({"extensions":["^self/"]})");
  ASSERT_FALSE(m->GetFilter()->UpdateDisallowedExtensions(base::Context::Background()));
  // Called directly, Update has finished when it returns, so no wait is needed before listing.
  m->Update(base::Context::Background());
  list = m->List(base::Context::Background());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);  // self/c is still self-published, but denied
  // org/a is gone from marketplace.json but stays, because the self-published list still names it.
  EXPECT_EQ((*list)[0].Image, "org/a:2.0.0");
  EXPECT_EQ((*list)[1].Image, "org/b:2.0.0");
  EXPECT_TRUE(m->Exists(base::Context::Background(), "org/b:2.0.0"));
  // Exists goes by the offered image, tag included; the installed 1.5.0 is not what the
  // marketplace offers.
  EXPECT_FALSE(m->Exists(base::Context::Background(), "org/b:1.5.0"));
  auto update = m->CheckIfUpdateAvailable(base::Context::Background(), "org/b");
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(*update);
}

// Tries a missing list first and a malformed one second. Neither may mark the store initialised or
// publish an event.
TEST_F(MarketplaceTest, AnUnreadableListKeepsThePreviousRecordsAndTheStoreUninitialised) {
  auto m = make();
  m->Update(base::Context::Background());
  EXPECT_FALSE(m->Initialized());
  write("marketplace.json", "{not json");
  m->Update(base::Context::Background());
  EXPECT_FALSE(m->Initialized());
  EXPECT_TRUE(events_.empty());
}

// No self-published file is written, yet the private marketplace initialises. The three installed
// images then cover the three origins: offered by the marketplace, known only from the stored
// inspection, and known to the engine.
TEST_F(MarketplaceTest, ThePrivateMarketplaceReadsNoSelfPublishedListAndUnpublishedExtensionsComeFromTheirImages) {
  write("marketplace.json", R"({"extensions":["org/a"]})");
  write("org_a/metadata.json", base::Sprintf(R"({"LatestVersion":%s})", version("1.0.0", ">= 0.2.0")));
  manager_->list = {{{.Image = "org/a:1.0.0"}, "installed"}, {{.Image = "org/local:v2"}, "installed"},
                    {{.Image = "org/newer:2.0.0"}, "installed"}};
  auto m = make(true);
  m->Update(base::Context::Background());
  ASSERT_TRUE(m->Initialized());
  EXPECT_EQ(m->List(base::Context::Background())->size(), 1u);
  EXPECT_TRUE(m->IsPrivate());
  // What the marketplace offers in the installed tag is published; the others come from the engine's
  // inspection, or from the one stored at install when the engine lacks the image.
  write("extensions/org_local/.extension/image-inspect.json",
        R"({"Config":{"Labels":{"org.opencontainers.image.title":"Local"}}})");
  auto unpublished = m->ListUnpublished(base::Context::Background());
  ASSERT_TRUE(unpublished.ok());
  // The result holds an optional list, so the double dereference below unwraps first the result
  // and then the optional.
  ASSERT_TRUE(unpublished->has_value());
  ASSERT_EQ((*unpublished)->size(), 2u);
  EXPECT_EQ((**unpublished)[0].Image, "org/local:v2");
  EXPECT_EQ((**unpublished)[1].Image, "org/newer:2.0.0");
  // 9 is the Size in the inspection answer given by make's inspect callback.
  EXPECT_EQ((**unpublished)[1].Size, 9);
  EXPECT_TRUE((**unpublished)[1].Unpublished);
  // Leaves only org/a:1.0.0, which is published. With nothing to report the optional is empty, not
  // a list of length zero.
  manager_->list.resize(1);
  auto none = m->ListUnpublished(base::Context::Background());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// want is the exact return value: -1 when a is older, 0 when equal, 1 when newer. The alpha.2 and
// alpha.10 case shows that numeric identifiers compare as numbers, since as text "10" would come
// before "2"; the "-2" and "-alpha" case shows that a numeric identifier ranks below a worded one.
TEST(LooseVersions, CompareAsTheirNumbersPreReleasesAndNotTheirBuilds) {
  struct Case {
    std::string a, b;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"1.0.0", "1.1.0", -1},
                                         {"1.2.0", "1.1.0", 1},
                                         {"v1.1.0", "1.1.0", 0},
                                         {"1.0", "1.0.0", 0},
                                         {"1.0.0-beta", "1.0.0", -1},
                                         {"1.0.0+build5", "1.0.0", 0},
                                         {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
                                         {"1.0.0-2", "1.0.0-alpha", -1},
                                         {"1.0.0rc1", "1.0.0", -1}}) {
    auto got = CompareLooseVersions(c.a, c.b);
    ASSERT_TRUE(got.ok()) << c.a << " " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
  // These fail for different reasons: no leading digit, no text, an empty segment between two
  // dots, and a dash with no pre-release after it.
  for (const char* bad : {"latest", "", "1..0", "1.0-"}) EXPECT_FALSE(CompareLooseVersions(bad, "1.0.0").ok()) << bad;
}

// Covers the readers' edges: a null list reads as empty, keys match whatever their case, unknown
// keys are ignored, and one wrong type deep inside a metadata file rejects all of it. Of two
// metrics with the same id, the later count of 2 is kept.
TEST(MarketplaceFiles, BrokenFilesFailWholeAndMissingListsAreEmpty) {
  EXPECT_FALSE(ParseExtensionsList("{").ok());
  EXPECT_TRUE(ParseExtensionsList(R"({"extensions":null})")->empty());
  EXPECT_EQ(*ParseSelfPublishedList(R"({"EXTENSIONS":[{"NAME":"a/b"}],"x":1})"), std::vector<std::string>{"a/b"});
  EXPECT_FALSE(ParseHubMetadata(R"({"LatestVersion":{"Platforms":[{"Size":"big"}]}})").ok());
  EXPECT_EQ(RepositoryKey("a/b/c/d"), "a_b_c/d");
  EXPECT_FALSE(categories::ParseCategoriesFile("[]").ok());
  auto m = metrics::ParseMetricsFile(R"({"results":[{"id":"a","stats":{"unique-user-installs":1}},{"id":"a","stats":{"unique-user-installs":2}}]})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("a").UniqueUserInstalls, 2);
}

// An image described only by its labels is marked unpublished. Its categories are an empty array,
// not null, and a creation time that was not given is written as year 1.
TEST(MarketplaceExtension, OneImageGivesOneChangelogEntryAndAnEmptyCategoryList) {
  auto e = MarketplaceExtension("org/x:1", "org/x", "1", {{"org.opencontainers.image.title", "X"}}, 5, {}, "installed");
  auto json = base::json::Marshal(e);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("unpublished":true)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("categories":[])"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("changelog":[{"version":"1","created":"0001-01-01T00:00:00Z","content":""}])"),
            std::string::npos)
      << *json;
}

}  // namespace
}  // namespace norvak::extensions::marketplace
