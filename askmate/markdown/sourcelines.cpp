#include "askmate/markdown/sourcelines.h"

#include <algorithm>

#include "base/strings.h"

namespace norvak::askmate::markdown {

Lines lines(std::string_view source) {
  Lines l;
  l.starts.push_back(0);
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n' || source[i] == '\r') {
      if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') ++i;
      ++l.complete;
      if (i + 1 < source.size()) l.starts.push_back(i + 1);
    }
  }
  return l;
}

bool blankLine(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool endsLine(std::string_view s) { return !s.empty() && (s.back() == '\n' || s.back() == '\r'); }

bool mayCloseFence(std::string_view line, char fence, size_t length) {
  const size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return false;
  line.remove_prefix(at);
  const size_t run = std::min(line.find_first_not_of(fence), line.size());
  return run >= length && line.find_first_not_of(" \t", run) == std::string_view::npos;
}

bool plainTail(std::string_view tail, bool heading) {
  for (char ch : tail) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case '\\': case '`': case '*': case '_': case '~': case '[': case ']': case '<': case '&':
        return false;
      case '#':
        if (heading) return false;
        break;
      default:
        break;
    }
  }
  return base::ValidUTF8(tail);
}

LineStart lineStart(std::string_view line) {
  auto textStarts = [&](size_t at) {
    if (at >= line.size()) return false;
    const unsigned char c = static_cast<unsigned char>(line[at]);
    // Fewer than three backticks open a code span, not a fence.
    if (c == '`') return line.find_first_not_of('`', at) - at < 3;
    return c >= 0x80 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  };
  LineStart start;
  if (line.empty()) return start;
  // A bar starts no other block: the line is a paragraph until the line after it makes it a
  // table's header.
  if (textStarts(0) || (line[0] == '~' && line.find_first_not_of('~') < 3) || line[0] == '|') {
    start.kind = LineStart::Paragraph;
    return start;
  }
  const size_t hashes = std::min(line.find_first_not_of('#'), line.size());
  if (hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') {
    const size_t text = std::min(line.find_first_not_of(' ', hashes), line.size());
    if (textStarts(text) && line.find('#', text) == std::string_view::npos)
      start = {LineStart::Heading, text, static_cast<int>(hashes), 0};
    return start;
  }
  // A bullet or a number of at most nine digits and its delimiter, then one blank: more blanks
  // would change where the item's later lines must start, five an indented code block.
  size_t marker = 0;
  if (line[0] == '-' || line[0] == '+' || line[0] == '*') {
    marker = 0;
  } else {
    marker = std::min(line.find_first_not_of("0123456789"), line.size());
    if (marker == 0 || marker > 9 || marker >= line.size() || (line[marker] != '.' && line[marker] != ')'))
      return start;
  }
  if (marker + 1 < line.size() && line[marker + 1] == ' ' && textStarts(marker + 2))
    start = {LineStart::Item, marker + 2, 0, line[marker]};
  return start;
}

namespace {

constexpr size_t kNoMarker = std::string_view::npos;

// Where the marker's last character stands when line is a list marker and nothing but blanks:
// a bullet, or a number of at most nine digits and its delimiter.
size_t emptyItemMarker(std::string_view line) {
  if (line.empty()) return kNoMarker;
  size_t marker = 0;
  if (line[0] != '-' && line[0] != '+' && line[0] != '*') {
    marker = std::min(line.find_first_not_of("0123456789"), line.size());
    if (marker == 0 || marker > 9 || marker >= line.size() || (line[marker] != '.' && line[marker] != ')'))
      return kNoMarker;
  }
  return line.find_first_not_of(' ', marker + 1) == std::string_view::npos ? marker : kNoMarker;
}

}  // namespace

bool itemLines(std::string_view source, std::vector<ItemLine>& items, char top) {
  items.clear();
  if (holdsReturnOrNul(source) || !base::ValidUTF8(source))
    return false;
  // Going on inside a nested list, whose first line here is an item known to be one of it.
  const bool inside = top != 0;
  size_t indent = 0;
  char inner = 0;
  for (size_t at = 0; at < source.size();) {
    const size_t nl = source.find('\n', at);
    const std::string_view line = source.substr(at, nl == std::string_view::npos ? nl : nl - at);
    const size_t lead = line.find_first_not_of(' ');
    if (inside && items.empty()) {
      if (lead == 0 || lead == std::string_view::npos) return false;
      indent = lead;
    }
    const bool nested = (inside || !items.empty()) && lead == indent;
    const std::string_view item = nested ? line.substr(indent) : line;
    LineStart start = lineStart(item);
    if (start.kind != LineStart::Item) {
      // A marker alone on the last line, still open, at no indent: the list's next item, empty
      // so far (the item above ends there, so it interrupts no paragraph).
      const size_t marker = emptyItemMarker(line);
      if (nl != std::string_view::npos || items.empty() || marker == kNoMarker) return false;
      start = {LineStart::Item, line.size(), 0, line[marker]};
    }
    const bool ordered = start.marker == '.' || start.marker == ')';
    if (!nested) {
      if (!items.empty() && start.marker != top) return false;
      top = start.marker;
      inner = 0;
      indent = start.text;
    } else if (inner == 0) {
      if (!(inside && items.empty()) && ordered && !(item[0] == '1' && start.text == 3)) return false;
      inner = start.marker;
    } else if (start.marker != inner) {
      return false;
    }
    items.push_back({at, at + (nested ? indent : 0) + start.text, nested ? 1 : 0, start.marker});
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return !items.empty();
}

bool rowCells(std::string_view line, std::vector<std::string>& cells) {
  // The strings of an earlier row are written over, keeping their room.
  size_t count = 0;
  if (line.empty() || line[0] != '|') {
    cells.clear();
    return false;
  }
  auto barEnd = [&](size_t at) -> size_t {
    if (at >= line.size() || line[at] != '|') return 0;
    size_t end = at + 1;
    while (end < line.size() && line[end] == ' ') ++end;
    return end - at;
  };
  auto cellEnd = [&](size_t at) -> size_t {
    size_t end = at;
    while (end < line.size() && line[end] != '|') end += line[end] == '\\' && end + 1 < line.size() && line[end + 1] == '|' ? 2 : 1;
    return end - at;
  };
  size_t offset = barEnd(0);
  bool more = true;
  while (offset < line.size() && more) {
    const size_t cell = cellEnd(offset), bar = barEnd(offset + cell);
    if (cell != 0 || bar != 0) {
      if (count == cells.size()) cells.emplace_back();
      std::string& text = cells[count++];
      text.clear();
      // Unescaping a bar neither adds nor removes a blank, so the blanks around are cut first.
      std::string_view raw = line.substr(offset, cell);
      const size_t first = raw.find_first_not_of(' ');
      raw = first == std::string_view::npos ? std::string_view() : raw.substr(first, raw.find_last_not_of(' ') + 1 - first);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '|') ++i;
        text.push_back(raw[i]);
      }
    }
    offset += cell + bar;
    more = bar != 0;
  }
  cells.resize(count);
  return count != 0;
}

}  // namespace norvak::askmate::markdown
