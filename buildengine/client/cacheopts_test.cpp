#include "buildengine/client/cacheopts.h"

#include <gtest/gtest.h>

#include "buildengine/client/solve.h"

namespace norvak::buildengine::client {
namespace {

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
      {"local export with a folder", {.CacheExports = {{"local", {{"dest", "/c"}}}}},
       "local cache exporter at /c cannot be used: the session serves no content store"},
      {"local import with a folder", {.CacheImports = {{"local", {{"src", "/c"}}}}},
       "local cache importer at /c cannot be used: the session serves no content store"},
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

}  // namespace
}  // namespace norvak::buildengine::client
