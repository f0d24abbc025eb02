#include "worktable/pkg/progress/progress.h"

#include <gtest/gtest.h>

namespace norvak::worktable::progress {
namespace {

struct Record {
  std::string Name;
  int Count = 0;
};
BOOST_DESCRIBE_STRUCT(Record, (), (Name, Count))

TEST(LoggerTest, TextsBecomeLinesAndValuesCompactJSON) {
  MemoryLogger l;
  EXPECT_FALSE(l.Log("done"));
  EXPECT_FALSE(l.Log("done\n"));
  EXPECT_FALSE(l.Log(""));
  EXPECT_FALSE(l.LogValue(Record{"a", 2}));
  EXPECT_EQ(*l.Write("raw"), 3u);
  EXPECT_EQ(l.lines, "done\ndone\n\n{\"Name\":\"a\",\"Count\":2}\nraw");
}

}  // namespace
}  // namespace norvak::worktable::progress
