// The source of an answer line by line, as the block parser sees its lines, and the lines whose
// reading the renderer knows without parsing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvak::askmate::markdown {

// Byte offsets of the start of every line of source ("\n", "\r\n" and "\r" end a line, as the
// parser counts them), and whether each line is complete (its ending is in the source).
struct Lines {
  std::vector<size_t> starts;
  size_t complete = 0;
};
Lines lines(std::string_view source);

// Whether s holds a carriage return or a NUL, which the parser does not pass on as they stand.
// Two scans for one byte each: a search for either byte at once tests them byte by byte.
inline bool holdsReturnOrNul(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Whether s is nothing but blanks and line ends.
bool blankLine(std::string_view s);
// Whether s ends with a line end.
bool endsLine(std::string_view s);

// Whether a line may be the closing fence of a block opened with length fence characters. Looser
// than the rule (any indent): a false alarm costs only a rendering of the whole block.
bool mayCloseFence(std::string_view line, char fence, size_t length);

// Calls f with each line of lines, without its "\n".
template <typename F>
void forEachLine(std::string_view lines, F&& f) {
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    f(lines.substr(0, nl));
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
  }
}

// Whether the end of a paragraph's or heading's last line is text the parser passes on as it
// stands: valid UTF-8 with no character that starts inline markup ("!" does only before "["), no
// control character, and in a heading no "#" that could close it.
bool plainTail(std::string_view tail, bool heading);

// How the first line of a block, with no indent, plainly starts a paragraph, an ATX heading
// (`level` its "#"s) or a list's first item whose text is a paragraph (`marker` "-", "+", "*",
// "." or ")"): its text, from `text` on, begins with a letter, a character outside ASCII or
// fewer than three backticks (or, in a paragraph, fewer than three tildes, which open a fence, or
// a bar). A heading's text holds no "#", which could close it. None for every other line.
struct LineStart {
  enum Kind { None, Paragraph, Heading, Item };
  Kind kind = None;
  size_t text = 0;
  int level = 0;
  char marker = 0;
};
LineStart lineStart(std::string_view line);

// A line of a list that is nothing but an item and its paragraph's one line: where it starts,
// where its text starts, whether it lies in a list nested in the item above (depth 1) and its
// marker (lineStart's).
struct ItemLine {
  size_t start = 0, text = 0;
  int depth = 0;
  char marker = 0;
};
// The lines of source, when every one is such an item (at most the last not complete): of one
// list at no indent, or of one list nested in an item of it, at that item's text, whose first
// number, when ordered, is 1 (any other would go on the item's paragraph). The last line, when
// not complete, may also be a marker of the list with nothing after it (an empty item, its text
// at the line's end). False for every other source, also one holding a carriage return, NUL or
// invalid UTF-8. With top (the outer list's marker), source goes on inside a nested list: its
// first line is an item of that list, which later lines at its indent go on.
bool itemLines(std::string_view source, std::vector<ItemLine>& items, char top = 0);

// The cells of a table row that starts with a bar, as the table extension splits them: at every
// bar not escaped, each cell without its blanks and with "\|" read as "|"; false when it would
// not take the line as a row (no cell).
bool rowCells(std::string_view line, std::vector<std::string>& cells);

}  // namespace norvak::askmate::markdown
