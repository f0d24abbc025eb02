#include "askmate/tui/reveal.h"

#include <gtest/gtest.h>

#include "askmate/tui/app.h"
#include "askmate/tui/reveal_testing.h"

namespace norvak::askmate::tui {
namespace {

using testing::cutAt;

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

// Answers of the kind the service streams, cut into pieces of several sizes and shown with a few
// or many ticks between pieces: every frame must be what the rendering of the text received so
// far shows at that point, wherever the pieces fall.
TEST(RevealTest, EveryFrameIsTheWholeRenderingsCut) {
  const std::string answers[] = {
      "## Why the container exits\n\n"
      "Your container **exits** right after it starts because its main process ends: the image's "
      "`CMD` runs `sh -c 'echo ready'`, which prints one line. See [the run reference](https://docs.example/run) "
      "for the details.\n\n"
      "1. Check the command with `norvak inspect --format '{{.Config.Cmd}}' web`.\n"
      "2. Keep a process in the foreground, for example a server:\n"
      "   - `nginx -g 'daemon off;'`\n"
      "3. Restart the container.\n\n"
      "```norvakfile\nFROM alpine:3.19\nCMD [\"python3\", \"-m\", \"http.server\"]\n```\n\n"
      "| option | effect |\n|---|---|\n| `--restart=always` | starts it again |\n\n"
      "~~Running it detached fixes this~~: it does not.\n\n",
      "# Grüße, ✨ heading with a closing sequence ##\n"
      "A *snake_case* name, an unmatched * star, a_b and a [bracket that never closes and `tick.\n"
      "Then a line\nthat wraps on and on through words of several lengths until it ends\n"
      "===\n\n"
      "> a quote that goes\nlazily on &amp; on with an entity &copy and an escape \\*here\\*\n\n"
      "- one **bold and *nested* text** more\n- two <span>raw</span> and <http://auto.link/x>\n"
      "  - deeper item with words words words words\n\n"
      "Para a | b\n| - | - |\n| 1 | 2 |\n\n"
      "# h # x ## y\n"
      "tail words after all, with no line end",
      "1. one\n2. two\n3. three\n4. four\n5. five\n6. six\n7. seven\n8. eight\n9. nine\n10. ten with words\n"
      "    1. nested *one*\n    2. nested two\n11. eleven\nlazy line\n12. twelve\n   ```\n   code in an item\n   ```\n"
      "- other marker\n- b\n# heading ends it\n"
      "* tight so far\n* then\n\n* loose from here on\n* last\n\n"
      "+ a\n  more of a\n\n  second paragraph of a\n+ b\n\nafter the lists\n",
      "Steps:\n\n* check the logs\n* restart it\n\n* and if it still exits, rebuild the image\n",
      // Code blocks, which render line by line while they are open: lines that nearly close
      // them, one that does with blanks after it, lines wider than the screen, control bytes,
      // indented fences, line ends with carriage returns, and one left open at the end.
      "```sh\nnorvak run --rm -it alpine:3.19 sh -c 'echo a line wider than the screen is'\n\n  indented\n``\n`` `\n"
      "~~~\n```` not a closing fence\n\tTab \x1b[1mbold\x1b[0m and \x01 control\n```   \nafter the fence\n\n"
      "~~~~ info\ntilde code\n~~~\nstill code\n~~~~~  \n\n  ```\n  indented fence\n      four\n  ```\n\n"
      "```\r\nwindows\r\n```\r\n\n```\nnever closed: ends the answer with ✨ Grüße",
      // Tables, which render row by row while they are open: short and long rows, markup and
      // escaped bars in cells, cells wider than the screen, a line without bars, lines that
      // start other blocks, a table made from a paragraph's last line, and one left open.
      "| option | effect | more |\n|:---|---:|:-:|\n| `--restart=always` | starts **it** again | x |\n| one |\n"
      "| a | b | c | d |\n| \\| bar | [link](http://x/y) ~~old~~ | a cell wider than the whole screen is wide |\n"
      "no bars at all\n> a quote ends it\n\n| h |\n|---|\n| r |\n- a list ends it\n\n"
      "a paragraph\n| h1 | h2 |\n| --- | --- |\n| r1 | r2 |\n# a heading ends it\n"
      "| last | table |\n|---|---|\n| left | open",
      // A paragraph whose line end comes with the end of its last word, and nothing after it.
      "Restart the container.\n",
      // A reference definition after blocks that settled, which renders the whole text again.
      "First a paragraph that settles.\n\n- and a list\n- of two\n\nSee [the docs][d] for more.\n\n[d]: http://x/d\n",
  };
  const markdown::Renderer plain(markdown::Theme{}, false), styled(markdown::ThemeFor(true), true);
  for (const markdown::Renderer* r : {&plain, &styled}) {
    for (const std::string& answer : answers) {
      for (size_t size : {1, 5, 32}) {
        for (int ticks : {2, 48}) {
          Reveal rev(*r, 38);
          std::string whole;
          for (size_t at = 0; at < answer.size(); at += size) {
            rev.Append(std::string_view(answer).substr(at, size));
            whole = r->Render(answer.substr(0, at + size), 38);
            for (int k = 0; k < ticks && rev.Tick(); ++k) {
              ASSERT_EQ(rev.View(), cutAt(whole, rev.Shown()))
                  << "after " << at + size << " bytes in pieces of " << size << ", " << rev.Shown() << " shown";
            }
          }
          while (rev.Tick()) ASSERT_EQ(rev.View(), cutAt(whole, rev.Shown())) << "pieces of " << size;
          EXPECT_EQ(rev.View(), whole);
        }
      }
    }
  }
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
  // Also once a block before the cursor has settled.
  for (size_t ticks : {3, 30, 40}) {
    Reveal settled(r, 10);
    const std::string text = "one two three four\n\nfive six seven eight\n";
    settled.Append(text);
    for (size_t i = 0; i < ticks; ++i) settled.Tick();
    const size_t before = settled.Shown();
    settled.SetWidth(40);
    EXPECT_EQ(settled.Shown(), before) << ticks;
    EXPECT_EQ(settled.View(), cutAt(r.Render(text, 40), before)) << ticks;
  }
}

}  // namespace
}  // namespace norvak::askmate::tui
