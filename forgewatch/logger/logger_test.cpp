/*
 * Checks the exact text that both formatters produce, the parsing of level names and the mapping
 * from the program's level to the framework's. The formatters are called directly on hand-made
 * entries with a fixed time, so no output is captured; only the last part touches the process-wide
 * loggers, through Configure.
 */
#include "forgewatch/logger/logger.h"

#include <gtest/gtest.h>

namespace norvak::forgewatch::logger {
namespace {

TEST(LoggerTest, LineFormat) {
  // The fraction is close to a full second, so a stamp that rounded instead of cutting would show
  // 13:27:00.
  const base::Time t = base::FromUnixNano(1742563619LL * 1000000000 + 987654321);  // 2025-03-21 13:26:59.98 UTC
  lineFormatter f;
  // The entry carries a field to prove that the line format leaves fields out.
  norvak::logger::Entry e{norvak::logger::Level::Info, t, "starting", {{"component", "x"}}};
  EXPECT_EQ(*f.Format(e), "2025-03-21 13:26:59 [I] starting\n");
  const struct {
    norvak::logger::Level level;
    const char* tag;
  } tags[] = {{norvak::logger::Level::Panic, "[P]"}, {norvak::logger::Level::Fatal, "[F]"},
              {norvak::logger::Level::Error, "[E]"}, {norvak::logger::Level::Warn, "[W]"},
              {norvak::logger::Level::Debug, "[D]"}, {norvak::logger::Level::Trace, "[T]"}};
  for (const auto& c : tags) {
    e.level = c.level;
    // The stamp takes 19 characters and a blank follows, so the three-character tag starts at
    // index 20.
    EXPECT_EQ(f.Format(e)->substr(20, 3), c.tag);
  }
}

TEST(LoggerTest, Levels) {
  EXPECT_EQ(*ParseLevel("WARNING"), norvak::logger::Level::Warn);
  EXPECT_EQ(*ParseLevel(""), norvak::logger::Level::Info);
  EXPECT_EQ(*ParseLevel("Trace"), norvak::logger::Level::Trace);
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.ok());
  // The message must repeat the rejected name, so that a user sees what was wrong.
  EXPECT_NE(bad.error().Message().find("verbose"), std::string::npos);
}

TEST(LoggerTest, FrameworkLines) {
  using L = norvak::logger::Level;
  const base::Time t = base::FromUnixNano(1742563619LL * 1000000000 + 987654321);  // 2025-03-21 13:26:59.98 UTC
  textFormatter f;
  const struct {
    const char* name;
    norvak::logger::Entry entry;
    const char* line;
  } cases[] = {
      {"plain words stay bare", {L::Info, t, "started", {}}, "time=\"2025-03-21 13:26:59\" level=info msg=started\n"},
      {"blanks, quotes and line feeds are quoted",
       {L::Error, t, "[PANIC RECOVER] a \"b\"\nc", {}},
       "time=\"2025-03-21 13:26:59\" level=error msg=\"[PANIC RECOVER] a \\\"b\\\"\\nc\"\n"},
      {"an empty message stays empty", {L::Warn, t, "", {}}, "time=\"2025-03-21 13:26:59\" level=warning msg=\n"},
      {"fields follow in key order",
       {L::Debug, t, "profiling", {{"url", "http://127.0.0.1:6053"}, {"n", int64_t{3}}}},
       "time=\"2025-03-21 13:26:59\" level=debug msg=profiling n=3 url=\"http://127.0.0.1:6053\"\n"},
  };
  // In the last case url is given before n but comes out after it, which shows the key order. The
  // case name is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(*f.Format(c.entry), c.line) << c.name;

  // The framework's level follows the program's only for warn, info and debug.
  const std::pair<L, L> levels[] = {{L::Panic, L::Error}, {L::Fatal, L::Info}, {L::Error, L::Info},
                                    {L::Warn, L::Warn},   {L::Info, L::Info},  {L::Debug, L::Debug},
                                    {L::Trace, L::Info}};
  for (const auto& [program, framework] : levels) EXPECT_EQ(FrameworkLevel(program), framework);
  // A set error converts to true, so ASSERT_FALSE here means that Configure succeeded.
  ASSERT_FALSE(Configure("debug"));
  EXPECT_EQ(FrameworkLog().logger().GetLevel(), L::Debug);
  // Moving from debug to trace must bring the framework's level back to info, not leave it at
  // debug.
  ASSERT_FALSE(Configure("trace"));
  EXPECT_EQ(FrameworkLog().logger().GetLevel(), L::Info);
  // The loggers outlive the test, so their level is put back to info for whatever runs next.
  ASSERT_FALSE(Configure("info"));
}

}  // namespace
}  // namespace norvak::forgewatch::logger
