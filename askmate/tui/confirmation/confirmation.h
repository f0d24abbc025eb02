// The yes/no question the terminal app shows inline before an action that needs consent, and
// the one-line record of the answer that stays in the answer text.
#pragma once

#include <string>

#include "cli/tui/program/program.h"

namespace norvak::askmate::tui::confirmation {

// "yes", "no", or empty while nothing is chosen.
using Value = std::string;
enum Selection { Yes = 0, No = 1 };

// The user has chosen.
struct SelectedMsg {};
cli::tui::program::Cmd Selected();

class Model {
 public:
  explicit Model(std::string prompt);

  cli::tui::program::Cmd Update(const cli::tui::program::Msg& msg);
  std::string View() const;
  std::string FormatConfirmationResponse() const;
  const Value& value() const { return value_; }
  const std::string& GetPrompt() const { return prompt_; }
  Selection selected() const { return selected_; }

 private:
  Value value_;
  std::string prompt_;
  Selection selected_ = Yes;
};

Model New(std::string prompt);

}  // namespace norvak::askmate::tui::confirmation
