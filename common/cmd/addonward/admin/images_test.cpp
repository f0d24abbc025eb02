/*
 * Checks version parsing and JSON decoding on fixed inputs, and the registry client against a test
 * server that the fixture starts and fills for each test. The fixture writes a title label into
 * each image's configuration, so a fetched label shows which platform's configuration was
 * followed. It also keeps the digests the server returned for its indexes and the plain manifest,
 * to compare with what the client reports.
 */
#include "common/cmd/addonward/admin/images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "registry/service/service.h"
#include "standins/registry/registry.h"

namespace norvak::addonward::admin {
namespace {

namespace rr = ::norvak::registry::remote;
using ::testing::HasSubstr;

TEST(SemverTags, OnlyFullVersionsNewestFirst) {
  // "1.10.0" ahead of "1.2.0" shows that numbers are compared by value, not as text. "latest",
  // "v2.0.0", "01.0.0" and "1.0" drop out because the strict parser refuses them.
  auto got = FilterSemverTags({"1.0.0", "1.2.0", "latest", "v2.0.0", "1.10.0", "1.1.0-beta", "01.0.0", "1.0"});
  std::vector<std::string> texts;
  for (const auto& v : got) texts.push_back(VersionText(v));
  EXPECT_EQ((std::vector<std::string>{"1.10.0", "1.2.0", "1.1.0-beta", "1.0.0"}), texts);
  EXPECT_TRUE(FilterSemverTags({}).empty());
}

TEST(SemverTags, PinnedTagsAreReadLeniently) {
  // Results are compared as VersionText prints them, so the wanted texts show the zeros filled in
  // ("2" gives "2.0.0") and the leading zeros removed ("01.2.3" gives "1.2.3").
  struct Case {
    std::string tag, want;  // empty: refused
  } cases[] = {
      {"1.0", "1.0.0"},         {"v1.2", "1.2.0"},       {"1.2.3", "1.2.3"},  {"2", "2.0.0"},
      {"1.0.0-rc.1", "1.0.0-rc.1"}, {"1.0beta", "1.0.0-beta"}, {"1.2.3+b.7", "1.2.3+b.7"}, {"01.2.3", "1.2.3"},
      {"5000/org/ext", ""},     {"1.2.3.4", ""},         {"latest", ""},      {"", ""},
      {"1.", ""},               {"1.0-", ""},            {"1.0+", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseLenientVersion(c.tag);
    // An accepted version prints at least its two dots, so empty text can only stand for a
    // refusal.
    EXPECT_EQ(c.want, v ? VersionText(*v) : "") << c.tag;
  }
}

TEST(RegistryAnswers, LayerSizesAndCreation) {
  auto sizes = DecodeLayerSizes(R"({"layers":[{"size":10},{"size":32}]})");
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(42, CalculateImageSize({*sizes, {}}));
  // In turn: a layer without a size, no layers at all, broken JSON, and a negative size.
  for (const char* bad : {R"({"layers":[{"digest":"sha256:a"}]})", R"({})", "[", R"({"layers":[{"size":-1}]})"}) {
    EXPECT_FALSE(DecodeLayerSizes(bad).ok()) << bad;
  }
  auto created = DecodeCreated(R"({"created":"2024-01-02T03:04:05.5Z"})");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ("2024-01-02T03:04:05.5Z", base::FormatRFC3339Nano(*created->t));
  // A missing creation time decodes to the zero time instead of failing.
  EXPECT_TRUE(DecodeCreated("{}")->IsZero());
}

// Extension images on a registry that hands out anonymous tokens: multi-platform, one platform
// only (each way), a plain manifest, and an index entry without a platform.
class ImageRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::registry::Options o;
    o.token_auth = true;
    auto s = standins::registry::Server::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    reg_ = std::move(*s);
    rr::Options opts;
    // Ignores the domain, so every reference, "org/ext" included, is sent to the test server.
    opts.endpoint = [this](const std::string&) { return reg_->URL(); };
    // Set although it holds no credentials: with the option empty, the client would turn to the
    // keychain of the machine running the test.
    opts.credentials = ::norvak::registry::service::NewStaticCredentialStore(std::nullopt);
    client_ = NewRegistryClient(opts);
    // The empty architecture adds an entry without a platform, which lookups have to pass over.
    index("org/ext", "1.0.0", {"amd64", "arm64", ""});
    index("org/amdonly", "1.0.0", {"amd64"});
    index("org/armonly", "1.0.0", {"arm64"});
    plainDigest_ = reg_->PutManifest("org/plain", "1.0.0", std::string(rr::kMediaTypeOCIManifest), manifest("org/plain", "plain"));
    // Further tags in the same repository, for FetchTags to list.
    for (const char* t : {"0.9.0", "latest"}) reg_->PutManifest("org/ext", t, std::string(rr::kMediaTypeOCIManifest), manifest("org/ext", t));
  }

