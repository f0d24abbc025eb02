// The image metadata against an engine of canned answers, the loopback registry as the public
// registry and a loopback image-analysis service; the usage filter's gate and quotas over
// metadata of the test's own.
#include "common/cmd/corehost/internal/analytics/data/images/images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"
#include "engineclient/client/client_testing.h"
#include "standins/imageanalysis/imageanalysis.h"
#include "standins/registry/registry.h"

namespace norvak::corehost::analytics::data::images {
namespace {

using engineclient::client::testing::Fixture;
using engineclient::client::testing::JSONReply;
using Strings = std::vector<std::string>;
// Every call in these tests gets this context, which is never cancelled and has no deadline, so a
// refusal comes from the filter or the canned servers and not from a timeout.
const base::Context kBg = base::Context::Background();

// A short reference is filled out before it is split: "nginx" becomes path "library/nginx" on
// registry "norvak.io", while the familiar name drops both defaults again. A reference with a host
// keeps it, port included, in the registry and in the familiar name.
TEST(RepoDigests, AreParsedIntoTheirRepositoryAndRegistry) {
  const std::string d = "sha256:" + std::string(64, 'a');
  auto p = metaDataFromRepoDigest("nginx@" + d);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Path, "library/nginx");
  EXPECT_EQ(p->Registry, "norvak.io");
  EXPECT_EQ(p->FamiliarName, "nginx");
  EXPECT_EQ(p->Digest, d);
  p = metaDataFromRepoDigest("registry.corp.example:5000/team/app@" + d);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Registry, "registry.corp.example:5000");
  EXPECT_EQ(p->FamiliarName, "registry.corp.example:5000/team/app");
  // A tag without a digest parses as a reference but has no digest to give, so it is an error. A
  // text that is no reference fails one step earlier, and only the prefix of that message is
  // compared, since the rest is the parser's own wording.
  EXPECT_EQ(metaDataFromRepoDigest("nginx:latest").error().Message(), "extracting digest from repo digest nginx:latest");
  EXPECT_TRUE(base::HasPrefix(metaDataFromRepoDigest("Not A Ref").error().Message(), "parsing repo digest Not A Ref: "));
  // The allow list is asked with the familiar name, exactly as spelled: "Nginx" differs in case
  // and "library/nginx" is the long form, so neither is found although "nginx" is.
  EXPECT_TRUE(isImageWhitelisted("nginx"));
  EXPECT_TRUE(isImageWhitelisted("bitnami/redis"));
  EXPECT_FALSE(isImageWhitelisted("Nginx"));
  EXPECT_FALSE(isImageWhitelisted("library/nginx"));
}

TEST(LookwardMetaData, LayersAreReducedToTheirBaseImages) {
  // Builds one match of the service. Badge and host are derived from the repository name ("a1"
  // gives "badge-a1" and "host-a1"), so a mix-up of the three fields would show in the expected
  // lists.
  auto match = [](Strings layers, Strings repos) {
    lookward::BaseImageMatch m;
    m.matches = std::move(layers);
    for (auto& r : repos) m.images.push_back({lookward::Repository{"badge-" + r, "host-" + r, r, {}, {}}});
    return m;
  };
  // With no match every layer is unknown, and a repeated layer counts once: four entries with "l1"
  // twice give 3.
  auto none = getLookwardMetaData({"l1", "l2", "l3", "l1"}, {});
  EXPECT_EQ(none.UnknownLayers, 3);
  EXPECT_EQ(none.LayerStructure, Strings{"unknown (3)"});
  EXPECT_EQ(none.BaseImage, "");
  // The images are read in the order of the answer as a1, a2, b1. Badges and hosts keep that
  // order, the layer structure reverses it to b1, a2, a1, and the base image is the last one of
  // the answer.
  auto two = getLookwardMetaData({"l1", "l2"}, {{match({"l1"}, {"a1", "a2"}), match({"l2"}, {"b1"})}});
  EXPECT_EQ(two.UnknownLayers, 0);
  EXPECT_EQ(two.LayerStructure, (Strings{"b1", "a2", "a1"}));
  EXPECT_EQ(two.Badges, (Strings{"badge-a1", "badge-a2", "badge-b1"}));
  EXPECT_EQ(two.Hosts, (Strings{"host-a1", "host-a2", "host-b1"}));
  EXPECT_EQ(two.BaseImage, "b1");
  // "l9" is not a layer of the image and its match names no image, so it adds nothing, while "l2"
  // stays unmatched and counts as 1. The unknown entry leads the structure but is never taken as
  // the base image, which stays "a1".
  auto part = getLookwardMetaData({"l1", "l2"}, {{match({"l1"}, {"a1"}), match({"l9"}, {})}});
  EXPECT_EQ(part.LayerStructure, (Strings{"unknown (1)", "a1"}));
  EXPECT_EQ(part.BaseImage, "a1");
}

