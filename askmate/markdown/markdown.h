// Markdown answers as styled terminal text of a given width: CommonMark with the table and
// strikethrough extensions, walked by a word-wrapping writer that colours words from a theme
// chosen for the terminal's background and writes links as terminal hyperlinks where the
// terminal shows them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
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

// Where the rendering of a text whose last block is a paragraph or heading still being written
// can go on: text added to that block's last line (no line end) changes only the output from
// `output` on, which is the rendering of the source from `source` on, written from `column`
// (RenderTail), followed by the block's closing line ends (the output from `closing` on). Before
// `source` the line has words of its own and every text is closed, so no emphasis, code span,
// link or tag there can pair with what comes later; or `source` is where the text of a line that
// plainly starts the block begins.
// `alone`: the block is the whole open rest and not inside a list or quote, so once it is closed
// its rendering no longer changes.
struct Resume {
  bool ok = false;
  bool heading = false, alone = false;
  size_t source = 0, output = 0, closing = 0;
  long column = 0;
};

// Where the rendering of a text whose last block is a list with no blank line in it can go on:
// the output before `output` (the start of an item whose first line is complete or holds text,
// so that its marker is certain; `source` in the source) stays while the list gains none, and
// the rest is the rendering of the source from `source` on as a list of its own, numbered on
// from `counter`, by a writer in `state` (RenderListTail), inside the nested list where the item
// is one of it. `list` is where the list starts.
// `lineEnd`, when the list's last block is an item's paragraph whose line is complete and only
// blank lines follow it, is where that line ends (in the source; npos otherwise): a line after
// the blanks that no item takes ends the list there.
struct ListResume {
  bool ok = false;
  size_t list = 0, source = 0, output = 0;
  int counter = 0;
  WriterState state;
  size_t lineEnd = std::string_view::npos;
  // An item of a list nested in an item of the list (depth 1): the number of that item, and the
  // outer list's marker (lineStart's); `counter` then numbers the nested list.
  int depth = 0, outer = 0;
  char top = 0;
};

// Where the rendering of a text whose open rest is a fenced code block that is not closed can go
// on: a line of such a block renders the same wherever it stands, so text added to it renders
// only its own lines (RenderCodeLines). `source` is the start of the block's line that is not
// complete (or the end of the source), `output` where that line's rendering starts; `fence` and
// `fenceLength` tell a line that may close the block.
struct CodeResume {
  bool ok = false;
  char fence = 0;
  size_t fenceLength = 0, source = 0, output = 0;
};

// Where the rendering of a text whose open rest is a table alone can go on: beneath the same
// header and delimiter lines (`head`) a row renders the same wherever it stands, so text added
// to the table renders only its own rows (RenderTableRows). `source` is the start of the table's
// line that is not complete (or the end of the source), `output` where that line's rendering
// starts; `rows` and `columns` bound the table (the parser stops filling short rows of a huge
// one).
struct TableResume {
  bool ok = false;
  std::string head;
  size_t source = 0, output = 0, rows = 0, columns = 0;
};

