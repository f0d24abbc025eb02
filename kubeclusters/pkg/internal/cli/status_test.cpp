/*
 * Checks the exact lines Status logs for a run of steps, using a logger that stores them, and the
 * ordering of string sets.
 */
#include "kubeclusters/pkg/internal/cli/status.h"

#include <gtest/gtest.h>

#include "kubeclusters/pkg/internal/sets/sets.h"

namespace norvak::kubeclusters::pkg::internal::cli {
namespace {

// Records every line at its level.
class Recorder : public log::Logger, public log::InfoLogger {
 public:
  void Error(const std::string& m) override { lines.push_back("E " + m); }
  // Returns the recorder itself and remembers the level, so that the Info call that follows can
  // prefix it.
  log::InfoLogger& V(log::Level l) override {
    level = l;
    return *this;
  }
  void Warn(const std::string& m) override { lines.push_back("W " + m); }
  bool Enabled() const override { return true; }
  void Info(const std::string& m) override { lines.push_back(std::to_string(level) + " " + m); }
  std::vector<std::string> lines;
  log::Level level = 0;
};

TEST(Status, StepsStartEndAndASecondStartEndsTheFirst) {
  Recorder r;
  Status s = StatusForLogger(r);
  s.End(true);  // no step: nothing
  s.Start("one");
  s.Start("two");
  s.End(false);
  // Of the two blanks after 0, one is the recorder's and one starts the format.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"0  \u2022 one  ...\n", "0  \u2713 one\n", "0  \u2022 two  ...\n",
                                               "0  \u2717 two\n"}));
}

TEST(Sets, ListIsInByteOrder) {
  // Byte order puts B (0x42) before a (0x61); the repeated "a" adds nothing.
  auto s = sets::NewString({"b", "a", "B"});
  s.Insert("a");
  EXPECT_EQ(s.List(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.Has("B"));
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::internal::cli
