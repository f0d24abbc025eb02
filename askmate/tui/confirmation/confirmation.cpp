/*
 * Turns key presses into a yes or no answer and draws the question and its record. Update moves
 * selected_ or sets value_, and on an answer returns the command from Selected, whose message
 * carries no answer, so its receiver reads value(). View draws from selected_ and
 * FormatConfirmationResponse from value_; enter or space turns the first into the second.
 */
#include "askmate/tui/confirmation/confirmation.h"

#include <algorithm>
#include <initializer_list>

#include "cli/tui/sgr.h"

namespace norvak::askmate::tui::confirmation {

namespace {

using cli::tui::Attributes;
using cli::tui::Styled;
using cli::tui::program::Cmd;
using cli::tui::program::KeyMsg;
using cli::tui::program::Msg;

bool keyMatches(const KeyMsg& key, std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key.String() == k; });
}

// "Y" underlined then "es" (or "N", "o"); the highlighted choice also bold on its first letter
// and in its own colour, the other grey.
std::string choice(const char* first, const char* rest, bool highlighted, const char* colour) {
  const char* c = highlighted ? colour : "240";
  return Styled({.Foreground = c, .Bold = highlighted, .Underline = true}, first) + Styled({.Foreground = c}, rest);
}

}  // namespace

Cmd Selected() {
  return cli::tui::program::Do([] { return Msg(SelectedMsg{}); });
}

Model::Model(std::string prompt) : prompt_(std::move(prompt)) {}

Model New(std::string prompt) { return Model(std::move(prompt)); }

Cmd Model::Update(const Msg& msg) {
  // The pointer form of any_cast gives null for another message type instead of throwing, so
  // messages other than keys change nothing.
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {};
  // Quitting leaves value_ as it was, so a quit before an answer reads as empty, not as "no".
  if (keyMatches(*key, {"q", "ctrl+c"})) return cli::tui::program::Quit();
  // A letter answers directly and leaves selected_ alone: after right then Y, value_ is "yes"
  // while selected_ is still No.
  if (keyMatches(*key, {"y", "Y"})) {
    value_ = "yes";
    return Selected();
  }
  if (keyMatches(*key, {"n", "N"})) {
    value_ = "no";
    return Selected();
  }
  if (keyMatches(*key, {"left", "h"})) {
    selected_ = Yes;
  } else if (keyMatches(*key, {"right", "l"})) {
    selected_ = No;
  } else if (keyMatches(*key, {"tab"})) {
    selected_ = selected_ == Yes ? No : Yes;
  } else if (keyMatches(*key, {"enter", " "})) {
    value_ = selected_ == Yes ? "yes" : "no";
    return Selected();
  }
  return {};
}

std::string Model::View() const {
  return Styled({.Foreground = "#75FB4C", .Bold = true}, "?") + "  " + prompt_ + "  " +
         choice("Y", "es", selected_ == Yes, "2") + "  " + choice("N", "o", selected_ == No, "1");
}

std::string Model::FormatConfirmationResponse() const {
  if (value_ == "yes") {
    return Styled({.Foreground = "2", .Bold = true}, "✓") + "  " + prompt_ + "  " +
           Styled({.Foreground = "2", .Bold = true}, "Yes") + "\n\n";
  }
  if (value_ == "no") {
    return Styled({.Foreground = "1", .Bold = true}, "X") + "  " + prompt_ + "  " +
           Styled({.Foreground = "1", .Bold = true}, "No") + "\n\n";
  }
  return "";
}

}  // namespace norvak::askmate::tui::confirmation
