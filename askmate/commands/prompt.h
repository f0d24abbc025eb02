// The chat's prompt: a one-line editor with the question history, walked with the arrow keys
// and offered as completions.
#pragma once

#include <string>
#include <vector>

#include "cli/tui/program/program.h"

namespace norvak::askmate::commands {

class Prompt : public cli::tui::program::Model {
 public:
  // history: oldest first; width: the terminal's.
  Prompt(std::vector<std::string> history, int width);

  cli::tui::program::Cmd Init() override { return {}; }
  cli::tui::program::Cmd Update(const cli::tui::program::Msg& msg) override;
  std::string View() override;
  const std::string& Text() const { return text_; }
  size_t cursor() const { return cursor_; }
  const std::vector<std::string>& suggestions() const { return suggestions_; }

 private:
  void finalize();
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
};

}  // namespace norvak::askmate::commands
