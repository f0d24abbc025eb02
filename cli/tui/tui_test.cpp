#include "cli/tui/tui.h"

#include <gtest/gtest.h>

namespace norvak::cli::tui {
namespace {

// The bytes a terminal reads: each style its codes, each piece ending with the reset.
TEST(TuiStyles, EachPieceCarriesItsCodesAndEndsWithTheReset) {
  struct Case {
    const Style& style;
    const char* want;
  };
  const Case cases[] = {
      {ColorTitlePrimary, "\x1b[39;1mx\x1b[0m"}, {ColorTitleSecondary, "\x1b[39;1mx\x1b[0m"},
      {ColorPrimary, "\x1b[39mx\x1b[0m"},        {ColorSecondary, "\x1b[39;2mx\x1b[0m"},
      {ColorLink, "\x1b[96;4mx\x1b[0m"},         {ColorWarning, "\x1b[93mx\x1b[0m"},
      {ColorBold, "\x1b[1mx\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render("x"), c.want);
  EXPECT_EQ(InfoHeader(), "\x1b[30;106;1mi\x1b[0m \x1b[96;1mInfo → \x1b[0m");
}

}  // namespace
}  // namespace norvak::cli::tui