// The limit is exclusive: 44.9 seconds apart is equivalent, exactly 45 is not. A tag 35 seconds
// older than the build passes too. A build time that does not parse, or a tag time that was never
// set, gives false rather than an error.
TEST(LookwardMetaData, BuildAndTagTimesWithin45SecondsAreEquivalent) {
  auto tag = [](std::string_view text) {
    base::timefield::Time t;
    t.t = *base::ParseRFC3339(text);
    return t;
  };
  EXPECT_TRUE(buildAndTagTimeEquivalent("2024-01-01T00:00:00.1Z", tag("2024-01-01T00:00:45Z")));
  EXPECT_FALSE(buildAndTagTimeEquivalent("2024-01-01T00:00:00Z", tag("2024-01-01T00:00:45Z")));
  EXPECT_TRUE(buildAndTagTimeEquivalent("2024-01-01T00:00:45Z", tag("2024-01-01T00:00:10Z")));
  EXPECT_FALSE(buildAndTagTimeEquivalent("yesterday", tag("2024-01-01T00:00:45Z")));
  EXPECT_FALSE(buildAndTagTimeEquivalent("2024-01-01T00:00:00Z", {}));
}

// Runs the real filter against three local servers. A test describes images with image(), the
// engine handler serves them to the filter's inspect call, and the digests and layers found there
// lead on to the registry and to the analysis service.
class WhitelistFilterTest : public ::testing::Test {
 protected:
  // The registry and the analysis service have to be started before the options are filled,
  // because their addresses are known only then, and the filter is made last from those options.
  void SetUp() override {
    logger::testing::CapturedLog::Get();
    standins::registry::Options ro;
    // With token authentication on, the registry check has to fetch a token first, which lets a
    // test look for the Bearer header.
    ro.token_auth = true;
    auto r = standins::registry::Server::Start(ro);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    hub_ = std::move(*r);
    // The stored manifest's digest is kept, because a repo digest such as "nginx@" plus this value
    // is what the registry can confirm.
    nginx_ = hub_->PutManifest("library/nginx", "latest", "application/vnd.oci.image.manifest.v1+json", R"({"a":1})");
    auto s = standins::imageanalysis::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    analysis_ = std::move(*s);
    analysis_->Answer(200, kAnswer);
    // Takes the image name out of the inspect target: "/images/mirror/json" is cut at "/images/"
    // and then at "/json", leaving "mirror". The lock is shared with image(), which changes the
    // same map from the test's side. An unregistered name gets the engine's 404.
    engine_ = std::make_unique<Fixture>([this](const httpclient::httptest::RecordedRequest& q) {
      std::lock_guard l(m_);
      inspects_++;
      const std::string name = base::Split(q.Target, "/images/")[1];
      auto it = images_.find(base::Split(name, "/json")[0]);
      if (it == images_.end()) return JSONReply(404, R"({"message":"No such image"})");
      return JSONReply(200, it->second);
    });
    WhitelistOptions o;
    o.hub = {hub_->URL(), hub_->URL() + "/token", "norvak-registry"};
    o.analysisEndpoint = analysis_->Endpoint();
    o.newEngineClient = [this] { return base::Result<std::shared_ptr<engineclient::client::Client>>(engine_->client); };
    filter_ = NewWhitelistFilter(o);
    // Initialize returns an error value that converts to true when set, so false means success.
    ASSERT_FALSE(filter_->Initialize());
  }
  // Registers what an inspect of `name` answers. The two layers are chosen to fit kAnswer, which
  // matches only the first, so the layer structure becomes "unknown (1)" and "debian". The comment
  // text is what makes HasCraftmillComment true.
  void image(const std::string& name, const std::string& id, const Strings& digests) {
    std::lock_guard l(m_);
    images_[name] = base::Sprintf(R"({"Id":"%s","RepoDigests":%s,"Comment":"built by craftmill","RootFS":{"Type":"layers","Layers":["sha256:l1","sha256:l2"]}})",
                                  id, *base::json::Marshal(digests));
  }
  size_t registryRequests() { return hub_->Requests().size(); }

