#include "askmate/tui/reveal.h"

#include <gtest/gtest.h>

#include "askmate/tui/app.h"

namespace norvak::askmate::tui {
namespace {

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t j = 1; j < n; ++j)
      if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Every frame of the reveal shows whole characters and a prefix of the final rendering, with
// what it cuts closed; the end shows the whole rendering.
TEST(RevealTest, AdvancesByWholeCharactersToTheWholeRendering) {
  const markdown::Renderer r(markdown::ThemeFor(true), true);
  const std::string text = "# Grüße ✨\n\nSee **très** [lien](http://x/é) and `código`.\n\n- ☕ one\n- two\n";
  Reveal rev(r, 30);
  size_t shown = 0;
  // The text arrives in pieces that cut characters in two.
  for (size_t i = 0; i < text.size(); i += 5) {
    rev.Append(text.substr(i, 5));
    for (int k = 0; k < 3; ++k) {
      rev.Tick();
      const std::string v = rev.View();
      ASSERT_TRUE(validUtf8(v)) << v;
      ASSERT_GE(rev.Shown(), shown);
      shown = rev.Shown();
    }
  }
  const std::string whole = r.Render(text, 30);
  int ticks = 0;
  while (rev.Tick()) {
    ASSERT_TRUE(validUtf8(rev.View()));
    ++ticks;
  }
  EXPECT_EQ(rev.View(), whole);
  EXPECT_LE(static_cast<size_t>(ticks), VisibleCharacters(whole));
  EXPECT_TRUE(rev.Done());
}

TEST(RevealTest, ClosesWhatTheCutLeavesOpen) {
  const markdown::Renderer r(markdown::ThemeFor(true), true);
  Reveal rev(r, 40);
  rev.Append("[ab](http://u)\n");
  rev.Tick();  // "a"
  const std::string v = rev.View();
  EXPECT_EQ(v, "\x1b]8;;http://u\x1b\\\x1b[38;2;59;142;234ma\x1b[0m\x1b]8;;\x1b\\");
}

TEST(RevealTest, PacingFollowsTheBacklog) {
  const markdown::Renderer r(markdown::Theme{}, false);
  Reveal rev(r, 80);
  EXPECT_EQ(rev.interval(), Reveal::kInitialInterval);
  rev.Append(std::string(400, 'a'));
  // The backlog grows from nothing: a fifth faster per tick while the text comes faster.
  rev.Tick();
  EXPECT_EQ(rev.interval(), std::chrono::milliseconds(20));
  for (int i = 0; i < 30; ++i) {
    rev.Append("bb");
    rev.Tick();
  }
  EXPECT_EQ(rev.interval(), Reveal::kFastest);
  // Showing one character a tick keeps the backlog where the last tick left it: same pace.
  for (int i = 0; i < 60; ++i) rev.Tick();
  EXPECT_EQ(rev.interval(), Reveal::kFastest);
}

TEST(RevealTest, KeepsWhatWasShownAcrossAWidthChange) {
  const markdown::Renderer r(markdown::Theme{}, false);
  Reveal rev(r, 10);
  rev.Append("one two three four five six\n");
  for (int i = 0; i < 12; ++i) rev.Tick();
  const size_t shown = rev.Shown();
  rev.SetWidth(40);
  EXPECT_EQ(rev.Shown(), shown);
  EXPECT_EQ(rev.View(), "one two thre");
}

}  // namespace
}  // namespace norvak::askmate::tui
