#include "forgewatch/logger/logger.h"

#include <gtest/gtest.h>

namespace norvak::forgewatch::logger {
namespace {

TEST(LoggerTest, LineFormat) {
  const base::Time t = base::FromUnixNano(1742563619LL * 1000000000 + 987654321);  // 2025-03-21 13:26:59.98 UTC
  lineFormatter f;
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
    EXPECT_EQ(f.Format(e)->substr(20, 3), c.tag);
  }
}

TEST(LoggerTest, Levels) {
  EXPECT_EQ(*ParseLevel("WARNING"), norvak::logger::Level::Warn);
  EXPECT_EQ(*ParseLevel(""), norvak::logger::Level::Info);
  EXPECT_EQ(*ParseLevel("Trace"), norvak::logger::Level::Trace);
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("verbose"), std::string::npos);
}

}  // namespace
}  // namespace norvak::forgewatch::logger