  std::unique_ptr<standins::registry::Server> hub_;
  std::unique_ptr<standins::imageanalysis::Server> analysis_;
  std::unique_ptr<Fixture> engine_;
  std::shared_ptr<WhitelistFilter> filter_;
  std::string nginx_;
  std::mutex m_;
  std::map<std::string, std::string> images_;
  int inspects_ = 0;
  static constexpr const char* kAnswer =
      R"({"data":{"imagesByDiffIds":[{"matches":["sha256:l1"],"images":[{"repository":{"badge":"official","hostName":"hub","repoName":"debian"}}]}]}})";
};

TEST_F(WhitelistFilterTest, AnImageIsPublicOnlyWhenAnAllowListedDigestIsOnTheHub) {
  const std::string missing = "sha256:" + std::string(64, 'e');
  struct Case {
    std::string name;
    Strings digests;
    bool isPublic;
    std::string registry;
  };
  // "mirror" shows that the public digest decides even when a private one is listed first.
  // "private" merely begins like an allow-listed name. "absent" is allow-listed, but the registry
  // has no such manifest, so it is not public and still reports its registry.
  const std::vector<Case> cases = {
      {"local", {}, false, ""},
      {"mirror", {"registry.corp.example/team/app@" + missing, "nginx@" + nginx_}, true, "norvak.io"},
      {"private", {"nginx-corp.example/app@" + missing}, false, "nginx-corp.example"},
      {"absent", {"nginx@" + missing}, false, "norvak.io"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets an image id of its own: 63 letters and one digit make the 64 of a digest,
    // which holds for up to ten cases.
    image(c.name, "sha256:" + std::string(63, 'a') + std::to_string(n++), c.digests);
    auto meta = filter_->imageFilter(kBg, c.name);
    ASSERT_TRUE(meta.ok()) << c.name << ": " << meta.error().Message();
    EXPECT_EQ(meta->IsHubPublic, c.isPublic) << c.name;
    EXPECT_EQ(meta->Registry, c.registry) << c.name;
    EXPECT_EQ(meta->Layers, (Strings{"sha256:l1", "sha256:l2"}));
    EXPECT_EQ(meta->LayerStructure, (Strings{"unknown (1)", "debian"}));
    EXPECT_EQ(meta->BaseImage, "debian");
    EXPECT_TRUE(meta->HasCraftmillComment);
  }
  // The check asked for an anonymous token and a manifest with it.
  bool head = false;
  for (const auto& r : hub_->Requests()) {
    if (r.Method == "HEAD" && r.Target == "/v2/library/nginx/manifests/" + nginx_) {
      head = true;
      EXPECT_TRUE(base::HasPrefix(r.Header.Get("Authorization"), "Bearer ")) << r.Header.Get("Authorization");
    }
  }
  EXPECT_TRUE(head);
  {
    // The layers of the inspect answer have to reach the service unchanged and in order, as its
    // diff ids.
    auto asked = analysis_->Questions();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].feature, "analytics");
    EXPECT_EQ(asked[0].target, "/v1/graphql");
    EXPECT_EQ(asked[0].variables.diffIds, (Strings{"sha256:l1", "sha256:l2"})) << asked[0].body;
  }

  // A second report of the same image asks nothing of the hub or the service.
  const size_t hubBefore = registryRequests();
  size_t queriesBefore;
  queriesBefore = analysis_->Questions().size();
  ASSERT_TRUE(filter_->imageFilter(kBg, "mirror").ok());
  EXPECT_EQ(registryRequests(), hubBefore);
  EXPECT_EQ(analysis_->Questions().size(), queriesBefore);
}

