#include "askmate/commands/prompt.h"

#include <gtest/gtest.h>

namespace norvak::askmate::commands {
namespace {

namespace program = cli::tui::program;

// Types the keys; true when the last one ended the prompt.
bool type(Prompt& p, const std::vector<std::string>& keys) {
  bool quit = false;
  for (const auto& k : keys) quit = p.Update(program::KeyMsg{k}).quit;
  return quit;
}

TEST(ChatPrompt, EditsTheLineByWholeCharacters) {
  Prompt p({}, 80);
  type(p, {"h", "é", "l", "o", "left", "left", "backspace", "ctrl+e", " ", "w", "o", "r", "l", "d"});
  EXPECT_EQ(p.Text(), "hlo world");
  type(p, {"ctrl+w"});
  EXPECT_EQ(p.Text(), "hlo ");
  type(p, {"ctrl+a", "ctrl+d", "right", "ctrl+k"});
  EXPECT_EQ(p.Text(), "l");
  type(p, {"ctrl+e", "ctrl+u"});
  EXPECT_EQ(p.Text(), "");
  EXPECT_NE(p.View().find("essage Quillon (/new for a new thread, /bye to quit, /? for help)"), std::string::npos);
}

TEST(ChatPrompt, AltBAndAltFMoveByWords) {
  struct Case {
    std::vector<std::string> keys;
    size_t cursor;
  };
  // "run  the café" with the cursor at its end (14 bytes: é is two).
  for (const auto& c : std::vector<Case>{
           {{"alt+b"}, 9},                                    // to the start of the last word
           {{"alt+b", "alt+b"}, 5},                           // over the double blank to the one before
           {{"alt+b", "alt+b", "alt+b", "alt+b"}, 0},         // stops at the start
           {{"ctrl+a", "alt+f"}, 3},                          // to the end of the first word
           {{"ctrl+a", "alt+f", "alt+f"}, 8},                 // over the blanks to the next word's end
           {{"ctrl+a", "alt+f", "alt+f", "alt+f", "alt+f"}, 14},  // stops at the end, after the é
           {{"left", "alt+b"}, 9},                            // from inside a word to its start
       }) {
    Prompt p({}, 80);
    type(p, {"r", "u", "n", " ", " ", "t", "h", "e", " ", "c", "a", "f", "é"});
    type(p, c.keys);
    EXPECT_EQ(p.cursor(), c.cursor) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(p.Text(), "run  the café");
  }
  Prompt p({}, 80);
  type(p, {"w", "o", "r", "l", "d", "alt+b", "h", "i", " ", "alt+f", "!"});
  EXPECT_EQ(p.Text(), "hi world!") << "typing goes where the word moves put the cursor";
}

TEST(ChatPrompt, TheCursorBlinksUntilTheLineIsDone) {
  Prompt p({}, 80);
  auto first = p.Init();
  ASSERT_TRUE(first.make) << "the blink starts with the prompt";
  EXPECT_EQ(first.after, Prompt::kBlink);
  type(p, {"h", "i"});
  EXPECT_NE(p.View().find("hi\x1b[7m \x1b[0m"), std::string::npos) << p.View();
  // A blink scheduled before the last key is overtaken by the key's own.
  EXPECT_FALSE(p.Update(first.make()));
  EXPECT_TRUE(p.cursorShown());
  auto next = p.Update(program::KeyMsg{"!"});
  auto dark = p.Update(next.make());
  EXPECT_FALSE(p.cursorShown());
  EXPECT_EQ(p.View(), ">>> hi! \x1b[0m\n") << "the cell under the cursor drawn plain";
  auto lit = p.Update(dark.make());
  EXPECT_TRUE(p.cursorShown());
  EXPECT_TRUE(lit.make);
  // A key brings the cursor back at once; once the line is done nothing blinks any more.
  p.Update(lit.make());
  EXPECT_FALSE(p.cursorShown());
  auto typed = p.Update(program::KeyMsg{"?"});
  EXPECT_TRUE(p.cursorShown());
  EXPECT_TRUE(type(p, {"enter"}));
  EXPECT_FALSE(p.Update(typed.make()));
  EXPECT_FALSE(p.cursorShown());
}

TEST(ChatPrompt, EndsWithTheTextOrTheChatsWord) {
  struct Case {
    std::vector<std::string> keys;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{{"h", "i", "enter"}, "hi"}, {{"h", "i", "esc"}, ""}, {{"h", "ctrl+c"}, "/bye"}}) {
    Prompt p({}, 80);
    EXPECT_TRUE(type(p, c.keys));
    EXPECT_EQ(p.Text(), c.text);
    // The last frame shows only the prompt and the text.
    EXPECT_EQ(p.View(), ">>> " + c.text + "\n");
  }
}

TEST(ChatPrompt, WalksAndCompletesTheHistory) {
  Prompt p({"build a", "run b", "build c"}, 80);
  type(p, {"b", "u"});
  EXPECT_EQ(p.suggestions(), (std::vector<std::string>{"build a", "build c"}));
  type(p, {"up"});
  EXPECT_EQ(p.Text(), "build c");
  EXPECT_EQ(p.cursor(), 2u) << "the cursor stays where it was";
  type(p, {"up"});
  EXPECT_EQ(p.Text(), "build a");
  type(p, {"ctrl+e", "ctrl+u", "/"});
  EXPECT_EQ(p.suggestions(), (std::vector<std::string>{"/help", "/bye", "/copy", "/run", "/?", "/? shortcuts"}));
  type(p, {"tab"});
  EXPECT_EQ(p.Text(), "/help");
}

}  // namespace
}  // namespace norvak::askmate::commands