  // Uploads the configuration and returns a manifest that points to it. The layers themselves are
  // not uploaded, since the client reads only their declared sizes. The title "amd64" gives 100 +
  // 5 = 105 bytes in all.
  std::string manifest(const std::string& repo, const std::string& title) {
    const std::string config = R"({"os":"linux","created":"2024-01-02T03:04:05Z","config":{"Labels":{"title":")" +
                               title + R"("}}})";
    // The blob goes in first because the manifest has to name its digest.
    const std::string cd = reg_->PutBlob(repo, config);
    return base::Sprintf(R"({"schemaVersion":2,"mediaType":"%s","config":{"mediaType":)"
                         R"("application/vnd.oci.image.config.v1+json","size":%d,"digest":"%s"},)"
                         R"("layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":100,"digest":"sha256:%s"},)"
                         R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":%d,"digest":"sha256:%s"}]})",
                         rr::kMediaTypeOCIManifest, config.size(), cd, std::string(64, 'a'), title.size(),
                         std::string(64, 'b'));
  }

  // An empty architecture: an entry without a platform.
  void index(const std::string& repo, const std::string& tag, const std::vector<std::string>& archs) {
    std::string entries;
    for (const auto& arch : archs) {
      const std::string m = manifest(repo, arch.empty() ? "none" : arch);
      // The push needs a tag of its own, which is why "m-amd64", "m-arm64" and "m-" turn up in the
      // tag list.
      const std::string d = reg_->PutManifest(repo, "m-" + arch, std::string(rr::kMediaTypeOCIManifest), m);
      if (!entries.empty()) entries += ",";
      entries += base::Sprintf(R"({"mediaType":"%s","digest":"%s","size":%d)", rr::kMediaTypeOCIManifest, d, m.size());
      if (!arch.empty()) entries += R"(,"platform":{"os":"linux","architecture":")" + arch + "\"}";
      entries += "}";
    }
    indexDigests_[repo] = reg_->PutManifest(repo, tag, std::string(rr::kMediaTypeOCIIndex),
                                            R"({"schemaVersion":2,"manifests":[)" + entries + "]}");
  }

  std::unique_ptr<standins::registry::Server> reg_;
  std::shared_ptr<RegistryClient> client_;
  std::map<std::string, std::string> indexDigests_;
  std::string plainDigest_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ImageRegistry, TagsDigestsAndLabels) {
  auto tags = client_->FetchTags(ctx_, "org/ext");
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  // Compared in any order, as the test relies on no order from the registry.
  EXPECT_THAT(*tags, ::testing::UnorderedElementsAre("1.0.0", "0.9.0", "latest", "m-amd64", "m-arm64", "m-"));
  // An unknown repository is an error, not an empty list.
  EXPECT_FALSE(client_->FetchTags(ctx_, "org/missing").ok());

  EXPECT_EQ(indexDigests_["org/ext"], *client_->FetchManifestListDigest(ctx_, "org/ext", "1.0.0"));
  // Without an index, the digest is that of the manifest itself.
  EXPECT_EQ(plainDigest_, *client_->FetchManifestListDigest(ctx_, "org/plain", "1.0.0"));

  // An empty error means success, and the title then tells whose configuration was read: amd64 for
  // an index, the only one for a plain manifest.
  struct Case {
    std::string repo, title, error;
  } cases[] = {
      {"org/ext", "amd64", ""},
      {"org/amdonly", "amd64", ""},
      {"org/plain", "plain", ""},
      {"org/armonly", "", "no digest could be found for os linux and architecture amd64"},
  };
  for (const auto& c : cases) {
    auto labels = client_->FetchLabels(ctx_, c.repo, "1.0.0");
    if (c.error.empty()) {
      ASSERT_TRUE(labels.ok()) << c.repo << ": " << labels.error().Message();
      EXPECT_EQ(c.title, labels->at("title")) << c.repo;
    } else {
      ASSERT_FALSE(labels.ok()) << c.repo;
      EXPECT_EQ(c.error, labels.error().Message()) << c.repo;
    }
  }
}

TEST_F(ImageRegistry, PlatformsAndTheirImages) {
  // "org/plain" succeeds because a manifest that is no index answers for both architectures, so
  // the same image comes back twice.
  struct Case {
    std::string repo, error;
  } cases[] = {
      {"org/ext", ""},
      {"org/plain", ""},
      {"org/amdonly", "no digest could be found for os linux and architecture arm64"},
      {"org/armonly", "no digest could be found for os linux and architecture amd64"},
  };
  for (const auto& c : cases) {
    auto platforms = client_->FetchPlatforms(ctx_, c.repo, "1.0.0");
    if (!c.error.empty()) {
      ASSERT_FALSE(platforms.ok()) << c.repo;
      // The message names the architecture that is missing, although the other one was resolved.
      EXPECT_EQ(c.error, platforms.error().Message()) << c.repo;
      continue;
    }
    ASSERT_TRUE(platforms.ok()) << c.repo << ": " << platforms.error().Message();
    ASSERT_EQ(2u, platforms->size()) << c.repo;
    EXPECT_EQ("amd64", (*platforms)[0].Arch);
    EXPECT_EQ("arm64", (*platforms)[1].Arch);
    EXPECT_EQ(-1, (*platforms)[0].Size);
    for (const auto& p : *platforms) {
      // Feeds each platform found back into Image, which has to reach the same image from a full
      // reference.
      auto image = client_->Image(ctx_, c.repo + ":1.0.0", p.OS, p.Arch);
      ASSERT_TRUE(image.ok()) << c.repo << " " << p.Arch << ": " << image.error().Message();
      // The second layer's size is the length of the configuration's title.
      const std::string title = c.repo == "org/plain" ? "plain" : p.Arch;
      EXPECT_EQ(100 + static_cast<int64_t>(title.size()), CalculateImageSize(*image)) << c.repo << " " << p.Arch;
      EXPECT_EQ("2024-01-02T03:04:05Z", base::FormatRFC3339Nano(*image->created.t));
    }
  }
  // A tag that was never pushed has to fail with a message.
  EXPECT_THAT(client_->Image(ctx_, "org/ext:9.9.9", "linux", "amd64").error().Message(), ::testing::Not(::testing::IsEmpty()));
}

}  // namespace
}  // namespace norvak::addonward::admin
