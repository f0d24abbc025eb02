#include <algorithm>
#include <utility>

#include "askmate/markdown/buffers.h"
#include "askmate/markdown/markdown.h"
#include "askmate/markdown/sourcelines.h"

namespace norvak::askmate::markdown {

Progressive::Progressive(const Renderer& renderer, int width)
    : renderer_(&renderer), buffers_(std::make_unique<RenderBuffers>()), width_(width) {}
Progressive::~Progressive() = default;
Progressive::Progressive(Progressive&&) noexcept = default;
Progressive& Progressive::operator=(Progressive&&) noexcept = default;

void Progressive::Append(std::string_view text) {
  const size_t from = text_.size();
  text_.append(text);
  noteReferenceDefinitions(from);
}

// A definition is a line whose first mark after the indent and any quote or list markers is
// "[", with "]:" after the label. Both are looked for loosely (a false alarm costs only speed).
// Most answers hold no "]:": the starts of lines are read only once one came.
void Progressive::noteReferenceDefinitions(size_t from) {
  if (wholeText_) return;
  const std::string_view text = text_;
  constexpr size_t none = std::string_view::npos;
  // The parser drops a byte-order mark that starts what it reads, which the readers that need
  // no parser know nothing of; and where one starts a line, an open rest parsed on its own
  // from there would lose it. A text with one there is taken as one that may hold a definition,
  // and so is rendered whole, as the parser reads it.
  constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
  bool markAtLineStart = false;
  for (size_t at = text.find(kByteOrderMark[0], from < 2 ? 0 : from - 2); at != none && !markAtLineStart;
       at = text.find(kByteOrderMark[0], at + 1))
    markAtLineStart = text.substr(at, 3) == kByteOrderMark && (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r');
  if (markAtLineStart) lineHasBracket_ = sawClosingColon_ = true;
  // A "]" that ended the text before may meet its ":" now.
  for (size_t i = text.find(']', from == 0 ? 0 : from - 1); !sawClosingColon_ && i != none && i + 1 < text.size();
       i = text.find(']', i + 1))
    sawClosingColon_ = text[i + 1] == ':';
  if (!sawClosingColon_) return;
  for (; lineScan_ < text.size() && !lineHasBracket_; ++lineScan_) {
    const char c = text[lineScan_];
    if (c == '\n' || c == '\r') {
      atLineStart_ = true;
    } else if (atLineStart_) {
      if (c == '[') {
        lineHasBracket_ = true;
        atLineStart_ = false;
      } else if (!(c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' || c == '*' || c == '.' ||
                   c == ')' || (c >= '0' && c <= '9'))) {
        atLineStart_ = false;
      }
    }
  }
  if (lineHasBracket_ && sawClosingColon_) {
    // The output stays what the last Refresh made until the next one renders the whole text:
    // a reader of Settled and Open between the two must not see the one emptied and the other
    // still there.
    wholeText_ = true;
    forgetResumes();
    settledSource_ = 0;
    state_ = {};
    rendered_ = 0;
  }
}

namespace {

constexpr size_t kNone = std::string_view::npos;

bool blanksOnly(std::string_view line) { return line.find_first_not_of(" \t") == kNone; }

// The end of the line of nothing but blanks at `at`, when that line is complete.
size_t blankLineEnd(std::string_view s, size_t at) {
  const size_t end = s.find_first_not_of(" \t", at);
  return end != kNone && s[end] == '\n' ? end + 1 : kNone;
}

// Whether a line closes a fenced code block opened with length fence characters: at most three
// blanks, at least as many of the fence character, then only blanks.
bool closesFence(std::string_view line, char fence, size_t length) {
  size_t at = 0;
  while (at < 3 && at < line.size() && line[at] == ' ') ++at;
  const size_t run = std::min(line.find_first_not_of(fence, at), line.size()) - at;
  return run >= length && line.find_first_not_of(" \t", at + run) == kNone;
}

// Whether a line that starts with c after a blank line lies outside a list before it: no item
// goes on without an indent, and c cannot begin a list marker.
bool endsList(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) return false;
  return !(c == ' ' || c == '-' || c == '+' || c == '*' || (c >= '0' && c <= '9'));
}

}  // namespace

// Text added to the last line of an open paragraph or heading renders from the last point of
// that line where nothing is left open (Resume), so a word streamed in costs its own words; text
// added to an open list that stays tight renders from the start of its last complete item on
// (ListResume).
bool Progressive::goOn(size_t end) {
  lineEnd_ = kNone;
  if (wholeText_ || rendered_ == 0) return false;
  const std::string_view upTo = std::string_view(text_).substr(0, end);
  if (codeResume_.ok) {
    // The lines that were complete stay; the rest renders line by line while none closes the block.
    const std::string_view added = upTo.substr(settledSource_ + codeResume_.source);
    const size_t nl = added.rfind('\n');
    const size_t complete = nl == std::string_view::npos ? 0 : nl + 1;
    const size_t keep = codeResume_.output;
    replaced_.assign(open_, keep, std::string::npos);
    open_.resize(keep);
    if (!renderer_->RenderCodeLines(added.substr(0, complete), codeResume_, width_, open_)) {
      open_.append(replaced_);
      return false;
    }
    const size_t completeEnd = open_.size();
    // A last line that closes the block ends it there and shows nothing, until more text on it
    // may make it one of the block's lines again.
    const std::string_view last = added.substr(complete);
    if (!closesFence(last, codeResume_.fence, codeResume_.fenceLength) &&
        !renderer_->RenderCodeLines(last, codeResume_, width_, open_)) {
      open_.resize(keep);
      open_.append(replaced_);
      return false;
    }
    open_.push_back('\n');
    codeResume_.source += complete;
    codeResume_.output = completeEnd;
    kept_ = keep;
    rendered_ = end;
    return true;
  }
  if (tableResume_.ok) {
    // The rows that were complete stay; the rest renders beneath the table's head while every
    // line stays a row of it.
    const std::string_view added = upTo.substr(settledSource_ + tableResume_.source);
    const size_t keep = tableResume_.output;
    replaced_.assign(open_, keep, std::string::npos);
    open_.resize(keep);
    const size_t nl = added.rfind('\n');
    const size_t complete = nl == std::string_view::npos ? 0 : nl + 1;
    // A last line of a bar and blanks holds no cell: the table ends before it and the bar is a
    // paragraph of its own, until more text on the line makes it a row.
    const std::string_view last = added.substr(complete);
    const bool bar = !last.empty() && last[0] == '|' && last.find_first_not_of(' ', 1) == kNone;
    size_t incomplete = 0, columns = 0;
    Resume resume;
    ListResume list;
    if (!renderer_->RenderTableRows(bar ? added.substr(0, complete) : added, tableResume_, width_, open_, &incomplete,
                                    &columns, *buffers_) ||
        (bar && !renderer_->RenderFirstLine("|", width_, {}, line_, resume, list, *buffers_))) {
      open_.resize(keep);
      open_.append(replaced_);
      return false;
    }
    if (bar) open_.append(line_);
    tableResume_.source += complete;
    tableResume_.output = incomplete;
    tableResume_.rows += static_cast<size_t>(std::count(added.begin(), added.begin() + static_cast<long>(complete), '\n'));
    kept_ = keep;
    rendered_ = end;
    return true;
  }
  const bool newLine = upTo.find('\n', rendered_) != std::string_view::npos || upTo.find('\r', rendered_) != std::string_view::npos;
  if (resume_.ok && !newLine) {
    const size_t keep = resume_.output;
    replaced_.assign(open_, keep, std::string::npos);
    open_.resize(keep);
    Resume next;
    const std::string_view tail = upTo.substr(settledSource_ + resume_.source);
    if (renderer_->RenderTail(tail, resume_.heading, width_, resume_.column, open_, next, *buffers_)) {
      open_.append(closing_);
      kept_ = keep;
      if (next.ok) {
        resume_.source += next.source;
        resume_.output = next.output;
        resume_.column = next.column;
      }
      rendered_ = end;
      return true;
    }
    open_.append(replaced_);
  }
  if (!listResume_.ok || !listStaysTight(upTo, settledSource_ + listResume_.list)) return false;
  const size_t keep = listResume_.output;
  replaced_.assign(open_, keep, std::string::npos);
  open_.resize(keep);
  Resume next;
  ListResume nextList;
  if (!renderer_->RenderListTail(upTo.substr(settledSource_ + listResume_.source), listResume_,
                                 width_, open_, next, nextList, *buffers_)) {
    open_.append(replaced_);
    return false;
  }
  kept_ = keep;
  resume_ = next;
  if (resume_.ok) {
    resume_.source += listResume_.source;
    closing_.assign(open_, resume_.closing, std::string::npos);
  }
  if (nextList.ok) {
    if (nextList.lineEnd != kNone) lineEnd_ = settledSource_ + listResume_.source + nextList.lineEnd;
    nextList.list = listResume_.list;
    nextList.source += listResume_.source;
    listResume_ = nextList;
  }
  rendered_ = end;
  return true;
}

// Whether the list from `list` on in upTo holds no carriage return and no line of nothing but
// blanks between two lines that are not (such a line may make it loose, which changes how all
// its items render). The text only grows, so each complete line is looked at once.
bool Progressive::listStaysTight(std::string_view upTo, size_t list) {
  if (listScan_.list != list || listScan_.to > upTo.size()) listScan_ = {list, list, false, false};
  if (listScan_.broken) return false;
  const size_t nl = upTo.rfind('\n');
  const size_t complete = nl == kNone || nl < listScan_.to ? listScan_.to : nl + 1;
  const std::string_view lines = upTo.substr(listScan_.to, complete - listScan_.to);
  const std::string_view open = upTo.substr(complete);
  listScan_.broken = lines.find('\r') != kNone;
  forEachLine(lines, [&](std::string_view line) {
    if (blanksOnly(line)) {
      listScan_.blank = true;
    } else if (listScan_.blank) {
      listScan_.broken = true;
    }
  });
  listScan_.to = complete;
  return !listScan_.broken && open.find('\r') == kNone && !(listScan_.blank && !blanksOnly(open));
}

// When the added text ends the open block (a line end after a heading, a blank line after a
// paragraph, list or table, the closing fence of a code block), the block is rendered on to its
// end from where it stood and kept, so what follows renders on its own instead of with the whole
// block. A list is kept only when its last block is a paragraph, which no blank line can go on,
// and the line after the blank is one no item takes.
bool Progressive::settleOpen() {
  if (wholeText_ || rendered_ == 0) return false;
  const std::string_view text = text_;
  // A block whose last line ended before blank lines alone is looked at again from its line end.
  const bool atLineEnd = lineEnd_ != kNone;
  if (atLineEnd) rendered_ = std::exchange(lineEnd_, kNone);
  const size_t nl = text.find('\n', rendered_);
  if (nl == kNone || text.find('\r', rendered_) != kNone) return false;
  size_t end = nl, next = kNone;
  int separators = 1;
  bool list = false, waiting = false;
  if (codeResume_.ok) {
    // The first complete line that closes the block; RenderCodeLines refuses any line before it
    // that might.
    for (size_t line = settledSource_ + codeResume_.source; line < text.size();) {
      const size_t lineEnd = text.find('\n', line);
      if (lineEnd == kNone) break;
      if (closesFence(text.substr(line, lineEnd - line), codeResume_.fence, codeResume_.fenceLength)) {
        end = line;
        next = lineEnd + 1;
        break;
      }
      line = lineEnd + 1;
    }
  } else if (tableResume_.ok) {
    end = nl + 1;
    next = blankLineEnd(text, nl + 1);
    separators = 0;
  } else if (resume_.ok && resume_.alone) {
    next = resume_.heading ? nl + 1 : blankLineEnd(text, nl + 1);
    // Only blanks after the line end so far: whether the paragraph ends there shows once a
    // blank line or a line with more comes.
    waiting = next == kNone && text.find_first_not_of(" \t\n", nl + 1) == kNone;
  } else if (listResume_.ok) {
    list = true;
    // The list's last line is the one before the first blank line: the lines up to it render as
    // the list's (or the list goes to the parser).
    while (blankLineEnd(text, end + 1) == kNone) {
      end = text.find('\n', end + 1);
      if (end == kNone) return false;
    }
    for (size_t blank = blankLineEnd(text, end + 1); blank != kNone; blank = blankLineEnd(text, blank)) next = blank;
    if (next == kNone || next >= text.size() || !endsList(text[next])) return false;
  }
  if (next == kNone && !waiting) return false;
  // Looked at before goOn, which moves rendered_ to the end it renders to.
  const bool renderedToEnd = rendered_ == end;
  // A code block's rendering drops the part of the closing line it showed as code.
  if ((rendered_ < end || codeResume_.ok) && !goOn(end)) return false;
  if (waiting) {
    // Blank lines at the end add nothing to the rendering: the paragraph's rendering up to its
    // line end stands for the whole text until more comes. Where goOn rendered the line's end,
    // what it kept and replaced stands.
    if (renderedToEnd) {
      kept_ = open_.size();
      replaced_.clear();
    }
    lineEnd_ = end;
    rendered_ = text.size();
    return true;
  }
  // The list's last block must be a paragraph: the one whose line goOn just ended, or the one
  // RenderListTail saw end before blank lines alone (when that line is still the list's last).
  if (list && !resume_.ok && !(atLineEnd && end == nl)) return false;
  // A code block with no line writes no word, which leaves the separator count as it was.
  if (codeResume_.ok) separators = open_ == "\n" ? state_.separators : 0;
  settled_.append(open_);
  open_.clear();
  state_ = {separators};
  settledSource_ = next;
  rendered_ = next;
  forgetResumes();
  kept_ = 0;
  return true;
}

// A heading ends with its line, whatever comes after it: each complete heading line at the start
// of the open rest renders as its line alone and is kept, so the text after it renders on its
// own instead of with the heading through the parser.
bool Progressive::settleHeadings(std::string_view open) {
  bool settled = false;
  while (true) {
    const size_t start = open.find_first_not_of('\n');
    const size_t nl = start == kNone ? kNone : open.find('\n', start);
    if (nl == kNone || lineStart(open.substr(start, nl - start)).kind != LineStart::Heading) return settled;
    Resume resume;
    ListResume list;
    if (!renderer_->RenderFirstLine(open.substr(0, nl), width_, state_, open_, resume, list, *buffers_)) return settled;
    settled_.append(open_);
    open_.clear();
    state_ = {1};
    settledSource_ += nl + 1;
    open.remove_prefix(nl + 1);
    settled = true;
  }
}

// Where a text rendered whole, or a block's end, leaves nothing for a later piece to go on from.
void Progressive::forgetResumes() {
  lineEnd_ = kNone;
  resume_ = {};
  listResume_ = {};
  codeResume_ = {};
  tableResume_ = {};
}

void Progressive::Refresh() {
  if (rendered_ == text_.size() && rendered_ != 0) return;
  if (settleOpen()) {
    if (rendered_ == text_.size()) return;
  } else if (goOn(text_.size())) {
    return;
  }
  kept_ = 0;
  rendered_ = text_.size();
  std::string_view open = std::string_view(text_).substr(settledSource_);
  if (wholeText_) {
    settled_.clear();
    open_.clear();
    WriterState fresh;
    renderer_->RenderBlocks(open, width_, fresh, open_);
    return;
  }
  // A new block's first line is read without the parser where that is certain.
  listResume_ = {};
  codeResume_ = {};
  tableResume_ = {};
  if (settleHeadings(open)) open = std::string_view(text_).substr(settledSource_);
  // Empty lines alone are no block yet.
  if (open.find_first_not_of('\n') == kNone) {
    open_.clear();
    resume_ = {};
    return;
  }
  if (renderer_->RenderFirstLine(open, width_, state_, open_, resume_, listResume_, *buffers_)) {
    if (resume_.ok) closing_.assign(open_, resume_.closing, std::string::npos);
    return;
  }
  if (renderer_->RenderTableStart(open, width_, state_, open_, tableResume_, *buffers_) ||
      renderer_->RenderCodeStart(open, width_, open_, codeResume_))
    return;
  size_t settled = 0;
  renderer_->RenderBlocks(open, width_, state_, settled_, &settled, &open_, &resume_, &listResume_, &codeResume_,
                          &tableResume_);
  // The points are in the source and output of the open rest, which starts after what settled.
  if (resume_.ok) {
    resume_.source -= settled;
    closing_.assign(open_, resume_.closing, std::string::npos);
  }
  if (listResume_.ok) {
    listResume_.list -= settled;
    listResume_.source -= settled;
  }
  if (codeResume_.ok) codeResume_.source -= settled;
  if (tableResume_.ok) tableResume_.source -= settled;
  settledSource_ += settled;
}

void Progressive::SetWidth(int width) {
  width_ = width;
  settledSource_ = 0;
  rendered_ = 0;
  state_ = {};
  settled_.clear();
  open_.clear();
  forgetResumes();
  kept_ = 0;
}

}  // namespace norvak::askmate::markdown
