// Markdown answers as styled terminal text of a given width: CommonMark with the table and
// strikethrough extensions, walked by a word-wrapping writer that colours words from a theme
// chosen for the terminal's background and writes links as terminal hyperlinks where the
// terminal shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace norvak::askmate::markdown {

// Colour strings ("#rrggbb" or a palette number); empty means no colour.
struct Theme {
  std::string Text, Hyperlink, Heading, CodeBlock, CodeSpanForeground, CodeSpanBackground, Glow;
};

// The theme for a dark or a light background.
Theme ThemeFor(bool darkBackground);
// The theme for the terminal on standard output: COLORFGBG names its background colour where
// the terminal sets it; a terminal that does not say is taken as dark, the common default.
Theme AutoTheme();

// Whether the terminal on standard output shows OSC 8 hyperlinks, judged from the variables
// terminals set about themselves.
bool SupportsHyperlinks();
// "NAME=value" of each of VTE_VERSION, TERM_PROGRAM, TERM_PROGRAM_VERSION and TERMINAL_EMULATOR
// that is set, joined with ", ".
std::string TerminalType();
// (major, minor) of a "major.minor.patch" text; what is not there counts 0.
std::pair<int, int> ParseVersion(std::string_view text);

// Where a rendering stands between two top-level blocks: the column is always 0 there, so only
// whether a blank-line separator was written since the last word carries over.
struct WriterState {
  int separators = 0;
};

class Renderer {
 public:
  Renderer(Theme theme, bool supportsHyperlinks);

  // The styled text of the source at the width; a width of 0 or below gives "" (the wrapping
  // needs a column).
  std::string Render(std::string_view source, int width) const;

  // Renders the top-level blocks of source into out, continuing from state (updated). When
  // settled is given, the blocks that no text appended to source can change are rendered into
  // out and *settled receives the length of the source they came from; the open rest is then
  // rendered into rest (when given) without changing state. Without settled everything goes to
  // out.
  void RenderBlocks(std::string_view source, int width, WriterState& state, std::string& out,
                    size_t* settled = nullptr, std::string* rest = nullptr) const;

  const Theme& theme() const { return theme_; }
  bool supportsHyperlinks() const { return supportsHyperlinks_; }

 private:
  Theme theme_;
  bool supportsHyperlinks_;
};

// The renderer of this terminal: AutoTheme, SupportsHyperlinks.
Renderer NewRenderer();

// The rendering of a text that only grows, as an answer does while it streams in: blocks that
// later text cannot change are rendered once and kept, so each addition costs the open last
// block and the new text, not the whole answer. Output() equals Render of the whole text.
class Progressive {
 public:
  Progressive(const Renderer& renderer, int width);

  void Append(std::string_view text);
  // Renders what was appended since the last call (a no-op when nothing was).
  void Refresh();
  // Starts again at another width.
  void SetWidth(int width);

  int width() const { return width_; }
  const std::string& text() const { return text_; }
  // Output that no later text changes, then the output of the open rest.
  const std::string& Settled() const { return settled_; }
  const std::string& Open() const { return open_; }
  std::string Output() const { return settled_ + open_; }
  // Bytes of text appended since the last Refresh.
  size_t Pending() const { return text_.size() - rendered_; }

 private:
  void noteReferenceDefinitions(size_t from);

  const Renderer* renderer_;
  int width_;
  std::string text_;
  size_t settledSource_ = 0, rendered_ = 0;
  WriterState state_;
  std::string settled_, open_;
  // A link reference definition may be used by any block, also one already settled: once the
  // text may hold one, every Refresh renders the whole text.
  bool wholeText_ = false, lineHasBracket_ = false, sawClosingColon_ = false;
  bool atLineStart_ = true, lastWasBracket_ = false;
};

}  // namespace norvak::askmate::markdown
