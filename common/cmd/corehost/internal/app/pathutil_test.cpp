/*
 * Checks folder containment and the thinning of folder lists with tables of paths, Windows and
 * POSIX forms side by side. Each row goes straight to isSubPath or, wrapped in Fileshare entries,
 * to getUniquePaths, and a mismatch prints the input of its row.
 */
#include "common/cmd/corehost/internal/app/pathutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/app/grouped.h"

namespace norvak::corehost::app {
namespace {

TEST(IsSubPath, FollowsTheRelativePath) {
  struct Case {
    std::string path, base;
    bool want;
  };
  // The near misses matter most: C:\ab starts with the text of C:\a but is reached by ..\ab, while
  // ..cache is an ordinary name. Letter case counts for the /home rows and not for the drive rows.
  for (const Case& c : std::vector<Case>{
           {R"(C:\a)", R"(C:\a)", true},
           {R"(C:\a\b)", R"(C:\a)", true},
           {R"(C:\a)", R"(C:\a\b)", false},
           {R"(C:\ab)", R"(C:\a)", false},
           {R"(D:\a)", R"(C:\a)", false},
           {R"(C:\A\b)", R"(c:\a)", true},
           {R"(C:/a/b/)", R"(C:\a\\)", true},
           {R"(C:\a\..cache)", R"(C:\a)", true},
           {R"(C:\..cache)", R"(C:\a)", false},
           {R"(C:\a\b\..\..\x)", R"(C:\a)", false},
           {R"(a\b)", R"(C:\a)", false},
           {"/home/u/.norvak/contexts", "/home/u/.norvak/contexts", true},
           {"/home/u/.norvak/contexts/meta", "/home/u/.norvak/contexts", true},
           {"/home/u/.norvak/Contexts", "/home/u/.norvak/contexts", false},
           {"/home/u/.norvak", "/home/u/.norvak/contexts", false},
           {"/home/u/.norvak/..x", "/home/u/.norvak", true},
           {"/home/u/..x", "/home/u/.norvak", false},
           {"relative/x", "/home", false},
       }) {
    EXPECT_EQ(isSubPath(c.path, c.base), c.want) << c.path << " in " << c.base;
  }
}

TEST(GetUniquePaths, DropsDuplicatesAndNestedFolders) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // In the second row C:\x\y falls to the trimmed C:\x, and C:\w moves to the front by sorting.
  // Among equal folders the last spelling is the one that stays.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{R"( C:\x )", R"(C:\x\y)", R"(C:\w)"}, {R"(C:\w)", R"(C:\x)"}},
           {{R"(C:\x\y)", R"(C:\x)"}, {R"(C:\x)"}},
           {{R"(C:\x)", R"( C:\x)", R"(C:\x  )"}, {R"(C:\x)"}},
           {{R"(C:\X)", R"(c:/x)"}, {R"(c:/x)"}},
           {{"\tC:\\x"}, {"\tC:\\x"}},
           {{"/b", "/a/c", "/a"}, {"/a", "/b"}},
       }) {
    std::vector<Fileshare> entries;
    for (const auto& p : c.in) entries.push_back(Fileshare{false, p});
    EXPECT_EQ(getUniquePaths(entries), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace norvak::corehost::app
