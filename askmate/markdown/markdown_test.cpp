#include "askmate/markdown/markdown.h"

#include "askmate/markdown/inlines.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvak::askmate::markdown {
namespace {

std::string S(const std::string& codes, const std::string& text) { return "\x1b[" + codes + "m" + text + "\x1b[0m"; }

const std::string kLink = "38;2;59;142;234";
const std::string kCodeSpan = "38;5;203;48;5;236";

TEST(RenderTest, Goldens) {
  struct Case {
    const char* name;
    std::string source;
    int width;
    bool hyperlinks;
    std::string want;
  };
  const Case cases[] = {
      {"heading", "# Title", 40, false, S("38;5;35", "#") + S("38;5;35", " ") + S("38;5;35", "Title") + "\n\n"},
      {"inline styles", "**b** *i* ~~s~~ `c`", 40, false,
       S("1", "b") + " " + S("3", "i") + " " + S("9", "s") + " " + S(kCodeSpan, "c") + "\n\n"},
      {"link without hyperlinks", "[x](http://u)", 40, false, S(kLink, "x") + S(kLink, " ") + S(kLink, "(http://u)") + "\n\n"},
      {"link with hyperlinks", "[x y](http://u)", 40, true,
       "\x1b]8;;http://u\x1b\\" + S(kLink, "x") + "\x1b]8;;\x1b\\" + "\x1b]8;;http://u\x1b\\" + S(kLink, " ") +
           "\x1b]8;;\x1b\\" + "\x1b]8;;http://u\x1b\\" + S(kLink, "y") + "\x1b]8;;\x1b\\" + "\n\n"},
      {"ordered list numbered from one, nested bullets", "5. a\n6. b\n   - c\n", 40, false, "  1. a\n  2. b\n      • c\n\n"},
      {"parenthesised list gets bullets", "1) a\n2) b\n", 40, false, "  • a\n  • b\n\n"},
      {"loose list", "- a\n\n- b\n", 40, false, "  • a\n\n  • b\n\n"},
      {"fenced code", "```go\nfmt.Println(1)\n```\n", 40, false, S("48;5;35", " ") + "  fmt.Println(1)\n\n"},
      {"code in an ordered item", "1. x\n\n   ```\n   y\n   ```\n", 40, false,
       "  1. x\n\n" + std::string(5, ' ') + S("48;5;35", " ") + "  y\n\n\n"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n", 40, false, "| a | b |\n| 1 | 2 |\n"},
      {"table then paragraph", "| a |\n|---|\n| 1 |\n\nz", 40, false, "| a |\n| 1 |\nz\n\n"},
      {"a piece no line holds is cut", "aaaaaaaaaaaaaaa bb", 10, false, "aaaaaaaaaa\naaaaa bb\n\n"},
      {"a piece that fits is moved whole", "aaaaaa bbbbbb", 10, false, "aaaaaa \nbbbbbb\n\n"},
      {"cut on character boundaries", "ééé", 3, false, "é\né\né\n\n"},
      {"source lines of a paragraph join", "one\ntwo", 40, false, "onetwo\n\n"},
      {"quote, rule and html print their text only", "> q\n\n---\n\n<div>x</div>\n\nend", 40, false, "q\n\nend\n\n"},
      {"image prints its alternative text", "![alt](i.png)", 40, false, "alt\n\n"},
      {"width zero", "# Title", 0, false, ""},
      {"negative width", "# Title", -3, false, ""},
  };
  for (const auto& c : cases) {
    Renderer r(ThemeFor(true), c.hyperlinks);
    EXPECT_EQ(r.Render(c.source, c.width), c.want) << c.name;
  }
}

TEST(RenderTest, OnlyColourSequencesOfTheTextReachTheTerminal) {
  Renderer r(Theme{}, false);
  std::string out = r.Render("a\x1b]52;c;ZXZpbA==\x07" "b \x1b[1mx\x1b[0m \x1b[2Jy", 80);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1mx\x1b[0m"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  // A word wider than the line is cut between characters, never inside a colour sequence.
  for (int width = 1; width <= 6; ++width) {
    out = r.Render("mb\x1b[1mx\x1b[0m", width);
    for (size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
      const size_t m = out.find_first_not_of("0123456789;", i + 2);
      EXPECT_TRUE(out.compare(i, 2, "\x1b[") == 0 && m != std::string::npos && out[m] == 'm') << width << ": " << out;
    }
  }
  // Wherever a control byte stands in a long word (text is looked at eight bytes at a time).
  for (const char control : {'\x01', '\x0b', '\x1f', '\x7f'}) {
    for (size_t at = 0; at <= 17; ++at) {
      out = r.Render(std::string(at, 'a') + control + std::string(9, 'b'), 80);
      EXPECT_EQ(out.find(control), std::string::npos) << at << ": " << out;
      EXPECT_EQ(out, std::string(at, 'a') + std::string(9, 'b') + "\n\n") << at;
    }
  }
  for (bool hyperlinks : {false, true}) {
    Renderer linked(Theme{}, hyperlinks);
    out = linked.Render("[x]\n\n[x]: /a\x1b]0;t\x07", 80);
    EXPECT_NE(out.find("/a%1B]0;t%07"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b]0"), std::string::npos) << out;
  }
}

// The rendering of a growing text must equal the rendering of the whole text after every
// addition, whatever the text and wherever it is cut.
TEST(ProgressiveTest, EqualsTheWholeRenderingAfterEveryAddition) {
  const std::string docs[] = {
      "# Title\n\nSome **bold** text and a [link](http://x).\n\n- one\n- two\n\n1. a\n2. b\n\nend",
      "para\n#\n#x\n\nnext",
      "para\n***x\n\n***\n\ntail",
      "a\nb|c\n-|-\n1|2\n\nafter",
      "para\n===\nmore\n---\n",
      "```\ncode\n\n\nstill code\n```\nafter\n\n    indented\n\n    more\n\nx",
      "- item\n\n  continued\n\n- next\n\nout\n\n> quote\n> more\n\n> another",
      "<!--\n\ncomment\n\n-->\n\n<div>\n\nx\n</div>\n\ny",
      "text [ref]\n\n[ref]: http://example.com\n\nmore",
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n| c |\n|---|\n",
      "line one\r\nline two\r\n\r\nthird\rfourth\n\nfifth",
      "1. a\n\n   ```\n   code\n   ```\n2. b\n\nlong words aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa here",
      "~~strike~~ and `code`\n\n***\n\n* x\n* y\n\n+ z\n",
      "# h\n* tight so far\n* then\n\n* loose from here\n",
      // The parser drops a byte-order mark at the start.
      "\xef\xbb\xbf" "A first line\n\n- and a list\n",
      "8. a\n9. b\n10. c d\n    - e\n11. f\nlazy\n- other\n# ends\n",
      "| a | b |\n|:-|-:|\n| `c` | **d** e |\n| f |\nno bars\n| x | y | z |\n> q\n\np\n| h |\n|-|\n| r |\n- l\n\n| o | p |\n|-|-|\n| q",
      "```go\nfunc main() { println(\"a line wider than the screen\") }\n``\n~~~\n\n```` x\n```  \nafter\n\n~~~\nt\n~~~~\n\n```\nopen é",
      // Blocks that end where a line ends or a blank line follows, and lines that only look so.
      "# one two three\nnext words here\n===\n## two words ##\n\npara one two\n\n1. after para\n",
      "1. a b c\n2. d e f\n   - g h\n\n```\ncode\n```\nafter it\n\n- x y z\n\n  indented goes on\n\n- loose now\n\n1. other list\n",
      "- a b\n  ```\n  x y\n\nY z\n\n- ```\n\nX w\n\n- p q\n      code in item\n\nZ\n\n- r s\n\n\n\t\ttabbed\n",
      "```\na b\n   ```\nafter one\n\n```\nc\n    ```\nd\n``` x\n```\n\n````\n```\n````\n~~~\n```\n~~~ \ntail",
      "| a | b |\n|---|---|\n| c d | e f |\n\nafter words here\n| g |\n|-|\n| h i |\nj k\n\nl",
      "> quote one two\n\nafter one two\n> a b\nlazy c d\n\ne f g\n- item one\nlazy line two\n\nh",
      // A paragraph that writes nothing ends with a blank line only where the block before did not.
      "```\nx\n```\n<i></i>\n\n```\n```\n<i></i>\n\n| a |\n|-|\n| b |\n\n<i></i>\n\npara one two\n\n<i></i>\n\n- i j\n- k l\n\n<b></b>\n",
      "# h\n<i></i>\n\n## two words\n<b></b>\n",
      "Some words\n-\n| a | b |\n|---|---|\n| 1 |\n\nnext\n===\n| c |\n|-|\n",
      "x\n   - nested\n3`c` the` the` the` the` then m\n> q r\nthe` the` the` the` so\n",
      "- x y z\n- w v\n\n  indented goes on\n\n- p\n- q r\n\n1. s t\n2. u v\n\n+ w\n* x y\n* z a\n\n* b c\n",
      "para one [two]\nmore words\n\n- item [three] four\n\n[two]: http://x\n[three]: http://y\n",
      // Rows split at bars that are not escaped, also inside code; a bar alone is no row.
      "| a | b |\n|---|---|\n| `x\\|y` | c \\| d \\ |\n||\n| e | `f|g` | *h* |\n| i\n| j | k |  \n|\n| l |\n",
  };
  Renderer r(ThemeFor(true), false);
  for (const auto& doc : docs) {
    for (size_t step : {1, 3, 7}) {
      Progressive p(r, 24);
      for (size_t i = 0; i < doc.size(); i += step) {
        p.Append(std::string_view(doc).substr(i, step));
        p.Refresh();
        const std::string prefix = doc.substr(0, std::min(doc.size(), i + step));
        ASSERT_EQ(p.Output(), r.Render(prefix, 24)) << "prefix: " << prefix;
      }
    }
    // Everything after a cut arriving at once: the added text may end the open block and start
    // others.
    const std::string whole = r.Render(doc, 24);
    for (size_t cut = 1; cut < doc.size(); ++cut) {
      Progressive p(r, 24);
      p.Append(std::string_view(doc).substr(0, cut));
      p.Refresh();
      p.Append(std::string_view(doc).substr(cut));
      p.Refresh();
      ASSERT_EQ(p.Output(), whole) << "cut after: " << doc.substr(0, cut);
    }
    Progressive p(r, 24);
    p.Append(doc);
    p.Refresh();
    p.SetWidth(13);
    p.Refresh();
    EXPECT_EQ(p.Output(), r.Render(doc, 13));
  }
}

// Text streamed into the last line of a paragraph or heading renders as the whole text does,
// whether the line is read without the parser or left to it.
TEST(ProgressiveTest, InlineTextOnTheLastLineRendersAsTheWholeText) {
  const std::string lines[] = {
      "runs `sh -c 'echo ready'`, which **exits** and *Exited (0)*. See [the run reference](https://d/run) now",
      "~~Running it~~: ~not~ it, <https://x.example/a?b=c> and <mailto:me@x> end",
      "\\*not\\* &amp; &lt;b&gt; &#65;&#x42; &#0; &#xD800; &nbsp;x & y &foo bar &copy; z",
      "`` a ` b `` and ` c ` and `open code and **open strong and [open link and *open",
      "_under_ and __strong__ and snake_case_name and *a*b and **b**c and *(x)*. and **`c`**",
      "[a `]` b](u) [x](u \"t\") ![img](i) [ref] [a][b] <b>html</b> <!-- c --> ***both*** **a *b* c**",
      "words ~~~three~~~ ~~one~ *a _b_ c* [*e*](u) *[l](u)* \u00e9*\u00e9* \u00e9 *\u00e9* end",
      "trailing blanks and a hard break \\",
      // Where the parser places texts that start or end with a run it left as it was.
      "`` open ` b`` ` c ` and x` and ~~ y ~~~",
      "_u_ ~s~_u_ ~s~ x~_u_ y _u_~s~ [open",
  };
  for (const std::string& line : lines) {
    for (bool hyperlinks : {false, true}) {
      Renderer r(ThemeFor(true), hyperlinks);
      for (int width : {7, 24, 200}) {
        for (const std::string lead : {"x y ", "# x y ", "- x y ", "1) x y "}) {
          for (size_t step : {size_t{1}, size_t{5}, line.size()}) {
            Progressive p(r, width);
            p.Append(lead);
            p.Refresh();
            for (size_t i = 0; i < line.size(); i += step) {
              p.Append(std::string_view(line).substr(i, step));
              p.Refresh();
              const std::string prefix = lead + line.substr(0, std::min(line.size(), i + step));
              ASSERT_EQ(p.Output(), r.Render(prefix, width)) << "width " << width << ", prefix: " << prefix;
            }
          }
        }
      }
    }
  }
}

// A block's first line that is plainly a paragraph, heading or list item is read without the
// parser; one that only looks like it must not be.
TEST(ProgressiveTest, FirstLinesOfBlocksRenderAsTheWholeText) {
  const char* starts[] = {"## a `b`", "###### a", "####### a", "#a", "## a #", "##  \u00e9 *e*", "- a", "* a _b_",
                          "+ a", "-ab", "- - a", "* * *", "1. a", "10) a", "123456789. a", "1234567890. a", "1.ab",
                          "~~a~~ b", "~~~a", "- ~~a~~", "``a`` b", "```a", "- `a` b", "- ```a", "## `a`", "1. [a](b) c"};
  for (bool hyperlinks : {false, true}) {
    Renderer r(ThemeFor(true), hyperlinks);
    for (const char* start : starts) {
      for (const char* before : {"", "\n\n", "p\n\n"}) {
        Progressive p(r, 24);
        const std::string text = std::string(before) + start;
        p.Append(text);
        p.Refresh();
        ASSERT_EQ(p.Output(), r.Render(text, 24)) << text;
        p.Append(" and *c* d");
        p.Refresh();
        ASSERT_EQ(p.Output(), r.Render(text + " and *c* d", 24)) << text;
      }
    }
  }
}

// Streams text in pieces of 1, 4 and 9 bytes, each rendered as it comes, with and without
// hyperlinks: after every piece the output must be the whole rendering of what came so far.
void expectStreamsAsWhole(const std::string& text, int width) {
  for (bool hyperlinks : {false, true}) {
    Renderer r(ThemeFor(true), hyperlinks);
    for (size_t step : {size_t{1}, size_t{4}, size_t{9}}) {
      Progressive p(r, width);
      for (size_t i = 0; i < text.size(); i += step) {
        p.Append(std::string_view(text).substr(i, step));
        p.Refresh();
        const std::string prefix = text.substr(0, std::min(text.size(), i + step));
        ASSERT_EQ(p.Output(), r.Render(prefix, width)) << "prefix: " << prefix;
      }
    }
  }
}

// Lines of items, also of lists nested in them, are written without the parser where each is
// plainly an item of the list before it; the others are left to it.
TEST(ProgressiveTest, ListItemsStreamedRenderAsTheWholeText) {
  const char* lists[] = {
      "1. a `b` c\n2. c *d* e\n   - `e` f\n   - g h\n3. h i\n",
      "- a b\n- b c\n  + c d\n  + d e\n- e f\n",
      "1) a b\n2) b c\n   1) c d\n   2) d e\n3) f g\n",
      "1. a b\n   2. b c\n",
      "- a b\n* b c\n+ c d\n",
      "1. a b\n2) b c\n",
      "10. a b\n11. b c\n    - c d\n    * d e\n",
      "- a b\n   - b c\n - c d\n",
      "- a b\n  - b c\n    - c d\n",
      "- a b\n  1. b c\n  3. c d\n- e f\n  2. g h\n",
      // An item's paragraph that turns into a table on its next lines.
      "1. a `b` c\n2. d e:\n   -:\n   -:\n3. f g\n",
      // A list that goes on from its first line, after a block settled before it.
      "Steps:\n\n\n5. a b\n6. c d\n   - e f\n",
      // Blank lines after a list, then an item that makes it loose, or a line that ends it.
      "1. a b\n2. c d\n   - e f\n  \n\n3. g h\n",
      "- a b\n  - c d\n \t\nnext\n",
      // Markers with nothing after them yet: the list's next item, another list's, one under an
      // item's paragraph (which makes it a heading), too many digits.
      "- a b\n-\n- c d\n",
      "1) a b\n   - c d\n2)   \n3) e f\n",
      "- a b\n  -\n- c d\n",
      "- a b\n+ c\n1. a b\n2) c\n",
      "1. a b\n1234567890. c\n",
      "1. a b\n2. c\r\n   \n3. d\n",
  };
  for (const std::string list : lists) {
    expectStreamsAsWhole(list, 12);
    if (HasFatalFailure()) return;
  }
}

// A table's header and delimiter lines are read without the parser where both plainly make one;
// lines that only look so are left to it.
TEST(ProgressiveTest, TableHeadsStreamedRenderAsTheWholeText) {
  const char* tables[] = {
      "| a | b |\n|---|---|\n| c | d |\n",
      "| a \\| b | `c|d` | **e** |\n|:--|--:|:-:|\n| 1 | 2 |\n",
      "|  | \u00e9 \u2728 |\n| - | :-: |  \n| `a` | b |",
      "| [l](http://u) | ~~s~~ |\n| --- | --- |\n| r |\n",
      // A delimiter line that gains a cell, one of another count, a colon alone, a tab.
      "| h | i |\n|---|---|-\n| r | s |\n",
      "|x|y|z|\n|--|--|\n|a|b|\n",
      "| a |\n|:|\n| b |\n",
      "| h | i |\n|---|\t---|\n| r |\n",
      // Cells the inline reader leaves to the parser, and a bar alone after the head.
      "| <b>x</b> | y |\n| --- | --- |\n| r |\n",
      "| one |\n|-|\n|\n",
  };
  for (const char* table : tables) {
    for (const std::string before : {"", "\n\n", "p\n\n", "p\n", "- a b\n- c\n\n"}) {
      expectStreamsAsWhole(before + table, 16);
      if (HasFatalFailure()) return;
    }
  }
}

// A fenced code block's start is read without the parser where its fence line plainly opens
// one; fences that only look so, and lines that may close the block, are left to it.
TEST(ProgressiveTest, CodeFencesStreamedRenderAsTheWholeText) {
  const char* blocks[] = {
      "```sh\nnorvak run --rm alpine\n  indented\n\n```\nafter",
      "~~~ info `x`\ncode\n~~~~\n",
      "````\n```\nstill code\n````\n",
      "```\u00e9 \u2728\n\u00fc\n   ```  \nafter",
      "```\n\x01 \x1b[1mbold\x1b[0m\n```\n",
      "```\r\nx\r\n```\r\n",
      // Fences that are none: a backtick in a backtick fence's info, two backticks, an indent.
      "``` a `b\nnot code\n",
      "``\ncode?\n",
      " ```\nindented fence\n ```\n",
  };
  for (const char* block : blocks) {
    for (const std::string before : {"", "\n\n", "p\n\n", "p\n", "- a\n\n"}) {
      expectStreamsAsWhole(before + block, 16);
      if (HasFatalFailure()) return;
    }
  }
}

// The constructs of a usual answer are read without the parser; the rest is left to it.
TEST(ParseInlinesTest, ReadsWhatItIsSureOf) {
  std::vector<Inline> got;
  ASSERT_TRUE(ParseInlines("a **b** `c` *d (e)*. [f](g) ~~h~~ <ab:c> \\* &amp;", got));
  std::string shape;
  for (const Inline& e : got) shape += std::to_string(e.kind) + "[" + e.literal + "]";
  EXPECT_EQ(shape, "0[a ]3[]0[b]6[]0[ ]1[c]0[ ]2[]0[d (e)]6[]0[. ]5[g]0[f]6[]0[ ]4[]0[h]6[]0[ ]5[ab:c]0[ab:c]6[]0[ * &]");
  for (const char* open : {"a *b", "a [b", "a `b", "a <b", "a ~b", "a &b", "*a*b"}) EXPECT_TRUE(ParseInlines(open, got)) << open;
  for (const char* other : {"***a***", "*a **b** c*", "[a](b \"t\")", "[a](<b>)", "![a](b)", "<b>x</b>", "&copy;",
                            "_a_b", "a\tb", "\xff"})
    EXPECT_FALSE(ParseInlines(other, got)) << other;
}

TEST(ProgressiveTest, SettlesFinishedBlocksOnly) {
  Renderer r(ThemeFor(true), false);
  Progressive p(r, 40);
  p.Append("first\n\nsecond\n\nthird\nfo");
  p.Refresh();
  EXPECT_EQ(p.Settled(), "first\n\nsecond\n\n");
  EXPECT_EQ(p.Open(), "thirdfo\n\n");
  // A blank line closes "third"; the heading's line may still go on.
  p.Append("ur\n\n# h");
  p.Refresh();
  EXPECT_EQ(p.Settled(), "first\n\nsecond\n\nthirdfour\n\n");
  EXPECT_EQ(p.Pending(), 0u);
  p.Append("\n");
  p.Refresh();
  EXPECT_EQ(p.Open(), "");
  p.Append("rd");
  EXPECT_EQ(p.Pending(), 2u);
}

// A paragraph or list whose last line has ended waits for the line after the blanks that follow
// it; what comes then settles it, goes on with it, or renders it again.
TEST(ProgressiveTest, BlocksEndedBeforeBlanksRenderAsTheWholeText) {
  const std::vector<std::vector<std::string>> streams = {
      {"para one", " two\n", "\n", "next"},
      {"para one", " two\n", " \t", "\n", "- x"},
      {"para one", " two\n", "more words\n\n", "x"},
      {"1. a b", " c\n", "\n", "\n", "`x`"},
      {"1. a b", " c\n", "\n", "   more\n"},
      // Lines after the list's that end it before the blank line: a fence, a heading.
      {"- a b", " c\n", "```\n\n> q\n"},
      {"- a b", " c\n", "# h i\n\n> q\n"},
      {"- a b", "\n- c d\n\n```\nx\n```\n"},
  };
  const Renderer r(ThemeFor(true), false);
  for (const auto& pieces : streams) {
    Progressive p(r, 24);
    std::string text;
    for (const std::string& piece : pieces) {
      text += piece;
      p.Append(piece);
      p.Refresh();
      ASSERT_EQ(p.Output(), r.Render(text, 24)) << "text: " << text;
    }
  }
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      if (const char* v = getenv(n)) saved_[n] = v;
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (const char* n : kNames) {
      unsetenv(n);
      if (auto it = saved_.find(n); it != saved_.end()) setenv(n, it->second.c_str(), 1);
    }
  }
  void set(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* n : kNames) unsetenv(n);
    for (auto [n, v] : vars) setenv(n, v, 1);
  }
  static constexpr const char* kNames[] = {"VTE_VERSION", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "TERMINAL_EMULATOR",
                                           "COLORFGBG"};
  std::map<std::string, std::string> saved_;
};

TEST_F(EnvTest, HyperlinksByTerminal) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> vars;
    bool want;
  };
  const Case cases[] = {
      {{}, true},
      {{{"VTE_VERSION", "5000"}}, false},
      {{{"VTE_VERSION", "6003"}, {"TERM_PROGRAM", "Hyper"}}, true},
      {{{"TERM_PROGRAM", "Hyper"}}, false},
      {{{"TERM_PROGRAM", "ghostty"}}, true},
      {{{"TERM_PROGRAM", "vscode"}, {"TERM_PROGRAM_VERSION", "1.71.2"}}, false},
      {{{"TERM_PROGRAM", "vscode"}, {"TERM_PROGRAM_VERSION", "1.72.0"}}, true},
      {{{"TERM_PROGRAM", "vscode"}}, false},
      {{{"TERM_PROGRAM", "WezTerm"}, {"TERM_PROGRAM_VERSION", "20200620-160318-e00b076c"}}, true},
      {{{"TERM_PROGRAM", "WezTerm"}, {"TERM_PROGRAM_VERSION", "20200619"}}, false},
      {{{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.0.9"}}, false},
      {{{"TERM_PROGRAM", "iTerm.app"}, {"TERM_PROGRAM_VERSION", "3.1"}}, true},
      {{{"TERM_PROGRAM", "tmux"}, {"TERM_PROGRAM_VERSION", "3.3a"}}, true},
  };
  for (const auto& c : cases) {
    set(c.vars);
    EXPECT_EQ(SupportsHyperlinks(), c.want) << (c.vars.size() ? c.vars.begin()->second : "none");
  }
}

TEST_F(EnvTest, TerminalTypeAndTheme) {
  EXPECT_EQ(TerminalType(), "");
  set({{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}, {"TERM_PROGRAM", ""}, {"VTE_VERSION", "7000"}});
  EXPECT_EQ(TerminalType(), "VTE_VERSION=7000, TERM_PROGRAM=, TERMINAL_EMULATOR=JetBrains-JediTerm");
  set({{"COLORFGBG", "0;15"}});
  EXPECT_EQ(AutoTheme().CodeSpanBackground, "254");
  EXPECT_EQ(AutoTheme().Hyperlink, "36");
  set({{"COLORFGBG", "15;default;0"}});
  EXPECT_EQ(AutoTheme().CodeSpanBackground, "236");
  set({});
  EXPECT_EQ(AutoTheme().Hyperlink, "#3b8eea");
}

TEST(ParseVersionTest, ReadsWhatIsThere) {
  EXPECT_EQ(ParseVersion("1.72.0"), std::make_pair(1, 72));
  EXPECT_EQ(ParseVersion("6003"), std::make_pair(6003, 0));
  EXPECT_EQ(ParseVersion(""), std::make_pair(0, 0));
  EXPECT_EQ(ParseVersion("3.x"), std::make_pair(3, 0));
  EXPECT_EQ(ParseVersion("v3.1"), std::make_pair(0, 0));
}

}  // namespace
}  // namespace norvak::askmate::markdown
