/*
 * Covers the history from file to search: the cap and reordering through real writes to a
 * temporary file, then the parsing and the walks on plain values. The environment variable set in
 * SetUp points both Append and Read at that file.
 */
#include "askmate/history/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/env_testing.h"

namespace norvak::askmate::history {
namespace {

class HistoryFile : public ::testing::Test {
 protected:
  // Nothing here creates the folder "q", so the first Append has to succeed without it.
  void SetUp() override { env_.Set("NORVAK_AI_HISTORY_FILE", dir_.Join("q/history")); }
  std::string content() {
    std::ifstream in(dir_.Join("q/history"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

TEST_F(HistoryFile, KeepsTheLastHundredDistinctQuestionsOldestFirst) {
  auto missing = Read();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // Writes 101 questions, q0 to q100, one more than the cap, so q0 is dropped.
  for (int i = 0; i <= 100; ++i) ASSERT_FALSE(Append("q" + std::to_string(i)));
  // Repeating a question moves it: the size stays 100 and q1 stays first.
  ASSERT_FALSE(Append("q50"));
  ASSERT_FALSE(Append("two\nlines"));
  auto list = Read();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front(), "q1");
  EXPECT_EQ(list->back(), "q50");
  EXPECT_EQ(std::count(list->begin(), list->end(), "q50"), 1);
  EXPECT_FALSE(content().ends_with("\n"));
  EXPECT_EQ(content().find("two"), std::string::npos);
}

TEST(HistoryText, ParsesAsTheFileIsWritten) {
  EXPECT_EQ(Parse(""), std::vector<std::string>{""});
  EXPECT_EQ(Parse("a\nb\na\n"), (std::vector<std::string>{"a", "b"}));
  // Only one break is dropped at the end; the other still separates "a" from an empty entry.
  EXPECT_EQ(Parse("a\n\n"), (std::vector<std::string>{"a", ""}));
}

TEST(HistoryWalk, FindsTheNearestOtherEntryThatBeginsWithTheTypedText) {
  const std::vector<std::string> list = {"build a", "run b", "build c"};
  // Going back from 2, "run b" at 1 does not match and 0 does; going forward, 3 wraps to 0 at
  // once.
  EXPECT_EQ(Previous("bu", 2, 2, list), (std::pair<int, std::string>{0, "build a"}));
  EXPECT_EQ(Next("bu", 2, 2, list), (std::pair<int, std::string>{0, "build a"}));
  EXPECT_EQ(Previous("bu", 2, 0, list), (std::pair<int, std::string>{2, "build c"}));
  EXPECT_EQ(Next("bu", 2, 0, list), (std::pair<int, std::string>{2, "build c"}));
  // Only the text before the cursor counts, case ignored.
  EXPECT_EQ(Next("Rxx", 1, 0, list), (std::pair<int, std::string>{1, "run b"}));
  EXPECT_EQ(Previous("zz", 2, 1, list), (std::pair<int, std::string>{1, "zz"}));
  // The only entry matches but sits at the index itself, so the typed text comes back.
  EXPECT_EQ(Next("b", 1, 0, {"build a"}), (std::pair<int, std::string>{0, "b"}));
  EXPECT_EQ(Suggestions("How", {"how to run", "HOW TO STOP", "why"}),
            (std::vector<std::string>{"how to run", "HOW TO STOP"}));
}

}  // namespace
}  // namespace norvak::askmate::history
