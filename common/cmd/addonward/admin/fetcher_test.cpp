#include "common/cmd/addonward/admin/fetcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cmd/addonward/admin/admin_testing.h"

#include "base/format.h"
#include "common/cmd/addonward/admin/folder.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "registry/service/service.h"
#include "standins/registry/registry.h"

namespace norvak::addonward::admin {
namespace {

namespace fs = std::filesystem;
namespace rr = ::norvak::registry::remote;
using ::testing::Contains;
using ::testing::HasSubstr;

using testing::Read;

// Extension images on a registry stand-in, their icons on a web server, and a marketplace
// folder of the test's own.
class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::registry::Options ro;
    ro.token_auth = true;
    auto r = standins::registry::Server::Start(ro);
    ASSERT_TRUE(r.ok());
    reg_ = std::move(*r);
    // The icons' host, also answering as the image hub and the public marketplace.
    auto a = httpclient::httptest::Server::Start([this](const httpclient::httptest::RecordedRequest& req) {
      if (req.Target == "/icon.png") return httpclient::httptest::Reply{.Body = "PNG"};
      if (req.Target == "/v2/orgs/org/") return httpclient::httptest::Reply{.Body = R"({"orgname":"org","badge":"verified"})"};
      // A 308 stands for an organisation that has moved, the 500 below for a hub that fails; the
      // first gives an empty badge quietly, the second also prints an error.
      if (req.Target == "/v2/orgs/moved/") return httpclient::httptest::Reply{.Status = 308};
      if (req.Target == "/v2/orgs/broken/") return httpclient::httptest::Reply{.Status = 500};
      if (req.Target == "/extensions/categories.json") {
        // The handler and the printer share this lock with each other, as requests and tasks may
        // run on other threads than the test.
        std::lock_guard lock(mu_);
        return categoriesReply_;
      }
      return httpclient::httptest::Reply{.Status = 404};
    });
    ASSERT_TRUE(a.ok());
    assets_ = std::move(*a);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/addonward-fetch-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    o_.OutputDir = dir_.string();
    // Holds no "http", so the cache takes it as a folder location and puts it unchanged in front
    // of the asset paths.
    o_.AssetsBaseURL = "file:///market";
    o_.Force = true;
    o_.MaxTagsPerRepo = 1;
    // Reads reg_ at each call and ignores the registry's name, so an entry such as
    // host:5000/org/ext needs no real host of that name.
    o_.registry.endpoint = [this](const std::string&) { return reg_->URL(); };
    o_.registry.credentials = ::norvak::registry::service::NewStaticCredentialStore(std::nullopt);
    // Replaces the default of five seconds, which a test that sets BatchSize would otherwise wait
    // out.
    o_.batchPause = std::chrono::milliseconds(1);
    o_.print = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
    // Copied after print is set, so the summary meant for standard output can be found in lines_
    // too.
    o_.printOut = o_.print;
  }
  // Closes the servers before their fixture goes away, since the web server's handler captures it.
  // The error_code form keeps a failed removal from throwing.
  void TearDown() override {
    assets_->Close();
    reg_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Empty labels are pushed as the JSON text null, giving an image without labels.
  void push(const std::string& repo, const std::string& tag, const std::string& labels) {
    testing::PushImage(*reg_, repo, tag, labels.empty() ? "null" : labels);
  }

  // The title is padded with a blank on either side so that trimming shows. The icon address needs
  // the running web server, hence a method and not a constant.
  std::string labels(const std::string& title) {
    return R"({"title":" )" + title + R"( ","com.norvak.desktop.extension.icon":")" + assets_->URL() +
           R"(/icon.png","com.norvak.extension.categories":"tools,dev"})";
  }

  // Each call replaces list.json and sets ExtensionsFile again, so a test that needs another list
  // file or another context has to call admin::Run itself.
  base::Result<int> run(const std::vector<std::string>& entries) {
    EXPECT_FALSE(WriteExtensionsList((dir_ / "list.json").string(), entries));
    o_.ExtensionsFile = (dir_ / "list.json").string();
    return admin::Run(base::Context::Background(), o_);
  }

  std::unique_ptr<standins::registry::Server> reg_;
  std::unique_ptr<httpclient::httptest::Server> assets_;
  fs::path dir_;
  RunOptions o_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  httpclient::httptest::Reply categoriesReply_;
};