// Room the readers of the calls below fill (buffers.h), passed in so that a caller rendering
// again and again reuses it.
struct RenderBuffers;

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
  // When resume is given, it says where the rendering of the open rest (or of out, without rest)
  // can go on; listResume and codeResume likewise for an open list or code block (with rest only).
  void RenderBlocks(std::string_view source, int width, WriterState& state, std::string& out,
                    size_t* settled = nullptr, std::string* rest = nullptr, Resume* resume = nullptr,
                    ListResume* listResume = nullptr, CodeResume* codeResume = nullptr,
                    TableResume* tableResume = nullptr) const;
  // Renders source into out (cleared) as RenderBlocks renders it as the open rest from state,
  // when it is one line not yet complete after any empty lines, a line that plainly starts a
  // paragraph, a heading or a list's first item (lineStart) and whose text holds only what
  // ParseInlines reads; resume receives where it can go on, and list, for a list's first item,
  // where the list's rendering can go on once more lines come (from its start). False otherwise
  // (out is then in any state).
  bool RenderFirstLine(std::string_view source, int width, WriterState state, std::string& out, Resume& resume,
                       ListResume& list, RenderBuffers& buffers) const;
  // Appends to out the rendering of lines (each ended by "\n" but perhaps the last) as lines of
  // the open code block of a CodeResume. False when one of them may close the block or is not
  // passed to the block as it stands (a carriage return, NUL or invalid UTF-8); out is unchanged
  // then.
  bool RenderCodeLines(std::string_view lines, const CodeResume& block, int width, std::string& out) const;
  // Appends to out the rendering of rows (lines each ended by "\n" but perhaps the last) as the
  // rows of the table of a TableResume; *incomplete receives where the rendering of the line that
  // is not complete starts (the end, when there is none) and *columns the table's columns. False
  // when one of the lines is not a row of that table or holds a carriage return, or the table
  // would grow too large; out is unchanged then.
  bool RenderTableRows(std::string_view rows, const TableResume& table, int width, std::string& out,
                       size_t* incomplete, size_t* columns, RenderBuffers& buffers) const;
  // Renders source into out (cleared) as RenderBlocks renders it as the open rest from state, when
  // it is a table alone after any empty lines: a header line and a delimiter line that start with
  // a bar, the header's cells holding only what ParseInlines reads, and rows as RenderTableRows
  // takes them; table receives where it can go on once the delimiter line is complete. False
  // otherwise (out is then in any state).
  bool RenderTableStart(std::string_view source, int width, WriterState state, std::string& out,
                        TableResume& table, RenderBuffers& buffers) const;
  // Renders source into out (cleared) as RenderBlocks renders it as the open rest, when it is a
  // fenced code block alone after any empty lines: a fence of three or more backticks or tildes
  // at no indent (a backtick fence's info holding no backtick) and lines RenderCodeLines takes;
  // block receives where it can go on once the fence line is complete. False otherwise.
  bool RenderCodeStart(std::string_view source, int width, std::string& out, CodeResume& block) const;
  // Appends to out the rendering of source, the end of an open list from a ListResume's source
  // on; resume and next receive where the rendering can go on next (offsets in source; outputs in
  // out). False when source does not start a list (out is unchanged then).
  bool RenderListTail(std::string_view source, const ListResume& from, int width, std::string& out, Resume& resume,
                      ListResume& next, RenderBuffers& buffers) const;
  // Appends to out the rendering of tail, the end of a block's last line from a Resume's source
  // on, written from column; next receives the point after which the rendering can go on next
  // (or stays not ok when it is the start of tail). False when tail cannot be rendered on its own
  // (out is unchanged then).
  bool RenderTail(std::string_view tail, bool heading, int width, long column, std::string& out, Resume& next,
                  RenderBuffers& buffers) const;

  const Theme& theme() const { return theme_; }
  bool supportsHyperlinks() const { return supportsHyperlinks_; }

 private:
  Theme theme_;
  bool supportsHyperlinks_;
  // The sequence that opens a word's style, for each combination of the writer's eight style
  // attributes; made once, as every rendering uses a few of them on every word.
  std::shared_ptr<const std::array<std::string, 256>> prefixes_;
};

// The renderer of this terminal: AutoTheme, SupportsHyperlinks.
Renderer NewRenderer();

// The rendering of a text that only grows, as an answer does while it streams in: blocks that
// later text cannot change are rendered once and kept, so each addition costs the open last
// block and the new text, not the whole answer; text added to the last line of an open paragraph
// or heading costs only the words from the last closed point of that line on, and text added to
// an open list with no blank line costs its last items. Output() equals Render of the whole
// text.
class Progressive {
 public:
  Progressive(const Renderer& renderer, int width);
  ~Progressive();
  Progressive(Progressive&&) noexcept;
  Progressive& operator=(Progressive&&) noexcept;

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
  // How many bytes at the start of Open() the last Refresh left as they were, and what followed
  // them before it (when the settled output did not change).
  size_t Kept() const { return kept_; }
  const std::string& Replaced() const { return replaced_; }

 private:
  void noteReferenceDefinitions(size_t from);
  bool settleOpen();
  bool settleHeadings(std::string_view open);
  bool goOn(size_t end);
  bool listStaysTight(std::string_view upTo, size_t list);
  void forgetResumes();

  const Renderer* renderer_;
  std::unique_ptr<RenderBuffers> buffers_;
  int width_;
  std::string text_;
  size_t settledSource_ = 0, rendered_ = 0;
  WriterState state_;
  std::string settled_, open_;
  Resume resume_;
  ListResume listResume_;
  CodeResume codeResume_;
  TableResume tableResume_;
  // How far the open list (from `list` in the text) was looked at for what makes it loose: its
  // complete lines before `to`, whether a blank one came after the last that was not, and
  // whether one of them already came before a line that is not (or a carriage return came).
  struct ListScan {
    size_t list = static_cast<size_t>(-1), to = 0;
    bool blank = false, broken = false;
  } listScan_;
  std::string closing_;
  // A line rendered on its own, to be added to the open output.
  std::string line_;
  // Where the open paragraph or list ends its last line, when only blanks came after that line
  // (settleOpen, goOn).
  size_t lineEnd_ = static_cast<size_t>(-1);
  size_t kept_ = 0;
  std::string replaced_;
  // A link reference definition may be used by any block, also one already settled: once the
  // text may hold one, every Refresh renders the whole text.
  bool wholeText_ = false, lineHasBracket_ = false, sawClosingColon_ = false;
  // How far the starts of lines were read for a "[", and whether that point starts a line.
  size_t lineScan_ = 0;
  bool atLineStart_ = true;
};

}  // namespace norvak::askmate::markdown
