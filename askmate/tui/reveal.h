// The typewriter reveal of a rendered answer. The answer is rendered as it grows (only its open
// last block again, or only the end of that block's last line, markdown::Progressive) and shown
// one whole character of the rendered text per tick, so a tick costs a step of the cursor, and
// the open block's rendering only when the cursor has reached it and new text came. The
// interval adapts to the backlog: it shrinks by a fifth per tick while the text arrives faster
// than it is shown (never below 4 ms) and grows by a fifth while the backlog drains (never above
// 333 ms).
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "askmate/markdown/markdown.h"

namespace norvak::askmate::tui {

class Reveal {
 public:
  static constexpr std::chrono::nanoseconds kInitialInterval = std::chrono::milliseconds(25);
  static constexpr std::chrono::nanoseconds kFastest = std::chrono::milliseconds(4);
  static constexpr std::chrono::nanoseconds kSlowest = std::chrono::milliseconds(333);

  Reveal(const markdown::Renderer& renderer, int width);

  void Append(std::string_view text);
  // Renders again at another width; what was shown stays shown.
  void SetWidth(int width);
  // One step; returns whether more remains to be shown.
  bool Tick();
  // Shows everything there is.
  void ShowAll();
  bool Done() const;
  // What is shown: the rendered text up to the cursor, with any style or link it cuts closed.
  std::string View() const;
  // The lines of View.
  size_t Lines() const;

  std::chrono::nanoseconds interval() const { return interval_; }
  // Characters not shown yet (rendered ones, and the bytes of text not rendered yet).
  size_t Backlog() const;
  size_t Shown() const { return shown_; }

 private:
  // Renders what came since the last refresh and puts the cursor where as many characters are
  // shown as before; fromStart: the rendering began again (another width), so nothing of the
  // old one is where it was.
  void refresh(bool fromStart = false);
  // Moves the cursor over escape sequences at it (only over those that close a style or link,
  // when closingOnly), keeping track of what they open.
  void skipSequences(bool closingOnly);
  void step();
  // Where the cursor has been lately: a point it can go back to when the output after it
  // changes, without walking the output again from the start of the open part.
  struct Mark {
    size_t cursor, shown;
    bool style, link;
  };
  void mark();
  // Back to the last mark in [start, to], else to start (startShown shown there).
  void rewind(size_t to, size_t start, size_t startShown);
  // How far from `from` the output is still what shownOpen_ holds.
  size_t sameOutput(size_t from) const;
  char at(size_t i) const {
    const auto& s = text_.Settled();
    return i < s.size() ? s[i] : text_.Open()[i - s.size()];
  }
  size_t outputSize() const { return text_.Settled().size() + text_.Open().size(); }
  markdown::Progressive text_;
  size_t total_ = 0;            // visible characters of the rendered text
  size_t settledVisible_ = 0;   // of them, in the settled part
  size_t openVisible_ = 0;      // and in the open part
  size_t shown_ = 0;            // visible characters before the cursor
  size_t cursor_ = 0;           // byte offset of the cursor in settled + open
  bool styleOpen_ = false, linkOpen_ = false;
  std::string shownOpen_;  // the open output before the cursor, as the last refresh found it
  std::array<Mark, 64> marks_{};
  size_t markEnd_ = 0, markCount_ = 0;
  std::chrono::nanoseconds interval_ = kInitialInterval;
  size_t previousBacklog_ = 0;
};

// The number of characters (escape sequences excluded) of rendered text.
size_t VisibleCharacters(std::string_view rendered);

}  // namespace norvak::askmate::tui
