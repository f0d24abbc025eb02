#include "base/timefield.h"

#include <gtest/gtest.h>

namespace norvak::base::timefield {
namespace {

TEST(TimeField, ZeroAndRealTimes) {
  struct Case {
    std::string json;
    bool zero;
    std::string written;
  };
  const Case cases[] = {
      {R"("0001-01-01T00:00:00Z")", true, R"("0001-01-01T00:00:00Z")"},
      {R"("0001-01-01T00:00:00.000+00:00")", true, R"("0001-01-01T00:00:00Z")"},
      {"null", true, R"("0001-01-01T00:00:00Z")"},
      {R"("0001-01-01T01:00:00+01:00")", true, R"("0001-01-01T00:00:00Z")"},
      {R"("2024-02-03T04:05:06.7+01:00")", false, R"("2024-02-03T03:05:06.7Z")"},
      {R"("2024-02-03T04:05:06Z")", false, R"("2024-02-03T04:05:06Z")"},
  };
  for (const Case& c : cases) {
    Time t;
    ASSERT_FALSE(base::json::Unmarshal(c.json, t)) << c.json;
    EXPECT_EQ(t.IsZero(), c.zero) << c.json;
    EXPECT_EQ(*base::json::Marshal(t), c.written) << c.json;
  }
  EXPECT_EQ(Time{}.String(), "0001-01-01 00:00:00 +0000 UTC");
  Time bad;
  EXPECT_TRUE(base::json::Unmarshal(R"("yesterday")", bad));
  EXPECT_TRUE(base::json::Unmarshal("5", bad));
  // Near the zero instant but not it: out of range, never taken for "unset".
  EXPECT_TRUE(base::json::Unmarshal(R"("0001-01-01T00:00:00.5Z")", bad));
}

}  // namespace
}  // namespace norvak::base::timefield
