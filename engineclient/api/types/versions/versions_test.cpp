/*
 * Runs each pair of versions through compare in both directions and through four of the wrappers
 * built on it.
 */
#include "engineclient/api/types/versions/versions.h"

#include <gtest/gtest.h>

namespace norvak::engineclient::api::types::versions {
namespace {

TEST(Compare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // "1.x" equals "1.0" because "x" counts as 0, and "1.2.3" sorts below "1.2.10" because 3 < 10 as
  // numbers.
  const Case cases[] = {
      {"1.48", "1.48", 0}, {"1.9", "1.10", -1}, {"1.10", "1.9", 1},  {"1.10", "1.10.0", 0},
      {"1.x", "1.0", 0},   {"1.x", "1.1", -1},  {"2", "1.99", 1},    {"", "0", 0},
      {"1.24", "1.48", -1}, {"1.50", "1.48", 1}, {"1.2.3", "1.2.10", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " vs " + tc.b);
    EXPECT_EQ(compare(tc.a, tc.b), tc.want);
    // Swapping the arguments must flip the sign, and equality must stay 0.
    EXPECT_EQ(compare(tc.b, tc.a), -tc.want);
    EXPECT_EQ(LessThan(tc.a, tc.b), tc.want < 0);
    EXPECT_EQ(GreaterThan(tc.a, tc.b), tc.want > 0);
    EXPECT_EQ(GreaterThanOrEqualTo(tc.a, tc.b), tc.want >= 0);
    EXPECT_EQ(LessThanOrEqualTo(tc.a, tc.b), tc.want <= 0);
  }
}

}  // namespace
}  // namespace norvak::engineclient::api::types::versions
