#include "cli/command/image/tables.h"

#include <gtest/gtest.h>

namespace norvak::cli::command::image {
namespace {

TEST(ImageTablesTest, TheImageOfABuildFilesFromLine) {
  struct Case {
    std::string line, image;  // "" when the line names none
  };
  const std::vector<Case> cases = {
      {"FROM alpine:3.19 AS build", "alpine:3.19"},
      {"  from\tbusybox@sha256:abc # pinned", "busybox@sha256:abc"},
      {"From registry:5000/team/app#x", "registry:5000/team/app"},
      {"RUN from here", ""},
      {"FROM", ""},
      {"FROMalpine", ""},
  };
  const base::Regexp& re = fromImageRegexp();
  for (const Case& c : cases) {
    auto m = re.FindStringSubmatch(c.line);
    EXPECT_EQ(m.empty() ? "" : m.at(1), c.image) << c.line;
  }
}

TEST(ImageTablesTest, TheEpochIsTheStartOf2000InLocalTime) {
  tm local{};
  const time_t at = static_cast<time_t>(epoch());
  ASSERT_NE(localtime_r(&at, &local), nullptr);
  EXPECT_EQ(local.tm_year, 100);
  EXPECT_EQ(local.tm_mon, 0);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 0);
  EXPECT_EQ(local.tm_min, 0);
}

}  // namespace
}  // namespace norvak::cli::command::image
