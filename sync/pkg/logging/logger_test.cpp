#include "sync/pkg/logging/logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace norvak::sync::logging {
namespace {

class Lines final : public stream::Writer {
 public:
  stream::IOResult Write(const uint8_t* p, size_t n) override {
    lines.emplace_back(reinterpret_cast<const char*>(p), n);
    return {n, {}};
  }
  std::vector<std::string> lines;
};

// The part after the time stamp; the time is checked for its shape.
std::vector<std::string> Untimed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    EXPECT_TRUE(RE2::PartialMatch(line, R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )")) << line;
    out.push_back(line.substr(27));
  }
  return out;
}

TEST(Levels, NamesAndLetters) {
  EXPECT_EQ(String(static_cast<Level>(9)), "unknown");
  EXPECT_EQ(Abbreviation(static_cast<Level>(9)), '?');
  EXPECT_EQ(String(LevelWarn), "warn");
  EXPECT_EQ(AbbreviationToLevel('T'), LevelTrace);
  EXPECT_EQ(AbbreviationToLevel('_'), LevelDisabled);
  EXPECT_EQ(AbbreviationToLevel('X'), std::nullopt);
}

TEST(Messages, OneLinePerMessage) {
  auto out = std::make_shared<Lines>();
  auto root = Logger::New(LevelInfo, out);
  root.Info("scan", "complete", 3);
  root.Warnf("%d entries", 5);
  root.Debug("dropped");
  root.Info("a\nb");
  root.Info("before\rafter");
  root.Info("bell\x1b[31m");
  auto sub = root.Sublogger("endpoint").Sublogger("watch_poll");
  sub.Error(base::Error::New("boom"));
  EXPECT_TRUE(root.Sublogger("watch-poll").Absent());
  EXPECT_EQ(Untimed(out->lines), (std::vector<std::string>{
                               "[I] scan complete 3\n", "[W] 5 entries\n", "[I] a...\n", "[I] before...\n",
                               "[I] bell^[[31m\n", "[E] [endpoint.watch_poll] boom\n",
                               "[W] attempt to create sublogger with invalid name\n"}));
  Logger absent;
  absent.Error("nothing");
  EXPECT_EQ(absent.GetLevel(), LevelDisabled);
  EXPECT_TRUE(absent.Sublogger("x").Absent());
  auto disabled = Logger::New(LevelDisabled, out);
  disabled.Error("nothing");
  EXPECT_EQ(out->lines.size(), 7u);
}

TEST(Messages, ReEmittingAnotherProcessesLines) {
  auto out = std::make_shared<Lines>();
  auto endpoint = Logger::New(LevelWarn, out).Sublogger("endpoint");
  auto w = endpoint.Writer(LevelError);
  w->Write(
      "2024-05-17 14:03:09.004512 [E] [remote] scan failed\r\n"
      "2024-05-17 14:03:09.004513 [D] chatter\n"
      "plain line\n"
      "unfinished");
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_EQ(out->lines[0], "2024-05-17 14:03:09.004512 [E] [endpoint] [remote] scan failed\n");
  EXPECT_EQ(Untimed({out->lines[1]}), std::vector<std::string>{"[E] [endpoint] plain line\n"});
  EXPECT_TRUE(w->Write(std::string(65537, 'x')).err);
}

}  // namespace
}  // namespace norvak::sync::logging
