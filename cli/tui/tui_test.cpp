#include "cli/tui/tui.h"
#include "cli/tui/sgr.h"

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

namespace norvak::cli::tui {
namespace {

// Colour strings keep their palette: basic, bright, 256-colour and 24-bit forms; a malformed
// colour adds nothing rather than a broken sequence.
TEST(SgrTest, ColourStringsAndAttributes) {
  struct Case {
    Attributes attrs;
    const char* want;
  };
  const Case cases[] = {
      {{.Foreground = "1"}, "\x1b[31mx\x1b[0m"},
      {{.Background = "2"}, "\x1b[42mx\x1b[0m"},
      {{.Foreground = "9", .Background = "15"}, "\x1b[91;107mx\x1b[0m"},
      {{.Foreground = "240"}, "\x1b[38;5;240mx\x1b[0m"},
      {{.Foreground = "#75FB4C", .Bold = true}, "\x1b[38;2;117;251;76;1mx\x1b[0m"},
      {{.Bold = true, .Italic = true, .Underline = true, .CrossedOut = true}, "\x1b[1;3;4;9mx\x1b[0m"},
      {{.Foreground = "256"}, "x"},
      {{.Foreground = "#12345"}, "x"},
      {{.Foreground = "red"}, "x"},
      {{}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Styled(c.attrs, "x"), c.want) << c.want;
}

}  // namespace
}  // namespace norvak::cli::tui
