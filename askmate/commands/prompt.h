// The chat's prompt: a one-line editor with the question history, walked with the arrow keys
// and offered as completions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/tui/program/program.h"

namespace norvak::askmate::commands {

class Prompt : public cli::tui::program::Model {
 public:
  // history: oldest first; width: the terminal's.
  Prompt(std::vector<std::string> history, int width);

  // The cursor's blink, one phase per interval while the prompt has focus.
  static constexpr std::chrono::milliseconds kBlink{530};
  struct BlinkMsg {
    int tag = 0;
  };

  cli::tui::program::Cmd Init() override { return blink(); }
  cli::tui::program::Cmd Update(const cli::tui::program::Msg& msg) override;
  std::string View() override;
  const std::string& Text() const { return text_; }
  size_t cursor() const { return cursor_; }
  const std::vector<std::string>& suggestions() const { return suggestions_; }
  bool cursorShown() const { return focused_ && cursorOn_; }

 private:
  void finalize();
  // The next blink phase; a key restarts it with the cursor shown, so typing never hides it.
  cli::tui::program::Cmd blink();
  void edit(const std::string& key);
  void setSuggestions();

  std::vector<std::string> history_;
  int historyIndex_ = 0;
  int width_;
  std::string text_;
  // A byte offset that is always the start of a character.
  size_t cursor_ = 0;
  std::string placeholder_ = "Message Quillon (/new for a new thread, /bye to quit, /? for help)";
  std::vector<std::string> suggestions_;
  bool focused_ = true;
  bool cursorOn_ = true;
  // Only the latest scheduled blink counts: older ones were overtaken by a key.
  int blinkTag_ = 0;
};

}  // namespace norvak::askmate::commands
