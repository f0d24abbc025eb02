/*
 * Checks what ParseLogLine makes of a line by comparing time, level, source and message. The lines
 * come from the logger's own formatter, from hand-written tables, and from a list that a
 * pattern-only parser reads as well, whose answers are then the expected ones. The tests pass
 * kFallback and "vm" as the caller's time and source, so finding these in a result shows that the
 * line did not supply them.
 */
#include "common/pkg/logs/parse/parse.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/pkg/logger/formatter.h"

namespace norvak::logs::parse {
namespace {

using logger::Level;

// One second after the epoch, far from the times in the lines, so a result shows which of the two
// was used.
const base::Time kFallback = base::FromUnixNano(1'000'000'000);
// All nine fraction digits are set, so a reader that cut the time to micro- or milliseconds would
// fail the comparison.
const base::Time kLineTime = *base::ParseRFC3339("2024-05-01T10:00:00.123456789Z");

// The parser takes a line without its end. A line feed left on would also send form 1 to the
// pattern, because the plain scan is used only for lines without one.
std::string WithoutLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Lines written by the logger's own formatter come back with their time, source, level and
// message, as far as the line keeps them.
TEST(ParseLogLineTest, ReadsBackTheLoggersLines) {
  struct Case {
    const char* name;
    std::string program;
    bool console;
    Level level;
    LogLine want;
  };
  // With a program name the tag is in the message: "[W] hello world" matches the rule "[W] ",
  // which sets Warn and is cut out. Without one the tag is the second bracket: ownForm sees "W" as
  // a level tag, takes "vm" as source and puts "[W] " back before the message for the same rule to
  // find. No rule exists for "[D] " or "[T] ", so these lines keep the tag and the default level
  // Info.
  const Case cases[] = {
      {"file error", "corehost.exe", false, Level::Error, {kLineTime, Level::Error, "corehost.exe.engine", "hello world"}},
      {"file warning", "corehost.exe", false, Level::Warn, {kLineTime, Level::Warn, "corehost.exe.engine", "hello world"}},
      {"file info", "corehost.exe", false, Level::Info, {kLineTime, Level::Info, "corehost.exe.engine", "hello world"}},
      // Only the error, warning and info tags are levels; the others stay in the message.
      {"file debug", "corehost.exe", false, Level::Debug, {kLineTime, Level::Info, "corehost.exe.engine", "[D] hello world"}},
      {"file trace", "corehost.exe", false, Level::Trace, {kLineTime, Level::Info, "corehost.exe.engine", "[T] hello world"}},
      {"no program name, warning", "", false, Level::Warn, {kLineTime, Level::Warn, "vm", "hello world"}},
      {"no program name, error", "", false, Level::Error, {kLineTime, Level::Error, "vm", "hello world"}},
      {"no program name, debug", "", false, Level::Debug, {kLineTime, Level::Info, "vm", "[D] hello world"}},
  };
  const Parser p = NewLogsParser();
  for (const Case& c : cases) {
    logger::desktopFormatter f(c.program, c.console, c.console ? logger::ConsoleTimeLayout : logger::FileTimeLayout);
    // The component field is what makes the source "corehost.exe.engine" where a program name is
    // set.
    std::string line = WithoutLineEnd(f.Bytes({c.level, kLineTime, "hello world", {{"component", "engine"}}}));
    LogLine got = p.ParseLogLine(kFallback, "vm", line);
    EXPECT_EQ(got.time, c.want.time) << c.name << ": " << line;
    EXPECT_EQ(got.level, c.want.level) << c.name << ": " << line;
    EXPECT_EQ(got.source, c.want.source) << c.name << ": " << line;
    EXPECT_EQ(got.message, c.want.message) << c.name << ": " << line;
  }
}

// Lines whose time is no full RFC 3339 time keep the caller's time and source and the
// whole line: the console form (time of day only) and an info line of a logger without
// a program name (one bracket).
TEST(ParseLogLineTest, LinesWithoutAFullTimeAreKeptWhole) {
  const Parser p = NewLogsParser();
  for (auto [program, console] : {std::pair{"main", true}, std::pair{"", false}}) {
    logger::desktopFormatter f(program, console, console ? logger::ConsoleTimeLayout : logger::FileTimeLayout);
    // The brackets in the message matter for the line with one bracket: its first "]" is not
    // followed by "[", so form 1 goes on and matches at "[x][y]". It then takes "x" for the time,
    // which fails to parse, and the line falls through to the fallback.
    std::string line = WithoutLineEnd(f.Bytes({Level::Info, kLineTime, "hello [x][y] world", {}}));
    LogLine got = p.ParseLogLine(kFallback, "vm", line);
    EXPECT_EQ(got.time, kFallback) << line;
    EXPECT_EQ(got.level, Level::Info) << line;
    EXPECT_EQ(got.source, "vm") << line;
    EXPECT_EQ(got.message, line);
  }
}

TEST(ParseLogLineTest, LineForms) {
  struct Case {
    const char* name;
    std::string line;
    LogLine want;
  };
  // A time with an offset, whose own colons must not end the time group of the numbered form: the
  // group runs up to the colon that a blank follows.
  const base::Time offsetTime = *base::ParseRFC3339("2024-05-01T12:00:00+02:00");
  // Three orders decide these results. Colours are stripped before blanks are trimmed, as the
  // padding stands before the reset sequence. A closing quote is dropped only if it is the sole
  // one: x" becomes x, but a"b" holds two and stays. Tags are tried in rule order, not by place in
  // the text: "[W] first [E] second" is an Error because "[E] " is tried first, and only that tag
  // is erased.
  const Case cases[] = {
      {"coloured, padded source", "[2024-05-01T10:00:00.123456789Z][\x1b[32mmain.engine           \x1b[0m][W] disk low",
       {kLineTime, Level::Warn, "main.engine", "disk low"}},
      {"no blank after the source", "[2024-05-01T10:00:00.123456789Z][a]text", {kLineTime, Level::Info, "a", "text"}},
      {"bad time in form 1", "[yesterday][a] text", {kFallback, Level::Info, "vm", "[yesterday][a] text"}},
      {"numbered line", "(12) - 2024-05-01T12:00:00+02:00: [E] failed",
       {offsetTime, Level::Error, "vm", "(12) - failed"}},
      {"key=value warning", R"(time="2024-05-01T10:00:00.123456789Z" level=warning msg="x")",
       {kLineTime, Level::Warn, "vm", "x"}},
      {"key=value error", R"(time="2024-05-01T10:00:00.123456789Z" level=error msg="boom")",
       {kLineTime, Level::Error, "vm", "boom"}},
      {"key=value debug keeps the level word", R"(time="2024-05-01T10:00:00.123456789Z" level=debug msg="d")",
       {kLineTime, Level::Info, "vm", "[debug] d"}},
      {"key=value quotes inside the message", R"(time="2024-05-01T10:00:00.123456789Z" level=info msg="a"b")",
       {kLineTime, Level::Info, "vm", R"(a"b")"}},
      {"key=value without closing quote", R"(time="2024-05-01T10:00:00Z" level=info msg="open)",
       {*base::ParseRFC3339("2024-05-01T10:00:00Z"), Level::Info, "vm", "open"}},
      {"warning tag in the middle", "some words [W] then more", {kFallback, Level::Warn, "vm", "some words then more"}},
      {"error tag wins over a warning tag", "[W] first [E] second", {kFallback, Level::Error, "vm", "[W] first second"}},
      {"only the first tag is removed", "[E] a [E] b", {kFallback, Level::Error, "vm", "a [E] b"}},
      {"info tag removed", "[I] started", {kFallback, Level::Info, "vm", "started"}},
      {"tag without blank is no tag", "[E]x", {kFallback, Level::Info, "vm", "[E]x"}},
      {"empty line", "", {kFallback, Level::Info, "vm", ""}},
  };
  const Parser p = NewLogsParser();
  for (const Case& c : cases) {
    LogLine got = p.ParseLogLine(kFallback, "vm", c.line);
    EXPECT_EQ(got.time, c.want.time) << c.name;
    EXPECT_EQ(got.level, c.want.level) << c.name;
    EXPECT_EQ(got.source, c.want.source) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
  }
}

// Lines of every shape around the system's own form read as the patterns read them: where
// brackets open and close, which match is the first, lines feeds, bytes that are no UTF-8,
// escapes in the source, and the other two forms beside it.
TEST(ParseLogLineTest, ThePlainScansReadEveryLineAsThePatternsDo) {
  const std::string t = "2024-05-01T10:00:00.123456789Z";
  // Some shapes and their reading: in "[[time][a] b" the first "[" wins, so the time group begins
  // with "[" and fails to parse. In "[a]b[time][c] d" the first "[" closes before "b" and is
  // passed over, so the time and source "c" are found. In "[bad][a] time=..." form 1 matches but
  // its time fails, so form 3 gets its turn. Lines with a line feed or broken UTF-8 must leave the
  // plain scan and reach the pattern.
  const std::string lines[] = {
      "",
      "[",
      "]",
      "[]",
      "[][]",
      "[][] ",
      "[" + t + "][a]",
      "[" + t + "][a] ",
      "[" + t + "][a]  two blanks",
      "[" + t + "][a][W] tagged",
      "[" + t + "][W] level where the source stands",
      "[" + t + "][\x1b[32mmain.engine   \x1b[0m][E] coloured",
      "[" + t + "][\xc2\x9b" "31mcsi\xc2\x9b" "0m] one-character introducer",
      "before [" + t + "][a] after",
      "[no][" + t + "][a] the second bracket holds the time",
      "[" + t + "] [a] a blank between the brackets",
      "[" + t + "][a",
      "[" + t,
      "[[" + t + "][a] b",
      "[x[" + t + "][a] b",
      "[" + t + "]][a] b",
      "]][" + t + "][a] b",
      "[a]b[" + t + "][c] d",
      "[a]b[c]d[e]f",
      "[" + t + "][a]\n[b] a line feed after the match",
      "[" + t + "\n][a] a line feed in the time",
      "[" + t + "][a\nb] c",
      "[" + t + "][s\xff] not UTF-8 in the source",
      "[" + t + "][s] not UTF-8 in the message \xc3",
      "\xff[" + t + "][s] m",
      "[" + t + "][s] \xe2\x82\xac and more",
      "(12) - " + t + ": [E] numbered",
      "(12) - " + t + " no colon",
      "[x](12) - " + t + ": both",
      "time=\"" + t + "\" level=warning msg=\"x\"",
      "[" + t + "][a] time=\"" + t + "\" level=info msg=\"y\"",
      "[bad][a] time=\"" + t + "\" level=error msg=\"z\"",
      "[bad][a] (3) - " + t + ": w",
  };
  const Parser scans = NewLogsParser();
  // The reference: it skips the plain scans and the text checks before forms 2 and 3, and its
  // colour stripper skips its early exit too. A new shortcut in the parser needs lines here that
  // come close to its conditions.
  const Parser patterns = NewPatternOnlyParser();
  for (const std::string& line : lines) {
    LogLine got = scans.ParseLogLine(kFallback, "vm", line);
    LogLine want = patterns.ParseLogLine(kFallback, "vm", line);
    EXPECT_EQ(got.time, want.time) << line;
    EXPECT_EQ(got.level, want.level) << line;
    EXPECT_EQ(got.source, want.source) << line;
    EXPECT_EQ(got.message, want.message) << line;
  }
}

// One const parser serves four threads without a lock, which holds only while ParseLogLine changes
// no member.
TEST(ParseLogLineTest, SharedBetweenThreads) {
  const Parser p = NewLogsParser();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&p] {
      for (int j = 0; j < 200; ++j) {
        LogLine got = p.ParseLogLine(kFallback, "vm", "[2024-05-01T10:00:00.123456789Z][a][E] x");
        EXPECT_EQ(got.level, Level::Error);
        EXPECT_EQ(got.message, "x");
      }
    });
  }
  // The threads hold a reference to p and must end before it does; destroying a thread that was
  // not joined would also end the program.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace norvak::logs::parse
