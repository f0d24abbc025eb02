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