TEST_F(FetcherTest, DescribesTheNewestVersionOfEachRepository) {
  // Of these tags and 1.10.0 below, 1.10.0 must win: 10 is greater than 2 as a number, though
  // "1.10.0" sorts before "1.2.0" as text. Neither latest nor v2.0.0 is taken as a version.
  for (const char* t : {"1.0.0", "1.2.0", "latest", "v2.0.0"}) push("org/ext", t, labels(t));
  push("org/ext", "1.10.0", labels("newest"));
  push("org/pinned", "1.0.0", labels("pinned"));
  push("org/nolabels", "1.0.0", "");
  push("org/nosemver", "latest", labels("x"));
  // Every registry's address leads to the stand-in: the port is part of the repository.
  auto failed = run({"org/ext", "org/pinned:1.0", "org/nolabels", "org/nosemver", "host:5000/org/ext:1.0.0",
                     "host:5000/org/pinned", "org/ext:one", "org/ext:1:2", "org/missing"});
  ASSERT_TRUE(failed.ok()) << failed.error().Message();
  // The four are org/nolabels, org/ext:one, org/ext:1:2 and org/missing. The other five entries
  // are written, org/nosemver among them.
  EXPECT_EQ(4, *failed);

  auto md = ReadLocalMetadata("org/ext", dir_.string());
  ASSERT_TRUE(md.ok()) << md.error().Message();
  const auto& v = md->metadata.LatestVersion;
  EXPECT_EQ("1.10.0", v.Tag);
  EXPECT_EQ(reg_->ManifestDigest("org/ext", "1.10.0"), v.ManifestListDigest);
  ASSERT_EQ(2u, v.Platforms.size());
  EXPECT_EQ("amd64", v.Platforms[0].Arch);
  EXPECT_EQ(300, v.Platforms[1].Size);
  EXPECT_EQ("2024-01-02T03:04:05Z", base::FormatRFC3339(*v.Platforms[0].Created.t));
  EXPECT_EQ("newest", v.Labels.at("title")) << "label values are trimmed";
  // The path is the assets base, the extension's folder, the icon's host with its dots as
  // underscores, and the file name. No port appears in it, so the changing port of the test server
  // does not matter.
  EXPECT_EQ("file:///market/org_ext/127_0_0_1/icon.png", v.Labels.at("com.norvak.desktop.extension.icon"));
  EXPECT_EQ("PNG", Read(dir_ / "org_ext/127_0_0_1/icon.png"));
  EXPECT_EQ((std::vector<std::string>{"tools", "dev"}), md->metadata.Categories.value_or(std::vector<std::string>{}));
  EXPECT_TRUE(md->metadata.CreatedTime.has_value());

  // The pin 1.0 finds the tag 1.0.0, and the folder is named without the pin.
  EXPECT_EQ("1.0.0", ReadLocalMetadata("org/pinned", dir_.string())->metadata.LatestVersion.Tag);
  // A repository without any version tag still gets a metadata file, with an empty tag in it.
  EXPECT_EQ("", ReadLocalMetadata("org/nosemver", dir_.string())->metadata.LatestVersion.Tag);
  EXPECT_FALSE(fs::exists(dir_ / "org_nolabels"));
  EXPECT_THAT(lines_, Contains(HasSubstr("latest version org/nolabels:1.0.0 doesn't have any labels")));
  auto ported = ReadLocalMetadata("host:5000/org/ext", dir_.string());
  ASSERT_TRUE(ported.ok()) << ported.error().Message();
  EXPECT_EQ("1.0.0", ported->metadata.LatestVersion.Tag);
  // Only the first two slashes turn into underscores, which uses up both of this name's; the
  // port's colon stays.
  EXPECT_TRUE(fs::exists(dir_ / "host:5000_org_ext/metadata.json"));
  EXPECT_EQ("1.0.0", ReadLocalMetadata("host:5000/org/pinned", dir_.string())->metadata.LatestVersion.Tag);
  EXPECT_THAT(lines_, Contains(HasSubstr("error parsing pinned tag one for repo org/ext")));
  EXPECT_THAT(lines_, Contains("failed fetching data for extension \"org/ext:1:2\""));
  EXPECT_THAT(lines_, Contains("5 out of 9 extensions updated"));
  EXPECT_THAT(lines_, Contains("4 out of 9 extensions failed"));
  // Nine starts in batches of five would pause once; none here.
  EXPECT_THAT(lines_, Contains(HasSubstr("before starting more tasks")).Times(0));
  // A UTC time such as 2024-01-02T03:04:05Z has 10 + 1 + 8 + 1 = 20 characters, so this also rules
  // out fractions of a second and a final line feed.
  EXPECT_EQ(20u, Read(dir_ / "last-updated").size());
}