// The two failures are treated differently: a registry that cannot confirm the digest only leaves
// the image not public, while a failing analysis service makes the whole call fail.
TEST_F(WhitelistFilterTest, FailuresOfTheHubMakeAnImageNotPublicAndOfTheServiceAnError) {
  image("nginx", "sha256:" + std::string(64, 'b'), {"nginx@" + nginx_});
  hub_->Fail("/manifests/" + nginx_, 500, "application/json", "{}");
  auto meta = filter_->imageFilter(kBg, "nginx");
  ASSERT_TRUE(meta.ok());
  EXPECT_FALSE(meta->IsHubPublic);

  image("other", "sha256:" + std::string(64, 'c'), {});
  // The same image is asked about twice with different failures. The second message differs from
  // the first, so a failed lookup is not remembered. With status 503 the status is reported and
  // the body's own message is not.
  analysis_->Answer(200, R"({"errors":[{"message":"down"}]})");
  EXPECT_EQ(filter_->imageFilter(kBg, "other").error().Message(), "graphql: down");
  analysis_->Answer(503, R"({"errors":[{"message":"down"}]})");
  EXPECT_EQ(filter_->imageFilter(kBg, "other").error().Message(), "graphql: unexpected status 503 Service Unavailable");
  EXPECT_FALSE(filter_->imageFilter(kBg, "nothing").ok());
}

// The filter's gate and quotas, over metadata and a paths check of the test's own.
struct filterFixture {
  // Counts the metadata lookups, so a test can tell a report stopped at the gate from one that
  // went further.
  std::atomic<int> metaCalls{0};
  bool metaFails = false;
  bool isPublic = true;
  std::string registry = "norvak.io";
  bool reachable = true;
  // The callbacks read the fixture through `this`, so a test can change `reachable` or `metaFails`
  // after the filter is made. For the same reason the fixture has to outlive the filter.
  std::shared_ptr<ImageUsageFilter> make(bool optedOut, bool enabled) {
    ImageUsageFilter::Deps d;
    d.isOptedOut = optedOut;
    d.telemetryEnabled = enabled;
    d.isHubReachable = [this](const base::Context&) { return reachable; };
    d.getImageMetaData = [this](const base::Context&, const std::string&) -> base::Result<ImageMetaData> {
      metaCalls++;
      if (metaFails) return base::Error::New("analysis down");
      ImageMetaData m;
      m.IsHubPublic = isPublic;
      m.Registry = registry;
      return m;
    };
    d.pathsCheck = [](const base::Context&, const std::string&, const Strings&) -> base::Result<redact::PathsAnswer> {
      return redact::PathsAnswer{};
    };
    return std::make_shared<ImageUsageFilter>(std::move(d));
  }
};

// One of the two labels is reported in clear and the other, "maintainer", is of no known kind and
// is dropped, so the expected label list has a single entry.
backend::analytics::ImageUsage report(const std::string& image) {
  backend::analytics::ImageUsage u;
  u.Image = image;
  u.ContainerID = "c-" + image;
  u.Labels = {{"com.norvak.compose.version", "2"}, {"maintainer", "alice"}};
  return u;
}

