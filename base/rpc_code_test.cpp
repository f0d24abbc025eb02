/*
 * Samples names across the table, its first and last entries among them, and the numeric form just
 * outside either end, at 17 and -1.
 */
#include "base/rpc_code.h"

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

TEST(RPCCodeName, NamesAndNumbersPastTheLast) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {{0, "OK"},           {1, "Canceled"},        {4, "DeadlineExceeded"}, {9, "FailedPrecondition"},
               {14, "Unavailable"}, {16, "Unauthenticated"}, {17, "Code(17)"},        {-1, "Code(-1)"}};
  for (const auto& c : cases) EXPECT_EQ(RPCCodeName(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace norvak::base