TEST_F(FetcherTest, AnUnchangedTagIsSkippedUnlessForced) {
  push("org/ext", "1.0.0", labels("one"));
  ASSERT_EQ(0, *run({"org/ext"}));
  const std::string first = Read(dir_ / "org_ext/metadata.json");
  const auto created = ReadLocalMetadata("org/ext", dir_.string())->metadata.CreatedTime;
  // Removed so that its absence after the second run proves that a run with only skipped entries
  // does not write it.
  fs::remove(dir_ / "last-updated");
  o_.Force = false;
  // With a batch of one, a single start is enough to reach the pause and print its line.
  o_.BatchSize = 1;
  ASSERT_EQ(0, *run({"org/ext"}));
  EXPECT_EQ(first, Read(dir_ / "org_ext/metadata.json"));
  EXPECT_THAT(lines_, Contains("skipped fetching data for extension \"org/ext\""));
  EXPECT_THAT(lines_, Contains(HasSubstr("before starting more tasks")));
  EXPECT_FALSE(fs::exists(dir_ / "last-updated")) << "nothing was updated";

  // A newer tag is described, keeping the first appearance's time.
  push("org/ext", "1.1.0", labels("two"));
  // Force is still off: the run goes ahead because the newest tag, 1.1.0, differs from the stored
  // 1.0.0.
  ASSERT_EQ(0, *run({"org/ext"}));
  auto md = ReadLocalMetadata("org/ext", dir_.string());
  EXPECT_EQ("1.1.0", md->metadata.LatestVersion.Tag);
  EXPECT_EQ(created, md->metadata.CreatedTime);
}

TEST_F(FetcherTest, RepositoryListAndBrokenEarlierFiles) {
  push("org/a", "1.0.0", labels("a"));
  push("org/b", "1.0.0", labels("b"));
  fs::create_directories(dir_ / "org_b");
  // Force is on from SetUp, yet a file that cannot be decoded fails its repository and is left as
  // it is, rather than being overwritten.
  std::ofstream(dir_ / "org_b/metadata.json") << "not json";
  o_.Repos = "org/a,org/b";
  auto failed = run({"org/ignored"});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(1, *failed);
  EXPECT_TRUE(fs::exists(dir_ / "org_a/metadata.json"));
  EXPECT_EQ("not json", Read(dir_ / "org_b/metadata.json"));
  EXPECT_FALSE(fs::exists(dir_ / "org_ignored"));

  // Repos must be empty again, or it would stand in for the list file's entries. Run is called
  // directly because run would write a readable list.
  o_.Repos.clear();
  o_.ExtensionsFile = (dir_ / "absent.json").string();
  auto missing = admin::Run(base::Context::Background(), o_);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("reading extensions file"));
}

TEST_F(FetcherTest, APassedDeadlineFailsEveryRepository) {
  push("org/a", "1.0.0", labels("a"));
  EXPECT_FALSE(WriteExtensionsList((dir_ / "list.json").string(), std::vector<std::string>{"org/a", "org/b"}));
  o_.ExtensionsFile = (dir_ / "list.json").string();
  // The sleep outlasts the one nanosecond, so the deadline has passed before Run begins. Only
  // org/a was pushed, so its failure is the one that shows the deadline at work. Run still returns
  // a count, not an error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto failed = admin::Run(ctx, o_);
  cancel();
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(2, *failed);
}