// Being opted out is fixed when the filter is made and wins over an enabled flag. The flag itself
// can be switched later. A closed gate is no error: the result is ok with neither usage nor event.
TEST(ImageUsageFilter, TheGateFollowsConsentAtStartAndTheFlagAsItChanges) {
  filterFixture f;
  auto off = f.make(true, true);
  auto r = off->RedactImageUsage(kBg, report("nginx"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->usage || r->event);

  auto filter = f.make(false, false);
  EXPECT_FALSE(filter->RedactImageUsage(kBg, report("nginx"))->event);
  filter->SetEnabled(true);
  r = filter->RedactImageUsage(kBg, report("nginx"));
  ASSERT_TRUE(r.ok() && r->usage && r->event);
  EXPECT_EQ(r->usage->Labels, Strings{"com.norvak.compose.version=2"});
  EXPECT_EQ(r->event->CreateContainer.Labels, Strings{"com.norvak.compose.version=2"});
  EXPECT_EQ(r->usage->ContainerID, "c-nginx");
  EXPECT_EQ(r->event->CreateContainer.Registry, "norvak.io");
  // Three reports were made, but the two stopped by the gate never asked for metadata.
  EXPECT_EQ(f.metaCalls, 1);

  f.reachable = false;
  EXPECT_FALSE(filter->RedactImageUsage(kBg, report("nginx"))->event);
}

TEST(ImageUsageFilter, QuotasHoldBetweenResets) {
  filterFixture f;
  auto filter = f.make(false, true);
  // Uses up the quota of one reference. The next report of it is dropped, while "nginx:latest"
  // counts separately because the reference text is the key.
  for (int i = 0; i < kMaxReportsPerImage; i++) ASSERT_TRUE(filter->RedactImageUsage(kBg, report("nginx"))->event) << i;
  EXPECT_FALSE(filter->RedactImageUsage(kBg, report("nginx"))->event);
  EXPECT_TRUE(filter->RedactImageUsage(kBg, report("nginx:latest"))->event) << "another reference is another image";
  filter->ResetUsageCounter();
  EXPECT_TRUE(filter->RedactImageUsage(kBg, report("nginx"))->event);
  // Starts at 1 because "nginx", reported just after the reset, already holds one of the
  // kMaxImages places. The loop fills the others, so "new" finds no room.
  for (size_t i = 1; i < kMaxImages; i++) ASSERT_TRUE(filter->RedactImageUsage(kBg, report("img" + std::to_string(i)))->event);
  EXPECT_FALSE(filter->RedactImageUsage(kBg, report("new"))->event);
  EXPECT_TRUE(filter->RedactImageUsage(kBg, report("nginx"))->event) << "a counted image is still used";
  filter->SetEnabled(false);
  filter->SetEnabled(true);
  EXPECT_TRUE(filter->RedactImageUsage(kBg, report("new"))->event) << "switching the flag off empties the counters";

  // A failure of the metadata is not counted.
  filterFixture g;
  auto failing = g.make(false, true);
  g.metaFails = true;
  // One failure more than the quota allows: were failures counted, the report after the loop would
  // be refused.
  for (int i = 0; i < kMaxReportsPerImage + 1; i++) EXPECT_FALSE(failing->RedactImageUsage(kBg, report("x")).ok());
  g.metaFails = false;
  EXPECT_TRUE(failing->RedactImageUsage(kBg, report("x"))->event);
}

// A private image yields an event whose registry is hashed and no usage at all, since the usage
// would carry the image's name.
TEST(ImageUsageFilter, PrivateImagesGiveOnlyTheirRegistryEventWithoutTheirNames) {
  filterFixture f;
  f.isPublic = false;
  f.registry = "registry.corp.example:5000";
  auto filter = f.make(false, true);
  auto r = filter->RedactImageUsage(kBg, report("registry.corp.example:5000/team/app"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->usage);
  ASSERT_TRUE(r->event);
  EXPECT_EQ(r->event->CreateContainer.Registry, redact::hash("registry.corp.example:5000"));
  EXPECT_FALSE(r->event->CreateContainer.IsHubPublic);

  // A public image reached through a private mirror keeps its settings but not the mirror's name.
  filterFixture g;
  auto mirror = g.make(false, true);
  // The metadata calls this image public, but the reference as typed names another host, here with
  // a user and password before it, so the whole reference is replaced. A reference without a host
  // is reported as typed.
  r = mirror->RedactImageUsage(kBg, report("user:pw@mirror.corp.example/library/nginx"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->Image, "<redacted>");
  r = mirror->RedactImageUsage(kBg, report("mirror.corp.example/library/nginx"));
  EXPECT_EQ(r->usage->Image, "<redacted>");
  r = mirror->RedactImageUsage(kBg, report("nginx:1.25"));
  EXPECT_EQ(r->usage->Image, "nginx:1.25");
}

}  // namespace
}  // namespace norvak::corehost::analytics::data::images
