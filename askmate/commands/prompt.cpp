#include "askmate/commands/prompt.h"

#include "askmate/history/history.h"

namespace norvak::askmate::commands {

namespace program = cli::tui::program;

namespace {

constexpr const char* kPrompt = ">>> ";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t prevChar(const std::string& s, size_t at) {
  if (at == 0) return 0;
  do --at;
  while (at > 0 && continuation(s[at]));
  return at;
}

size_t nextChar(const std::string& s, size_t at) {
  if (at >= s.size()) return s.size();
  do ++at;
  while (at < s.size() && continuation(s[at]));
  return at;
}

bool space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Prompt::Prompt(std::vector<std::string> history, int width) : history_(std::move(history)), width_(width - 5) {}

program::Cmd Prompt::blink() {
  const int tag = ++blinkTag_;
  return program::Tick(kBlink, [tag] { return program::Msg(BlinkMsg{tag}); });
}

void Prompt::finalize() {
  focused_ = false;
  placeholder_.clear();
  suggestions_.clear();
}

void Prompt::setSuggestions() {
  if (text_ == "/") {
    suggestions_ = {"/help", "/bye", "/copy", "/run", "/?", "/? shortcuts"};
  } else if (!history_.empty()) {
    suggestions_ = history::Suggestions(text_, history_);
  } else {
    suggestions_.clear();
  }
}

void Prompt::edit(const std::string& key) {
  if (key == "left") {
    cursor_ = prevChar(text_, cursor_);
  } else if (key == "right") {
    cursor_ = nextChar(text_, cursor_);
  } else if (key == "alt+b") {
    // To the start of this word, or of the one before when already there.
    while (cursor_ > 0 && space(text_[cursor_ - 1])) cursor_ = prevChar(text_, cursor_);
    while (cursor_ > 0 && !space(text_[cursor_ - 1])) cursor_ = prevChar(text_, cursor_);
  } else if (key == "alt+f") {
    // To the end of this word, or of the next one when already there.
    while (cursor_ < text_.size() && space(text_[cursor_])) cursor_ = nextChar(text_, cursor_);
    while (cursor_ < text_.size() && !space(text_[cursor_])) cursor_ = nextChar(text_, cursor_);
  } else if (key == "ctrl+a") {
    cursor_ = 0;
  } else if (key == "ctrl+e") {
    cursor_ = text_.size();
  } else if (key == "ctrl+k") {
    text_.erase(cursor_);
  } else if (key == "ctrl+u") {
    text_.erase(0, cursor_);
    cursor_ = 0;
  } else if (key == "ctrl+w") {
    size_t at = cursor_;
    while (at > 0 && text_[at - 1] == ' ') --at;
    while (at > 0 && text_[at - 1] != ' ') at = prevChar(text_, at);
    text_.erase(at, cursor_ - at);
    cursor_ = at;
  } else if (key == "ctrl+d") {
    text_.erase(cursor_, nextChar(text_, cursor_) - cursor_);
  } else if (key == "backspace") {
    size_t at = prevChar(text_, cursor_);
    text_.erase(at, cursor_ - at);
    cursor_ = at;
  } else if (key == "tab") {
    // The first completion that goes beyond the typed text takes its place.
    for (const auto& s : suggestions_) {
      if (s.size() > text_.size()) {
        text_ = s;
        cursor_ = text_.size();
        break;
      }
    }
  } else if (!key.empty() && static_cast<unsigned char>(key[0]) >= 0x20 && key.find('+') == std::string::npos) {
    text_.insert(cursor_, key);
    cursor_ += key.size();
  } else if (key == "+") {
    text_.insert(cursor_, key);
    cursor_ += 1;
  }
  setSuggestions();
}

program::Cmd Prompt::Update(const program::Msg& msg) {
  if (const auto* key = std::any_cast<program::KeyMsg>(&msg)) {
    const std::string& k = key->String();
    if (k == "ctrl+c") {
      text_ = "/bye";
      finalize();
      return program::Quit();
    }
    if (k == "enter") {
      finalize();
      return program::Quit();
    }
    if (k == "esc") {
      text_.clear();
      cursor_ = 0;
      finalize();
      return program::Quit();
    }
    if ((k == "down" || k == "up") && !history_.empty()) {
      const int at = static_cast<int>(cursor_);
      auto [index, text] = k == "down" ? history::Next(text_, at, historyIndex_, history_)
                                       : history::Previous(text_, at, historyIndex_, history_);
      historyIndex_ = index;
      text_ = text;
      cursor_ = std::min(cursor_, text_.size());
      while (cursor_ > 0 && cursor_ < text_.size() && continuation(text_[cursor_])) --cursor_;
      cursorOn_ = true;
      return blink();
    }
    edit(k);
    cursorOn_ = true;
    return blink();
  }
  if (const auto* size = std::any_cast<program::WindowSizeMsg>(&msg)) {
    width_ = size->Width - 5;
    return {};
  }
  setSuggestions();
  if (const auto* b = std::any_cast<BlinkMsg>(&msg)) {
    if (!focused_ || b->tag != blinkTag_) return {};
    cursorOn_ = !cursorOn_;
    return blink();
  }
  return {};
}

std::string Prompt::View() {
  std::string line = kPrompt;
  // The cursor's cell in reverse video, plain in the blink's dark phase.
  const std::string cursorOn = cursorOn_ ? "\x1b[7m" : "";
  if (text_.empty() && !placeholder_.empty()) {
    line += focused_ ? cursorOn + placeholder_.substr(0, 1) + "\x1b[0m\x1b[2m" + placeholder_.substr(1) + "\x1b[0m"
                     : "\x1b[2m" + placeholder_ + "\x1b[0m";
  } else {
    line += text_.substr(0, cursor_);
    if (focused_) {
      const size_t next = nextChar(text_, cursor_);
      std::string under = cursor_ < text_.size() ? text_.substr(cursor_, next - cursor_) : std::string(" ");
      // The rest of the first completion shows faint after the cursor.
      std::string completion;
      if (cursor_ == text_.size()) {
        for (const auto& s : suggestions_) {
          if (s.size() > text_.size() && s.compare(0, text_.size(), text_) == 0) {
            completion = s.substr(text_.size());
            break;
          }
        }
      }
      if (!completion.empty()) {
        const size_t first = nextChar(completion, 0);
        line += cursorOn + "\x1b[2m" + completion.substr(0, first) + "\x1b[0m\x1b[2m" + completion.substr(first) + "\x1b[0m";
      } else {
        line += cursorOn + under + "\x1b[0m" + (cursor_ < text_.size() ? text_.substr(next) : "");
      }
    } else {
      line += text_.substr(cursor_);
    }
  }
  if (width_ > 0) line = program::TruncateToWidth(line, width_ + static_cast<int>(std::string_view(kPrompt).size()));
  return line + "\n";
}

}  // namespace norvak::askmate::commands
