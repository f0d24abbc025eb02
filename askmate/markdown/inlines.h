// The inline text of one line read without cmark-gfm, for the constructs whose reading is plain to
// be sure of: text with escapes and character references, code spans, emphasis, strong and
// strikethrough around text and code, links with an inline destination and URI autolinks. A
// piece of an answer streamed into the last line of a paragraph mostly holds only these, and
// reading it this way costs a fraction of a parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvak::askmate::markdown {

struct Inline {
  // Emph, Strong, Strike and Link open an element that the next End closes; they do not nest.
  enum Kind : unsigned char { Text, Code, Emph, Strong, Strike, Link, End };
  Kind kind = Text;
  // A text's characters (adjacent texts joined, as the parser joins them), a code span's, or a
  // link's destination.
  std::string literal;
  // Where the parser says a text comes from in the line, [start, end): its first piece's start and
  // its last piece's end, which for a few pieces is not where they stand (an unmatched backtick run
  // is placed after itself, a tilde run gets the end 0). The text maps onto the line when the
  // line's characters from start, up to end or the line's end, are its own.
  size_t start = 0, end = 0;
};

// Reads line, a paragraph's or heading's last line with no trailing blank, into out as cmark-gfm
// (with the strikethrough extension) reads it there: after a blank that follows words of the
// same line (goesOn), or as the paragraph's only line. False, with out
// in any state, when the line holds anything else: a delimiter that does not plainly open or
// close, nesting, a bracket that is not a plain inline link, raw HTML, a named character
// reference other than the few known here, a control character or invalid UTF-8.
bool ParseInlines(std::string_view line, std::vector<Inline>& out, bool goesOn = true);

}  // namespace norvak::askmate::markdown
