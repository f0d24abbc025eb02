/*
 * Runs Safe over a table of inputs, two of which leave an empty name.
 */
#include "worktable/pkg/naming/naming.h"

#include <gtest/gtest.h>

namespace norvak::worktable::naming {
namespace {

TEST(SafeTest, MakesNamesOfLowerCaseLettersDigitsAndSeparators) {
  // A blank becomes "_", but a tab inside a name is dropped like any other character.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  My Project  ", "my_project"},
      {"--\xc3\x9cn\xc3\xaf" "code App!", "ncode_app"},
      {"app-_", "app-_"},
      {"_-_", ""},
      {"Tab\tName", "tabname"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Safe(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace norvak::worktable::naming
