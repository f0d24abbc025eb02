/*
 * Checks the tag and digest choices on literal input, then runs the look-ups against a local
 * registry server. The RegistryLookups fixture starts that server with token authentication and
 * pages of two tags, points every registry name at it, and fills org/ext with an index and plain
 * manifests. Its tests go through FetchLabels and NewClient, so paging, platform choice and label
 * decoding are exercised together.
 */
#include "common/pkg/extensions/remote/remote.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "registry/service/service.h"
#include "standins/registry/registry.h"

namespace norvak::extensions::remote {
namespace {

namespace rr = ::norvak::registry::remote;

TEST(MostRecentSemverTag, PicksTheHighestFullVersionByPrecedence) {
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  };
  // Rows cover numeric order (1.10.0 above 1.2.0, rc.10 above rc.2), a release above its own
  // pre-release, numbers below words, and a version too large for 64 bits. Both orders of alpha
  // and alpha.1 are given so the result cannot hang on position. Tags with a "v", a leading zero
  // or only two numbers are passed over.
  for (const Case& c : std::vector<Case>{
           {{"1.2.0", "1.10.0", "v2.0.0", "latest", "1.10.0-rc.1"}, "1.10.0"},
           {{"1.0.0-alpha", "1.0.0-alpha.1"}, "1.0.0-alpha.1"},
           {{"1.0.0-alpha.1", "1.0.0-alpha"}, "1.0.0-alpha.1"},
           {{"1.0.0-alpha", "1.0.0-alpha.beta"}, "1.0.0-alpha"},
           {{"1.0.0-2", "1.0.0-beta"}, "1.0.0-beta"},
           {{"1.0.0-rc.2", "1.0.0-rc.10", "0.9.9"}, "1.0.0-rc.10"},
           {{"01.0.0", "1.0", "latest", "v1.0.0"}, ""},
           {{"99999999999999999999.0.0", "9.0.0"}, "99999999999999999999.0.0"},
           {{}, ""},
       }) {
    EXPECT_EQ(MostRecentSemverTag(c.tags), c.want) << base::Sprintf("%v", c.tags);
  }
}

TEST(PlatformDigest, TakesTheLastLinuxAmd64EntryOrTheManifestItself) {
  // Two entries match linux/amd64, a and d, and the later one wins although it carries a variant;
  // b has no platform and must not upset the search.
  const std::string index = R"({"manifests":[
    {"digest":"sha256:a","platform":{"os":"linux","architecture":"amd64"}},
    {"digest":"sha256:b"},
    {"digest":"sha256:c","platform":{"os":"linux","architecture":"arm64"}},
    {"digest":"sha256:d","platform":{"os":"linux","architecture":"amd64","variant":"v3"}}]})";
  auto d = PlatformDigest({std::string(rr::kMediaTypeOCIIndex), "sha256:i", index}, "linux", "amd64");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "sha256:d");
  // The same index under the manifest-list type shows that both index types are taken, and that a
  // missing platform is an error, not an empty digest.
  auto none = PlatformDigest({std::string(rr::kMediaTypeManifestList), "sha256:i", index}, "windows", "amd64");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no digest could be found for os windows and architecture amd64");
  // A plain manifest gives back its own digest; "{}" names no platform, and none is asked for.
  auto plain = PlatformDigest({std::string(rr::kMediaTypeManifest), "sha256:m", "{}"}, "linux", "amd64");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "sha256:m");
  auto other = PlatformDigest({"application/vnd.oci.image.config.v1+json", "sha256:m", "{}"}, "linux", "amd64");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "unsupported mediatype");
}

