#include "worktable/pkg/progress/progress.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/env_testing.h"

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

TEST(FileLoggerTest, TheEnvironmentsLogGetsOneLinePerWrite) {
  platform::testing::TempDir dir;
  auto s = store::NewStore({store::WithStorePath(dir.Join("envs"))});
  ASSERT_TRUE(s.ok());
  devenvs::DevEnv env;
  env.Name = "demo";
  for (int round = 0; round < 2; round++) {
    auto opened = NewFileLogger(**s, env);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    auto& [l, close] = *opened;
    EXPECT_FALSE(l->Log("done"));
    EXPECT_FALSE(l->Log("done\n"));
    EXPECT_FALSE(l->LogValue(Record{"a", 2}));
    EXPECT_EQ(*l->Write("raw"), 3u);
    EXPECT_FALSE(close());
  }
  const std::string once = "done\ndone\n{\"Name\":\"a\",\"Count\":2}\nraw\n";
  EXPECT_EQ(*base::ReadFile(dir.Join("envs/demo/devenv.log")), once + once);  // appended
  env.Name = "";
  auto failed = NewFileLogger(**s, env);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "creating file logger: environment name empty");
}

}  // namespace
}  // namespace norvak::worktable::progress
