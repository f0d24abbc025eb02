/*
 * Checks the path order in both directions and the splitting of paths, including malformed ones
 * that must panic.
 */
#include "sync/pkg/synchronization/core/fastpath/fastpath.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace norvak::sync::core::fastpath {
namespace {

TEST(Paths, Order) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Swapped pairs show that the order is strict, and equal paths are less in neither direction.
  // "ab/c" is not less than "a/c" because the first components "ab" and "a" already decide.
  for (const auto& c : std::vector<Case>{{"", "a", true},
                                         {"a", "", false},
                                         {"", "", false},
                                         {"a", "a/b", true},
                                         {"a/b", "a", false},
                                         {"a/b", "a/c", true},
                                         {"a/b", "a.b", true},
                                         {"a.b", "a/b", false},
                                         {"b", "a/z", false},
                                         {"a/z", "b", true},
                                         {"a/b", "a/b", false},
                                         {"ab/c", "a/c", false}})
    EXPECT_EQ(Less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Paths, Parts) {
  EXPECT_EQ(Joinable(""), "");
  EXPECT_EQ(Joinable("a"), "a/");
  EXPECT_EQ(Dir("a"), "");
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Base(""), "");
  EXPECT_EQ(Base("a/b"), "b");
  // A leading slash for Dir, or a trailing one for Base, would leave an empty name.
  EXPECT_THROW(Dir("/a"), base::Panic);
  EXPECT_THROW(Base("a/"), base::Panic);
}

}  // namespace
}  // namespace norvak::sync::core::fastpath
