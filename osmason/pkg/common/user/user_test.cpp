/*
 * Checks the parsing of group-file text and the lookup of one group by name. The parsing cases
 * feed text through a string stream and compare Show's flat rendering with the expected text, so
 * one comparison covers the fields, the members and their order. The lookup case names no source,
 * so it needs a machine whose groups include root with id 0.
 */
#include "osmason/pkg/common/user/user.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norvak::osmason::common::user {
namespace {

// A comma follows each member, so a group without members ends at its last bar, as in
// "norvak|x|7|".
std::string Show(const std::vector<Group>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.Name + "|" + g.Pass + "|" + std::to_string(g.Gid) + "|";
    for (const auto& m : g.List) out += m + ",";
    out += "\n";
  }
  return out;
}

TEST(ParseGroupFilter, ReadsEachLinesFields) {
  struct Case {
    std::string text;
    std::string groups;
  } cases[] = {
      {"norvak:x:1001:alice,bob\n", "norvak|x|1001|alice,bob,\n"},
      {"#norvak:x:5:\n\n   \n  norvak:x:7:  \n", "norvak|x|7|\n"},
      {"norvak:x:abc:\n", "norvak|x|0|\n"},
      {"norvak\nadm:x\nsys:x:3\nwheel:x:10::extra\n", "norvak||0|\nadm|x|0|\nsys|x|3|\nwheel|x|10|\n"},
      {"last:x:-1:carol", "last|x|-1|carol,\n"},
      {"long:x:9:" + std::string(5000, 'm') + "\n", "long|x|9|" + std::string(5000, 'm') + ",\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    auto got = ParseGroupFilter(&in, nullptr);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(Show(*got), c.groups) << c.text.substr(0, 40);
  }
  // Rejecting the middle group shows that parsing goes on after a line the filter refuses.
  std::istringstream in("a:x:1:\nb:x:2:\nc:x:3:\n");
  auto some = ParseGroupFilter(&in, [](const Group& g) { return g.Gid != 2; });
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(Show(*some), "a|x|1|\nc|x|3|\n");
  EXPECT_EQ(ParseGroupFilter(nullptr, nullptr).error().Message(), "nil source for group-formatted data");
}

TEST(LookupGroup, TheWholeNameMatches) {
  auto root = LookupGroup("root");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(root->Gid, 0);
  auto prefix = LookupGroup("roo");
  ASSERT_FALSE(prefix.ok());
  EXPECT_EQ(prefix.error().Message(), "no matching entries in group file");
}

}  // namespace
}  // namespace norvak::osmason::common::user
