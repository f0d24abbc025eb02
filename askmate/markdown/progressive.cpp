#include <algorithm>

#include "askmate/markdown/markdown.h"

namespace norvak::askmate::markdown {

Progressive::Progressive(const Renderer& renderer, int width) : renderer_(&renderer), width_(width) {}

void Progressive::Append(std::string_view text) {
  const size_t from = text_.size();
  text_.append(text);
  noteReferenceDefinitions(from);
}

// A definition is a line whose first mark after the indent and any quote or list markers is
// "[", with "]:" after the label. Both are looked for loosely (a false alarm costs only speed).
void Progressive::noteReferenceDefinitions(size_t from) {
  if (wholeText_) return;
  for (size_t i = from; i < text_.size(); ++i) {
    const char c = text_[i];
    if (lastWasBracket_ && c == ':') sawClosingColon_ = true;
    lastWasBracket_ = c == ']';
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
    wholeText_ = true;
    resume_ = {};
    listResume_ = {};
    codeResume_ = {};
    tableResume_ = {};
    settledSource_ = 0;
    settled_.clear();
    state_ = {};
    rendered_ = 0;
  }
}

namespace {

// Whether a line of nothing but blanks lies between two lines that are not: such a line may
// make a list loose, which changes how all its items render.
bool hasInnerBlankLine(std::string_view s) {
  const size_t end = s.find_last_not_of(" \t\n");
  if (end == std::string_view::npos) return false;
  s = s.substr(0, end + 1);
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) return false;
    if (s.substr(start, nl - start).find_first_not_of(" \t") == std::string_view::npos) return true;
    start = nl + 1;
  }
}

}  // namespace

// Text added to the last line of an open paragraph or heading renders from the last point of
// that line where nothing is left open (Resume), so a word streamed in costs its own words; text
// added to an open list that stays tight renders from the start of its last complete item on
// (ListResume).
bool Progressive::goOn() {
  if (wholeText_ || rendered_ == 0) return false;
  if (codeResume_.ok) {
    // The lines that were complete stay; the rest renders line by line while none closes the block.
    const std::string_view added = std::string_view(text_).substr(settledSource_ + codeResume_.source);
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
    if (!renderer_->RenderCodeLines(added.substr(complete), codeResume_, width_, open_)) {
      open_.resize(keep);
      open_.append(replaced_);
      return false;
    }
    open_.push_back('\n');
    codeResume_.source += complete;
    codeResume_.output = completeEnd;
    kept_ = keep;
    rendered_ = text_.size();
    return true;
  }
  if (tableResume_.ok) {
    // The rows that were complete stay; the rest renders beneath the table's head while every
    // line stays a row of it.
    const std::string_view added = std::string_view(text_).substr(settledSource_ + tableResume_.source);
    const size_t keep = tableResume_.output;
    replaced_.assign(open_, keep, std::string::npos);
    open_.resize(keep);
    size_t incomplete = 0, columns = 0;
    if (!renderer_->RenderTableRows(added, tableResume_, width_, open_, &incomplete, &columns)) {
      open_.append(replaced_);
      return false;
    }
    const size_t nl = added.rfind('\n');
    const size_t complete = nl == std::string_view::npos ? 0 : nl + 1;
    tableResume_.source += complete;
    tableResume_.output = incomplete;
    tableResume_.rows += static_cast<size_t>(std::count(added.begin(), added.begin() + static_cast<long>(complete), '\n'));
    kept_ = keep;
    rendered_ = text_.size();
    return true;
  }
  const bool newLine = text_.find_first_of("\r\n", rendered_) != std::string::npos;
  if (resume_.ok && !newLine) {
    const size_t keep = resume_.output;
    replaced_.assign(open_, keep, std::string::npos);
    open_.resize(keep);
    Resume next;
    const std::string_view tail = std::string_view(text_).substr(settledSource_ + resume_.source);
    if (renderer_->RenderTail(tail, resume_.heading, width_, resume_.column, open_, next)) {
      open_.append(closing_);
      kept_ = keep;
      if (next.ok) {
        resume_.source += next.source;
        resume_.output = next.output;
        resume_.column = next.column;
      }
      rendered_ = text_.size();
      return true;
    }
    open_.append(replaced_);
  }
  if (!listResume_.ok) return false;
  const std::string_view list = std::string_view(text_).substr(settledSource_ + listResume_.list);
  if (list.find('\r') != std::string_view::npos || hasInnerBlankLine(list)) return false;
  const size_t keep = listResume_.output;
  replaced_.assign(open_, keep, std::string::npos);
  open_.resize(keep);
  Resume next;
  ListResume nextList;
  if (!renderer_->RenderListTail(std::string_view(text_).substr(settledSource_ + listResume_.source), listResume_,
                                 width_, open_, next, nextList)) {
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
    nextList.list = listResume_.list;
    nextList.source += listResume_.source;
    listResume_ = nextList;
  }
  rendered_ = text_.size();
  return true;
}

void Progressive::Refresh() {
  if (rendered_ == text_.size() && rendered_ != 0) return;
  if (goOn()) return;
  kept_ = 0;
  rendered_ = text_.size();
  std::string_view open = std::string_view(text_).substr(settledSource_);
  if (wholeText_) {
    open_.clear();
    WriterState fresh;
    renderer_->RenderBlocks(open, width_, fresh, open_);
    return;
  }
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
  resume_ = {};
  listResume_ = {};
  codeResume_ = {};
  tableResume_ = {};
  kept_ = 0;
}

}  // namespace norvak::askmate::markdown
