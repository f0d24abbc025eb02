/*
 * Checks parseCacheOptions from the outside, by the result or error message it returns and the
 * folders it leaves on disk. One test covers refused entries, one covers order and the JSON for a
 * frontend, and one runs local caches against real folders and a real index. Registry and other
 * remote entries need no server, since parsing only looks at their attributes.
 */
#include "buildengine/client/cacheopts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "buildengine/client/ociindex/ociindex.h"
#include "buildengine/client/solve.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::client {
namespace {

// Each case holds one mistake and the exact message it must give. An empty ref counts as missing,
// as the registry export case shows.
TEST(ParseCacheOptions, RefusesEntriesThatLackWhatTheirTypeNeeds) {
  struct testCase {
    const char* name;
    SolveOpt opt;
    const char* want;
  };
  std::vector<testCase> cases = {
      {"local export", {.CacheExports = {{"local", {{"tag", "t"}}}}}, "local cache exporter requires dest"},
      {"registry export", {.CacheExports = {{"registry", {{"ref", ""}}}}}, "registry cache exporter requires ref"},
      {"local import", {.CacheImports = {{"local", {}}}}, "local cache importer requires src"},
      {"registry import", {.CacheImports = {{"registry", {}}}}, "registry cache importer requires ref"},
      // The first offending entry ends the parse.
      {"first of two", {.CacheExports = {{"registry", {}}, {"local", {}}}}, "registry cache exporter requires ref"},
  };
  for (const auto& c : cases) {
    auto r = parseCacheOptions(base::Context::Background(), true, c.opt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(ParseCacheOptions, PassesEntriesInOrderAndTellsAFrontendItsImports) {
  SolveOpt opt;
  // The "gha" and "s3" entries have no rules of their own in the parser, so they must come through
  // even with few attributes or none.
  opt.CacheExports = {{"registry", {{"ref", "r/cache"}, {"mode", "max"}}}, {"gha", {{"scope", "x"}}}};
  opt.CacheImports = {{"registry", {{"ref", "r/<a&b>"}}}, {"s3", {}}};
  auto r = parseCacheOptions(base::Context::Background(), true, opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->options.exports_size(), 2);
  EXPECT_EQ(r->options.exports(1).type(), "gha");
  EXPECT_EQ(r->options.exports(0).attrs().at("mode"), "max");
  ASSERT_EQ(r->options.imports_size(), 2);
  EXPECT_EQ(r->options.imports(1).type(), "s3");
  EXPECT_TRUE(r->options.exportrefdeprecated().empty());
  EXPECT_EQ(r->frontendAttrs, (std::map<std::string, std::string>{
                                  {"cache-imports",
                                   R"([{"Type":"registry","Attrs":{"ref":"r/\u003ca\u0026b\u003e"}},{"Type":"s3"}])"}}));

  // A build of a graph alone never gets the attribute.
  auto plain = parseCacheOptions(base::Context::Background(), false, opt);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->frontendAttrs.empty());
  EXPECT_EQ(plain->options.imports_size(), 2);
}

// Covers the three fates of a local import: resolved through the index, taken on its explicit
// digest, or dropped with a warning. Local exports must have their folders made, missing parents
// included.
TEST(ParseCacheOptions, LocalCachesAreOfferedAsStoresAndFoundThroughTheirIndex) {
  platform::testing::TempDir dir;
  const std::string indexed = dir.Join("indexed"), bare = dir.Join("bare");
  std::filesystem::create_directories(bare);
  std::filesystem::create_directories(indexed);
  const std::string dgst = "sha256:" + std::string(64, 'c');
  ociindex::Descriptor desc;
  desc.MediaType = "application/vnd.oci.image.index.v1+json";
  desc.Digest = dgst;
  desc.Size = 10;
  // Only the tag "v1" is put in the index; the last part of this test relies on "latest" being
  // absent from it.
  ASSERT_FALSE(ociindex::NewStoreIndex(indexed).Put(desc, {ociindex::Tag("v1")}));

  SolveOpt opt;
  opt.CacheExports = {{"local", {{"dest", dir.Join("out/a")}}}, {"local", {{"dest", dir.Join("out/b")}, {"tag", ""}}}};
  opt.CacheImports = {
      {"local", {{"src", indexed}, {"tag", "v1"}}},             // the digest comes from the index
      {"local", {{"src", bare}, {"digest", "sha256:given"}}},  // kept without looking
      {"local", {{"src", bare}}},                              // no index: dropped
      {"local", {{"src", dir.Join("missing")}}},               // no folder: dropped, and not made
  };
  auto r = parseCacheOptions(base::Context::Background(), true, opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("out/a")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
  // An absent tag becomes "latest", but a tag given as empty stays empty.
  EXPECT_EQ(r->storesToUpdate,
            (std::map<std::string, std::string>{{dir.Join("out/a"), "latest"}, {dir.Join("out/b"), ""}}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : r->contentStores) keys.push_back(k);
  // The map yields its keys sorted, so "bare" comes before "indexed" and both before "out". The
  // missing folder has no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"local:" + bare, "local:" + indexed, "local:" + dir.Join("out/a"),
                                            "local:" + dir.Join("out/b")}));
  // Two of the four imports were dropped, and the other two keep their order.
  ASSERT_EQ(r->options.imports_size(), 2);
  EXPECT_EQ(r->options.imports(0).attrs().at("digest"), dgst);
  EXPECT_EQ(r->options.imports(1).attrs().at("digest"), "sha256:given");
  EXPECT_NE(r->frontendAttrs.at("cache-imports").find(dgst), std::string::npos);

  // An index without the tag asked for is a mistake of the caller's, not a missing cache.
  SolveOpt untagged;
  // No tag is given, so the lookup asks for "latest", which this index does not hold.
  untagged.CacheImports = {{"local", {{"src", indexed}}}};
  auto u = parseCacheOptions(base::Context::Background(), true, untagged);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(),
            "local cache importer requires either explicit digest, \"latest\" tag or custom tag on index.json");
}

}  // namespace
}  // namespace norvak::buildengine::client
