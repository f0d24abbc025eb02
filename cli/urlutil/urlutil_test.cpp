/*
 * Checks the pattern against matching paths and near misses.
 */
#include "cli/urlutil/urlutil.h"

#include <gtest/gtest.h>

namespace norvak::cli::urlutil {
namespace {

TEST(URLUtilTest, GitPathsWithAndWithoutAFragment) {
  struct Case {
    std::string path;
    bool match;
  };
  // A bare "#" fails because the fragment needs a character; "/team/.git/x" fails because the
  // match must reach the end.
  const std::vector<Case> cases = {
      {"/team/app.git", true}, {"/team/app.git#main:build", true}, {"/team/app.git#", false},
      {"/team/app.gitx", false}, {"/team/app", false}, {"/team/.git/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(urlPathWithFragmentSuffix().MatchString(c.path), c.match) << c.path;
}

}  // namespace
}  // namespace norvak::cli::urlutil
