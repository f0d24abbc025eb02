#include "registry/api/v2/v2.h"

#include <gtest/gtest.h>

namespace norvak::registry::api::v2 {
namespace {

Named Name(std::string path, std::string tag = "", std::string digest = "") {
  Named n;
  n.Path = std::move(path);
  n.Tag = std::move(tag);
  n.Digest = std::move(digest);
  return n;
}

const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(URLBuilder, Routes) {
  auto abs = *NewURLBuilderFromString("https://reg.example", false);
  EXPECT_EQ(*abs.BuildBaseURL(), "https://reg.example/v2/");
  EXPECT_EQ(*abs.BuildTagsURL(Name("library/ubuntu")), "https://reg.example/v2/library/ubuntu/tags/list");
  EXPECT_EQ(*abs.BuildManifestURL(Name("a", "1.0", kDigest)), "https://reg.example/v2/a/manifests/1.0");
  EXPECT_EQ(*abs.BuildManifestURL(Name("a", "", kDigest)), "https://reg.example/v2/a/manifests/" + kDigest);
  EXPECT_EQ(abs.BuildManifestURL(Name("a")).error().Message(), "reference must have a tag or digest");
  EXPECT_EQ(*abs.BuildBlobUploadURL(Name("a"), {{{"mount", {kDigest}}, {"from", {"b/c"}}}}),
            "https://reg.example/v2/a/blobs/uploads/?from=b%2Fc&mount=sha256%3A" + std::string(64, 'a'));
  EXPECT_EQ(*abs.BuildBlobUploadChunkURL(Name("a"), "u-1"), "https://reg.example/v2/a/blobs/uploads/u-1");
  EXPECT_EQ(*abs.BuildCatalogURL(), "https://reg.example/v2/_catalog");

  auto prefixed = *NewURLBuilderFromString("https://reg.example/mirror/", false);
  EXPECT_EQ(*prefixed.BuildBaseURL(), "https://reg.example/mirror/v2/");
  auto replaced = *NewURLBuilderFromString("https://reg.example/mirror", false);
  EXPECT_EQ(*replaced.BuildBaseURL(), "https://reg.example/v2/");

  auto rel = *NewURLBuilderFromString("https://reg.example", true);
  EXPECT_EQ(*rel.BuildManifestURL(Name("library/ubuntu", "latest")), "/v2/library/ubuntu/manifests/latest");
}

// Each variable must match its pattern as a whole: no alternative of the reference pattern
// may let a value carry more path.
TEST(URLBuilder, VariablesAreCheckedWhole) {
  auto b = *NewURLBuilderFromString("https://reg.example", true);
  struct Case {
    Named ref;
    bool ok;
  } cases[] = {
      {Name("library/Ubuntu", "latest"), false},
      {Name("Library/ubuntu", "latest"), true},
      {Name("a", "latest/../../other"), false},
      {Name("a", "", "sha256:abc/../../x"), false},
      {Name("a", "v1/manifests/x"), false},
      {Name("a", "", "../../" + kDigest), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.Path + " " + c.ref.Tag + c.ref.Digest);
    auto u = b.BuildManifestURL(c.ref);
    EXPECT_EQ(u.ok(), c.ok) << (u.ok() ? *u : u.error().Message());
  }
  auto upload = b.BuildBlobUploadChunkURL(Name("a"), "x/y");
  ASSERT_FALSE(upload.ok());
  EXPECT_EQ(upload.error().Message(), R"(variable "x/y" doesn't match, expected "^(?:[a-zA-Z0-9-_.=]+)$")");
}

TEST(ErrorCodes, RegistryGroupFollowsTheGeneralOne) {
  auto codes = errcode::GetGroupCodes("registry.api.v2");
  ASSERT_EQ(codes.size(), 13u);
  EXPECT_EQ(codes.front().Code, 1006);
  EXPECT_EQ(codes.front().Value, "DIGEST_INVALID");
  EXPECT_EQ(codes.back().Code, 1018);
  EXPECT_EQ(ErrorCodeManifestBlobUnknown.Error(), "manifest blob unknown");
  EXPECT_EQ(ErrorCodeNameUnknown.WithMessage(ErrorCodeNameUnknown.Message()).Message(),
            "name unknown: repository name not known to registry");
}

}  // namespace
}  // namespace norvak::registry::api::v2
