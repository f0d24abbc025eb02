#include "common/pkg/volume/volume.h"

#include <gtest/gtest.h>

namespace norvak::volume {
namespace {

TEST(RemoveDirectoryOverlapsTest, KeepsOnlyTheOutermostDirectories) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List in, want;
  } cases[] = {
      {"a directory inside another goes", {"/Users/me/src", "/Users", "/tmp"}, {"/Users", "/tmp"}},
      {"a common beginning is no containment", {"/Users2", "/Users"}, {"/Users", "/Users2"}},
      {"two-byte directories follow the same rule", {"/ab", "/a", "/a/b"}, {"/a", "/ab"}},
      {"a repeated directory is listed once", {"/tmp", "/Users", "/tmp"}, {"/Users", "/tmp"}},
      {"a trailing slash names the same directory", {"/Users/", "/Users/me", "/Users"}, {"/Users"}},
      {"the root holds everything", {"/Users", "/", "/tmp"}, {"/"}},
      {"the order is that of the texts", {"/var/c", "/b", "/a/x", "/a"}, {"/a", "/b", "/var/c"}},
      {"surrounding blanks are part of the name", {" /Users", "/Users/me"}, {" /Users", "/Users/me"}},
      {"nothing shared", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = RemoveDirectoryOverlaps(c.in);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace norvak::volume
