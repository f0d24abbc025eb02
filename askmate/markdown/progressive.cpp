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
    settledSource_ = 0;
    settled_.clear();
    state_ = {};
    rendered_ = 0;
  }
}

void Progressive::Refresh() {
  if (rendered_ == text_.size() && rendered_ != 0) return;
  rendered_ = text_.size();
  std::string_view open = std::string_view(text_).substr(settledSource_);
  if (wholeText_) {
    open_.clear();
    WriterState fresh;
    renderer_->RenderBlocks(open, width_, fresh, open_);
    return;
  }
  size_t settled = 0;
  renderer_->RenderBlocks(open, width_, state_, settled_, &settled, &open_);
  settledSource_ += settled;
}

void Progressive::SetWidth(int width) {
  width_ = width;
  settledSource_ = 0;
  rendered_ = 0;
  state_ = {};
  settled_.clear();
  open_.clear();
}

}  // namespace norvak::askmate::markdown
