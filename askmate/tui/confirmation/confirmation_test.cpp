/*
 * Drives the confirmation model with key messages and checks its state, the returned command and
 * the exact terminal output. The first test runs a table of key sequences, with a new model for
 * each row. The second follows two models from question to record, one answered by letter and one
 * by tab and enter.
 */
#include "askmate/tui/confirmation/confirmation.h"

#include <gtest/gtest.h>

namespace norvak::askmate::tui::confirmation {
namespace {

using cli::tui::program::KeyMsg;

TEST(ConfirmationTest, Keys) {
  struct Case {
    std::vector<const char*> keys;
    Value value;
    Selection selected;
    bool selectedMsg, quit;
  };
  const Case cases[] = {
      {{"y"}, "yes", Yes, true, false},
      {{"right", "Y"}, "yes", No, true, false},
      {{"N"}, "no", Yes, true, false},
      {{"enter"}, "yes", Yes, true, false},
      {{"l", " "}, "no", No, true, false},
      {{"right", "h", "enter"}, "yes", Yes, true, false},
      {{"tab"}, "", No, false, false},
      {{"tab", "tab"}, "", Yes, false, false},
      {{"x", "up"}, "", Yes, false, false},
      {{"q"}, "", Yes, false, true},
      {{"ctrl+c"}, "", Yes, false, true},
  };
  for (const auto& c : cases) {
    Model m = New("Can I call git?");
    cli::tui::program::Cmd last;
    // Each key overwrites last, so selectedMsg and quit describe the command of the row's final
    // key.
    for (const char* k : c.keys) last = m.Update(KeyMsg{k});
    EXPECT_EQ(m.value(), c.value) << c.keys.back();
    EXPECT_EQ(m.selected(), c.selected) << c.keys.back();
    EXPECT_EQ(last.quit, c.quit) << c.keys.back();
    // make is tested before the call, as a key such as tab returns a command without one; the cast
    // to a const reference lets the address of the temporary message be taken.
    EXPECT_EQ(last.make && std::any_cast<SelectedMsg>(&(const cli::tui::program::Msg&)last.make()) != nullptr,
              c.selectedMsg)
        << c.keys.back();
  }
}

TEST(ConfirmationTest, PromptLineAndRecord) {
  Model m = New("Can I write a.txt?");
  // The colour #75FB4C appears as 117;251;76, its three hex pairs in decimal.
  EXPECT_EQ(m.View(),
            "\x1b[38;2;117;251;76;1m?\x1b[0m  Can I write a.txt?  \x1b[32;1;4mY\x1b[0m\x1b[32mes\x1b[0m  "
            "\x1b[38;5;240;4mN\x1b[0m\x1b[38;5;240mo\x1b[0m");
  EXPECT_EQ(m.FormatConfirmationResponse(), "");
  m.Update(KeyMsg{"y"});
  EXPECT_EQ(m.FormatConfirmationResponse(), "\x1b[32;1m✓\x1b[0m  Can I write a.txt?  \x1b[32;1mYes\x1b[0m\n\n");
  Model n = New("Can I write a.txt?");
  n.Update(KeyMsg{"tab"});
  EXPECT_NE(n.View().find("\x1b[31;1;4mN\x1b[0m\x1b[31mo"), std::string::npos);
  n.Update(KeyMsg{"enter"});
  EXPECT_EQ(n.FormatConfirmationResponse(), "\x1b[31;1mX\x1b[0m  Can I write a.txt?  \x1b[31;1mNo\x1b[0m\n\n");
}

}  // namespace
}  // namespace norvak::askmate::tui::confirmation