// An image pushed to a registry that hands out anonymous tokens, once as an index of two
// platforms and once as a plain manifest.
class RegistryLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::registry::Options o;
    o.token_auth = true;
    o.tag_page_size = 2;
    auto s = standins::registry::Server::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    reg_ = std::move(*s);
    // Ignores the registry name, so references without a domain also reach the local server. reg_
    // is read at each call and must be set by then.
    opts_.endpoint = [this](const std::string&) { return reg_->URL(); };
    // A store holding nothing, rather than no store, keeps the client from turning to the
    // keychain.
    opts_.credentials = ::norvak::registry::service::NewStaticCredentialStore(std::nullopt);
    push("org/ext", "1.0.0", R"({"title":"amd64"})", true);
    push("org/ext", "plain", R"({"title":"plain"})", false);
    for (const char* t : {"0.1.0", "1.2.0-rc.1", "latest"}) push("org/ext", t, "{}", false);
  }

  void push(const std::string& repo, const std::string& tag, const std::string& labels, bool asIndex) {
    // Stores the configuration blob first, since the manifest must name its digest and size.
    auto manifestFor = [&](const std::string& l) {
      const std::string config = R"({"os":"linux","config":{"Labels":)" + l + "}}";
      const std::string cd = reg_->PutBlob(repo, config);
      return base::Sprintf(R"({"schemaVersion":2,"mediaType":"%s","config":{"mediaType":)"
                           R"("application/vnd.oci.image.config.v1+json","size":%d,"digest":"%s"},"layers":[]})",
                           rr::kMediaTypeOCIManifest, config.size(), cd);
    };
    if (!asIndex) {
      reg_->PutManifest(repo, tag, std::string(rr::kMediaTypeOCIManifest), manifestFor(labels));
      return;
    }
    // Pushed under tags of their own to obtain the digests the index lists; amd and arm therefore
    // show up in the tag list too.
    const std::string amd = manifestFor(labels), arm = manifestFor(R"({"title":"arm64"})");
    const std::string amdDigest = reg_->PutManifest(repo, "amd", std::string(rr::kMediaTypeOCIManifest), amd);
    const std::string armDigest = reg_->PutManifest(repo, "arm", std::string(rr::kMediaTypeOCIManifest), arm);
    // arm64 stands first, so a look-up that simply took the first entry would return the wrong
    // labels.
    reg_->PutManifest(repo, tag, std::string(rr::kMediaTypeOCIIndex),
                      base::Sprintf(R"({"schemaVersion":2,"manifests":[)"
                                    R"({"mediaType":"%s","digest":"%s","size":%d,"platform":{"os":"linux","architecture":"arm64"}},)"
                                    R"({"mediaType":"%s","digest":"%s","size":%d,"platform":{"os":"linux","architecture":"amd64"}}]})",
                                    rr::kMediaTypeOCIManifest, armDigest, arm.size(), rr::kMediaTypeOCIManifest,
                                    amdDigest, amd.size()));
  }

  std::unique_ptr<standins::registry::Server> reg_;
  rr::Options opts_;
};

TEST_F(RegistryLookups, LabelsComeFromTheLinuxAmd64ConfigurationOfAnIndexOrAPlainManifest) {
  auto ctx = base::Context::Background();
  auto labels = FetchLabels(ctx, opts_, "org/ext", "1.0.0");
  ASSERT_TRUE(labels.ok()) << labels.error().Message();
  EXPECT_EQ(*labels, (Labels{{"title", "amd64"}}));
  auto plain = FetchLabels(ctx, opts_, "org/ext", "plain");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, (Labels{{"title", "plain"}}));
  // An image without labels is a success with an empty map, unlike the missing tag and the
  // upper-case repository name below.
  auto none = FetchLabels(ctx, opts_, "org/ext", "0.1.0");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(FetchLabels(ctx, opts_, "org/ext", "9.9.9").ok());
  EXPECT_FALSE(FetchLabels(ctx, opts_, "Upper/Case", "1").ok());
}

TEST_F(RegistryLookups, TheMostRecentVersionTagAndExistenceAreAskedOfTheRegistry) {
  auto ctx = base::Context::Background();
  // With amd and arm, org/ext has seven tags, so the last page holds one. Pre-releases are not
  // skipped: 1.2.0-rc.1 beats 1.0.0.
  auto client = NewClient(opts_);
  // Four pages of two tags.
  EXPECT_EQ(client->GetMostRecentSemverTag(ctx, "org/ext"), "1.2.0-rc.1");
  EXPECT_EQ(client->GetMostRecentSemverTag(ctx, "org/missing"), "");
  EXPECT_EQ(client->GetMostRecentSemverTag(ctx, "NOT VALID"), "");
  EXPECT_FALSE(client->ImageExists(ctx, "org/ext:1.0.0"));
  EXPECT_FALSE(client->ImageExists(ctx, "org/ext:plain"));
  EXPECT_TRUE(client->ImageExists(ctx, "org/ext:2.0.0"));
  // No tag means "latest".
  EXPECT_FALSE(client->ImageExists(ctx, "org/ext"));
}

}  // namespace
}  // namespace norvak::extensions::remote
