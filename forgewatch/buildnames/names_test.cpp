/*
 * Exercises naming, identity and path repair with plain values and no file system. The name cases
 * and the repair cases are tables run through one loop each, while identity is checked by
 * comparing hashes with one another, so no concrete hash value is fixed here.
 */
#include "forgewatch/buildnames/names.h"

#include <gtest/gtest.h>

namespace norvak::forgewatch::buildnames {
namespace {

TEST(NamesTest, BuildName) {
  // The local state is optional because buildName distinguishes a null pointer from a state with
  // empty paths. The loop turns nullopt into that null pointer. In the first table row nothing is
  // known, and the expected name is empty, not a placeholder.
  const struct {
    Attrs attrs;
    std::optional<LocalState> ls;
    std::string name;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{{"vcs:source", "https://example.com/r.git"}}, std::nullopt, "https://example.com/r.git"},
      {{{"target", "web"}}, std::nullopt, "web"},
      {{{"context", "C:\\src\\app"}, {"target", "web"}}, std::nullopt, "C:/src/app (web)"},
      {{{"filename", "deploy/Norvakfile.dev"}}, std::nullopt, "deploy/Norvakfile.dev"},
      {{{"vcs:localdir:context", "."}, {"filename", "Norvakfile"}}, std::nullopt, ""},
      // The local state names the context folder: the name starts with its last folder.
      {{}, LocalState{"", "/home/u/proj", "/home/u/proj/build/Norvakfile"}, "proj/build"},
      {{}, LocalState{"", "/home/u/proj", "/home/u/proj/Norvakfile"}, "proj"},
      {{}, LocalState{"", "/home/u/proj", "/other/ci/Norvakfile.ci"}, "ci/Norvakfile.ci"},
      {{{"target", "t"}}, LocalState{"", "-", "-"}, "t"},
      // A remote context in the local state is not a folder to name the build by.
      {{{"vcs:source", "git@github.com:x/y.git"}}, LocalState{"", "https://github.com/x/y.git", ""},
       "git@github.com:x/y.git"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildName(c.attrs, c.ls ? &*c.ls : nullptr), c.name) << c.name;
  }
}

TEST(NamesTest, IdentityAndRepair) {
  // Zero stands for a build with no source, target, context or file name.
  EXPECT_EQ(buildIdentity({}, nullptr), 0u);
  const Attrs a = {{"target", "web"}, {"context", "."}};
  EXPECT_NE(buildIdentity(a, nullptr), 0u);
  EXPECT_EQ(buildIdentity(a, nullptr), buildIdentity(a, nullptr));
  // The context is the same in both, so the target alone has to separate the identities.
  EXPECT_NE(buildIdentity(a, nullptr), buildIdentity({{"target", "api"}, {"context", "."}}, nullptr));
  // The local state's paths replace the attributes' as they are.
  LocalState ls{"", "/src", "/src/Norvakfile"};
  // The context "other" drops out once a local state is given, so both sides hash the same target
  // and the same two stored paths.
  EXPECT_EQ(buildIdentity({{"target", "web"}, {"context", "other"}}, &ls), buildIdentity({{"target", "web"}}, &ls));

  // The first row covers both effects of a match: "/ctx/" is cut from the definition path and the
  // scheme gets its second slash. In the second row the prefix is empty, so "x" stays whole. The
  // last row has neither a URL nor a "/-" ending and must pass through unchanged.
  const struct {
    std::string localPath, norvakfile, wantPath, wantFile;
  } repairs[] = {
      {"/ctx/https:/github.com/x/y.git", "/ctx/Norvakfile", "https://github.com/x/y.git", "Norvakfile"},
      {"git:/host/r", "x", "git://host/r", "x"},
      {"/src/-", "/src/-", "-", "-"},
      {"/src", "/src/Norvakfile", "/src", "/src/Norvakfile"},
  };
  for (const auto& r : repairs) {
    auto s = fixLocalState({"", r.localPath, r.norvakfile, ""});
    EXPECT_EQ(s.LocalPath, r.wantPath) << r.localPath;
    EXPECT_EQ(s.NorvakfilePath, r.wantFile) << r.localPath;
  }
  EXPECT_TRUE(isRemoteURL("https://x/y"));
  // This has no http prefix, so it reaches the Git reference parser.
  EXPECT_TRUE(isRemoteURL("git@github.com:x/y.git"));
  EXPECT_FALSE(isRemoteURL("/home/u/proj"));
}

}  // namespace
}  // namespace norvak::forgewatch::buildnames