// The caller's client carries the assets and the registry's token requests (in addonward the
// desktop proxy's); the registry's own manifest and blob requests do not take it.
TEST_F(FetcherTest, TokenAndAssetRequestsTakeTheCallersClient) {
  class recording final : public httpclient::RoundTripper {
   public:
    // Notes the path under the lock and sends the request after releasing it, so that concurrent
    // requests do not wait for one another.
    base::Result<httpclient::ResponsePtr> RoundTrip(const httpclient::RequestPtr& req) override {
      {
        std::lock_guard lock(mu);
        paths.push_back(req->URL.Path);
      }
      return httpclient::DefaultTransport()->RoundTrip(req);
    }
    std::mutex mu;
    std::vector<std::string> paths;
  };
  auto through = std::make_shared<recording>();
  o_.HTTPClient = std::make_shared<httpclient::Client>();
  o_.HTTPClient->Transport = through;
  push("org/ext", "1.0.0", labels("one"));
  ASSERT_EQ(0, *run({"org/ext"}));
  EXPECT_EQ("PNG", Read(dir_ / "org_ext/127_0_0_1/icon.png"));
  std::lock_guard lock(through->mu);
  EXPECT_THAT(through->paths, Contains("/icon.png"));
  EXPECT_THAT(through->paths, Contains("/token"));
  // The image hub's paths begin with /v2/ as well, but FetchBadges is off here, so such a path
  // could only be a registry request.
  for (const auto& p : through->paths) EXPECT_FALSE(p.starts_with("/v2/")) << p;
  // The recorded path does not tell which server was asked; the registry's own log does.
  bool tokenFromRegistry = false;
  for (const auto& r : reg_->Requests()) tokenFromRegistry |= r.Target.starts_with("/token");
  EXPECT_TRUE(tokenFromRegistry);
}

// Badges from the image hub and categories from the marketplace's file, for callers that ask:
// a label's categories win over the file's, a moved organisation has no badge, and a hub that
// fails costs the badge alone.
TEST_F(FetcherTest, BadgesAndCategoriesWhenAskedFor) {
  const std::string plain = R"({"title":"t"})";
  push("org/labelled", "1.0.0", labels("l"));
  push("org/listed", "1.0.0", plain);
  push("moved/ext", "1.0.0", plain);
  push("broken/ext", "1.0.0", plain);
  // org/labelled is listed under tools only, so finding dev in its result proves that the label
  // won. org/listed stands under two keys and gets both, in key order.
  const std::string file = R"({"default":{"tools":{"name":"Tools","extensions":["org/listed","org/labelled"]},)"
                           R"("ui":{"name":"UI","extensions":["org/listed"]}}})";
  categoriesReply_ = {.Body = file};
  o_.FetchBadges = true;
  o_.FetchCategories = true;
  o_.hubURL = assets_->URL();
  o_.marketplaceURL = assets_->URL();
  // No failures are counted, although the hub answers 500 for broken.
  ASSERT_EQ(0, *run({"org/labelled", "org/listed", "moved/ext", "broken/ext"}));
  // Returns a copy, as the result it is read from ends with the call.
  auto md = [&](const std::string& repo) { return ReadLocalMetadata(repo, dir_.string())->metadata; };
  EXPECT_EQ("verified", md("org/labelled").PublisherBadge);
  EXPECT_EQ((std::vector<std::string>{"tools", "dev"}), md("org/labelled").Categories);
  EXPECT_EQ((std::vector<std::string>{"tools", "ui"}), md("org/listed").Categories);
  EXPECT_EQ("", md("moved/ext").PublisherBadge);
  EXPECT_EQ(std::nullopt, md("moved/ext").Categories);
  EXPECT_EQ("", md("broken/ext").PublisherBadge);
  EXPECT_THAT(lines_, Contains(HasSubstr("error fetching badge for repo broken/ext, failed to fetch image broken/ext: 500")));

  // A local file instead of the download; files and answers that give no categories stop the run.
  std::ofstream(dir_ / "categories.json") << R"({"default":{"local":{"name":"L","extensions":["org/listed"]}}})";
  o_.CategoriesFile = (dir_ / "categories.json").string();
  ASSERT_EQ(0, *run({"org/listed"}));
  EXPECT_EQ(std::vector<std::string>{"local"}, md("org/listed").Categories);
  // A lone brace is broken JSON: the run stops with an error instead of counting a failed
  // repository.
  std::ofstream(dir_ / "categories.json") << "{";
  EXPECT_FALSE(run({"org/listed"}).ok());
  // An empty path turns the run back to the download, which is now refused with 403 and reported
  // as a missing file.
  o_.CategoriesFile.clear();
  categoriesReply_ = {.Status = 403};
  auto refused = run({"org/listed"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("marketplace categories file does not exist", refused.error().Message());
}

}  // namespace
}  // namespace norvak::addonward::admin
