/*
 * Runs sample texts through a default Stripper: plain text comes back by the early exit, the
 * others go through the pattern.
 */
#include "common/pkg/logs/colors/colors.h"

#include <gtest/gtest.h>

namespace norvak::logs::colors {
namespace {

TEST(StripperTest, RemovesEscapeSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The CSI bytes stand in a literal of their own, since a hex escape would take the digits "31"
  // after it.
  const Case cases[] = {
      {"plain text", "corehost.exe.engine", "corehost.exe.engine"},
      {"colour and reset", "\x1b[32mmain.engine\x1b[0m", "main.engine"},
      {"bold colours", "\x1b[37;41;1mx\x1b[0m", "x"},
      {"one-character CSI", "\xc2\x9b" "31mred", "red"},
      {"title ended by BEL", "\x1b]0;title\x07rest", "rest"},
      {"other UTF-8 kept", "caf\xc3\xa9 \x1b[1m\xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  Stripper s;
  for (const Case& c : cases) EXPECT_EQ(s.Strip(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace norvak::logs::colors
