// The word-wrapping writer of the renderer: it walks the parser's tree (or what the readers
// that need no parser made of a line) and writes styled terminal text, noting where a rendering
// can go on.
#pragma once

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "askmate/markdown/inlines.h"
#include "askmate/markdown/markdown.h"
#include "askmate/markdown/sourcelines.h"
#include "askmate/markdown/textcuts.h"
#include "base/strings.h"

namespace norvak::askmate::markdown {

enum class Kind { Other, Table, TableRow, TableCell, Strikethrough };

inline Kind extensionKind(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  if (std::strcmp(name, "table") == 0) return Kind::Table;
  if (std::strcmp(name, "table_row") == 0 || std::strcmp(name, "table_header") == 0) return Kind::TableRow;
  if (std::strcmp(name, "table_cell") == 0) return Kind::TableCell;
  if (std::strcmp(name, "strikethrough") == 0) return Kind::Strikethrough;
  return Kind::Other;
}

// What travels down the tree, by value from parent to child; the list counters are shared
// among siblings, so the stack lives in the writer and a depth is passed down.
struct PrintState {
  std::string_view link;
  char marker = 0;
  bool heading = false, bold = false, codeBlock = false, codeSpan = false, italic = false,
       strikethrough = false, glow = false;
};

// A text holding one of these may still pair with later text: an emphasis or strikethrough
// delimiter, a bracket, a backtick run or an angle bracket the parser left as it was.
inline bool mayPair(std::string_view text) {
  for (const char c : text) {
    if (c == '*' || c == '_' || c == '~' || c == '[' || c == '`' || c == '<') return true;
  }
  return false;
}

inline bool isWordByte(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

constexpr size_t kNone = static_cast<size_t>(-1);

class NiceWriter {
 public:
  NiceWriter(std::string& out, int width, const std::array<std::string, 256>& prefixes, bool hyperlinks,
             WriterState state, long column = 0)
      : out_(out),
        width_(width),
        prefixes_(prefixes),
        hyperlinks_(hyperlinks),
        column_(column),
        separators_(state.separators) {}

  WriterState state() const { return {separators_}; }

  // Looks, while printing, for the last point of leaf's last line (lineStarts and source give
  // the lines) where its rendering can go on (Resume).
  void track(cmark_node* leaf, const std::vector<size_t>& lineStarts, std::string_view source) {
    leaf_ = leaf;
    lineStarts_ = &lineStarts;
    source_ = source;
    // The parser counts columns in the text it made valid: past a NUL or a byte of invalid UTF-8
    // (each replaced by U+FFFD) they no longer point into the source.
    const std::string_view last = source.substr(std::min(lineStarts.back(), source.size()));
    columnsHold_ = last.find('\0') == std::string_view::npos && base::ValidUTF8(last);
    // It counts the columns of a leaf's later lines as if each started its text where the leaf's
    // first line does: a line that does not (a lazy line, another indent or quote prefix) is
    // left alone, as a repeating text there would seem to match at the wrong place.
    const int firstLine = cmark_node_get_start_line(leaf), column = cmark_node_get_start_column(leaf);
    if (columnsHold_ && firstLine >= 1 && static_cast<size_t>(firstLine) != lineStarts.size()) {
      const size_t at = lineStarts.back() + static_cast<size_t>(std::max(column - 1, 0));
      const std::string_view prefix = last.substr(0, std::min(at - lineStarts.back(), last.size()));
      columnsHold_ = column >= 1 && at < source.size() && source[at] != ' ' && source[at] != '\t' &&
                     source[at] != '>' && prefix.find_first_not_of(" >") == std::string_view::npos;
    }
  }
  void enterLeaf() {
    inLeaf_ = true;
    leafOutput_ = out_.size();
    leafColumn_ = column_;
  }
  // Where the text of the leaf entered last starts in the output, and its column there.
  size_t leafOutput() const { return leafOutput_; }
  long leafColumn() const { return leafColumn_; }
  // What print writes before a heading's text, and before the text of a list's first item
  // (marker: the list's bullet or delimiter).
  void beginHeading(int level) {
    PrintState st;
    st.heading = true;
    append(std::string(static_cast<size_t>(level), '#') + " ", st);
  }
  void beginItem(char marker) { append(marker == '.' ? "  1. " : "  • ", {}); }
  // The end of a paragraph or heading written by printInlines, as print ends the tracked one; a
  // list's only item in place of the paragraph: its text runs on to the item's end.
  void endParagraph() {
    bodyEnd_ = out_.size();
    inLeaf_ = false;
    endBlock();
  }
  void endItem() {
    bodyEnd_ = out_.size();
    inLeaf_ = false;
    if (column_ != 0) newline();
    endBlock();
  }
  // Text of the tracked leaf that the parser passes on as it stands, from offset 0 of the source.
  void printPlain(std::string_view text, const PrintState& st) { appendTracked(text, st, 0); }
  // Notes the last item of list whose first line is complete (of complete lines), where the
  // rendering of a list that stays tight can go on (ListResume).
  void trackList(cmark_node* list, size_t complete) {
    list_ = list;
    complete_ = complete;
  }
  // The first list printed is numbered on from base.
  void numberFrom(int base) { listBase_ = base; }
  // printItems goes on inside a list nested in an item numbered outer, numbered on from inner.
  void nestedFrom(int outer, int inner) {
    nested_ = true;
    outerBase_ = outer;
    listBase_ = inner;
  }
  // The depth of the item lastItem notes, and for one nested the number of the item it is in.
  int lastItemDepth() const { return itemDepth_; }
  int lastItemOuter() const { return itemOuter_; }
  bool lastItem(int& line, size_t& output, int& counter, WriterState& state) const {
    if (itemLine_ == 0) return false;
    line = itemLine_;
    output = itemOutput_;
    counter = itemCounter_;
    state = itemState_;
    return true;
  }
  bool candidate(size_t& source, size_t& output, long& column) const {
    if (candSource_ == kNone) return false;
    source = candSource_;
    output = candOutput_;
    column = candColumn_;
    return true;
  }
  size_t bodyEnd() const { return bodyEnd_; }
  // Where the last table row printed starts in the output.
  size_t lastRow() const { return lastRow_; }

  // A table row of columns cells, cells holding the ParseInlines of each cell the row has (fewer
  // are filled with empty ones), as print writes a row the parser makes.
  void printRow(const std::vector<std::vector<Inline>>& cells, size_t columns) {
    const PrintState st;
    lastRow_ = out_.size();
    for (size_t i = 0; i < columns; ++i) {
      append("| ", st);
      if (i < cells.size()) printInlines(cells[i], {}, st);
      append(" ", st);
    }
    append("|", st);
    newline();
  }

  // A tight list of items and of lists nested in them (itemLines of source, texts the ParseInlines
  // of each item's text), as print writes the parser's list, numbered on from numberFrom; the last
  // item's text is tracked when its line is open, and the last item of the outer list noted
  // (lastItem) whose line is complete or has text: its marker can no longer change.
  void printItems(const std::vector<ItemLine>& items, const std::vector<std::vector<Inline>>& texts,
                  std::string_view source, bool openLast) {
    PrintState st;
    auto enterList = [&] {
      counters_.push_back(counters_.empty() ? listBase_ : 0);
      listBase_ = 0;
    };
    if (nested_) {
      counters_.push_back(outerBase_);
      counters_.push_back(listBase_);
      listBase_ = 0;
    } else {
      enterList();
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const ItemLine& item = items[i];
      if (i > 0 && item.depth == 1 && items[i - 1].depth == 0) enterList();
      st.marker = item.marker == '.' || item.marker == ')' ? item.marker : '-';
      if (column_ != 0) newline();
      if (i + 1 < items.size() || !openLast || item.text < source.size()) {
        itemLine_ = static_cast<int>(i) + 1;
        itemOutput_ = out_.size();
        itemCounter_ = counters_.back();
        itemDepth_ = item.depth;
        itemOuter_ = counters_.front();
        itemState_ = {separators_};
      }
      const std::string indent = "  " + std::string(4 * (counters_.size() - 1), ' ');
      const std::string number = std::to_string(++counters_.back());
      append(st.marker == '.' ? indent + number + ". " : indent + "• ", st);
      const size_t end = i + 1 < items.size() ? items[i + 1].start - 1 : source.size();
      const bool tracked = openLast && i + 1 == items.size();
      if (tracked) enterLeaf();
      printInlines(texts[i], source.substr(item.text, end - item.text), st);
      if (tracked) {
        bodyEnd_ = out_.size();
        inLeaf_ = false;
      }
      // The item ends unless a list nested in it starts; the nested list ends with its last item.
      const int next = i + 1 < items.size() ? items[i + 1].depth : -1;
      if (next == 1 && item.depth == 0) continue;
      if (column_ != 0) newline();
      if (item.depth == 1 && next != 1) {
        endBlock();
        counters_.pop_back();
        if (column_ != 0) newline();
      }
    }
    endBlock();
    counters_.pop_back();
  }

  // A text node's body; the first skip bytes of its literal are left out.
  void printText(cmark_node* node, const PrintState& st, size_t skip = 0) {
    const char* lit = cmark_node_get_literal(node);
    std::string_view text = lit ? lit : "";
    size_t base = kNone;
    if (inLeaf_ && cmark_node_parent(node) == leaf_) base = sourceOf(node, text);
    text.remove_prefix(std::min(skip, text.size()));
    if (base != kNone) base += skip;
    if (!text.empty()) {
      printLiteral(text, st, base);
    } else if (skip == 0 && column_ != 0) {
      newline();
    }
  }

  // The inline elements of the tracked leaf's last line (ParseInlines of line, which is source
  // without its trailing blanks), as print writes the nodes the parser makes of them.
  void printInlines(const std::vector<Inline>& inlines, std::string_view source, PrintState st) {
    std::vector<std::pair<Inline::Kind, PrintState>> outer;
    for (const Inline& e : inlines) {
      switch (e.kind) {
        case Inline::Text: {
          // Only a text of the leaf itself whose characters are the line's as they stand maps
          // onto the source.
          const bool mapped = outer.empty() && e.end > e.start && e.start <= source.size() &&
                              source.substr(e.start, e.end - e.start) == e.literal;
          if (!e.literal.empty()) printLiteral(e.literal, st, mapped ? e.start : kNone);
          break;
        }
        case Inline::Code: {
          PrintState code = st;
          code.codeSpan = true;
          if (!e.literal.empty()) append(clean(e.literal) ? e.literal : keepOnlySgr(e.literal), code);
          break;
        }
        case Inline::Emph: case Inline::Strong: case Inline::Strike: case Inline::Link:
          outer.emplace_back(e.kind, st);
          if (e.kind == Inline::Emph) st.italic = true;
          if (e.kind == Inline::Strong) st.bold = true;
          if (e.kind == Inline::Strike) st.strikethrough = true;
          if (e.kind == Inline::Link) {
            links_.push_front(safeDestination(e.literal));
            st.link = links_.front();
          }
          break;
        case Inline::End:
          if (outer.empty()) return;
          if (outer.back().first == Inline::Link && !hyperlinks_) append(" (" + std::string(st.link) + ")", st);
          st = outer.back().second;
          outer.pop_back();
          break;
      }
    }
  }

  void printLiteral(std::string_view text, const PrintState& st, size_t base) {
    if (clean(text)) {
      appendTracked(text, st, base);
    } else {
      append(keepOnlySgr(text), st);
      if (inLeaf_) live_ = live_ || mayPair(text);
    }
  }

  void print(cmark_node* node, PrintState st) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (node == leaf_) inLeaf_ = true;
    const Kind kind = cmark_node_get_syntax_extension(node) ? extensionKind(node) : Kind::Other;
    // Entry step.
    switch (type) {
      case CMARK_NODE_EMPH: st.italic = true; break;
      case CMARK_NODE_STRONG: st.bold = true; break;
      case CMARK_NODE_LINK:
        links_.push_front(safeDestination(url(node)));
        st.link = links_.front();
        break;
      case CMARK_NODE_LIST:
        st.marker = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST
                        ? (cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? ')' : '.')
                        : '-';
        counters_.push_back(counters_.empty() ? listBase_ : 0);
        listBase_ = 0;
        break;
      case CMARK_NODE_CODE: st.codeSpan = true; break;
      case CMARK_NODE_HEADING:
        st.heading = true;
        append(std::string(cmark_node_get_heading_level(node), '#') + " ", st);
        break;
      case CMARK_NODE_ITEM: {
        if (column_ != 0) newline();
        if (cmark_node_parent(node) == list_ && list_) {
          const int line = cmark_node_get_start_line(node);
          if (line >= 1 && static_cast<size_t>(line) <= complete_) {
            itemLine_ = line;
            itemOutput_ = out_.size();
            itemCounter_ = counters_.empty() ? 0 : counters_.back();
            itemState_ = {separators_};
          }
        }
        if (!counters_.empty()) ++counters_.back();
        std::string indent = "  " + std::string(4 * (counters_.size() > 1 ? counters_.size() - 1 : 0), ' ');
        if (st.marker == '.') {
          append(indent + std::to_string(counters_.empty() ? 0 : counters_.back()) + ". ", st);
        } else {
          append(indent + "• ", st);
        }
        break;
      }
      default:
        if (kind == Kind::TableRow) lastRow_ = out_.size();
        if (kind == Kind::TableCell) append("| ", st);
        if (kind == Kind::Strikethrough) st.strikethrough = true;
        break;
    }
    // Body.
    switch (type) {
      case CMARK_NODE_TEXT: printText(node, st); break;
      case CMARK_NODE_CODE: {
        const char* lit = cmark_node_get_literal(node);
        if (lit && *lit) append(clean(lit) ? std::string(lit) : keepOnlySgr(lit), st);
        break;
      }
      case CMARK_NODE_CODE_BLOCK: printCodeBlock(node, st); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_THEMATIC_BREAK:
        break;
      default:
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child))
          print(child, st);
        break;
    }
    // Exit step.
    if (node == leaf_) {
      bodyEnd_ = out_.size();
      inLeaf_ = false;
    }
    switch (type) {
      case CMARK_NODE_HEADING: endBlock(); break;
      case CMARK_NODE_PARAGRAPH:
        // The paragraphs of a tight list's items are plain runs of text.
        if (!inTightItem(node)) endBlock();
        break;
      case CMARK_NODE_LIST:
        endBlock();
        counters_.pop_back();
        break;
      case CMARK_NODE_ITEM:
        if (column_ != 0) newline();
        break;
      case CMARK_NODE_LINK:
        if (!hyperlinks_) append(" (" + std::string(st.link) + ")", st);
        break;
      default:
        if (kind == Kind::TableRow) {
          append("|", st);
          newline();
        } else if (kind == Kind::TableCell) {
          append(" ", st);
        }
        break;
    }
  }

 private:
  static std::string_view url(cmark_node* node) {
    const char* u = cmark_node_get_url(node);
    return u ? u : "";
  }

  static bool inTightItem(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list && cmark_node_get_list_tight(list);
  }

  void endBlock() {
    if (separators_ > 0) return;
    if (column_ != 0) newline();
    newline();
    ++separators_;
  }

  void printCodeBlock(cmark_node* node, const PrintState& st) {
    if (column_ != 0) newline();
    size_t indent = 4 * counters_.size();
    if (st.marker == '.' && !counters_.empty()) indent += std::to_string(counters_.back() + 1).size();
    std::string_view lit = cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "";
    printCodeLines(lit, indent);
    newline();
  }

 public:
  // The lines of a code block's text, each after indent blanks and the bar.
  void printCodeLines(std::string_view lines, size_t indent) {
    PrintState plain;
    PrintState bar;
    bar.codeBlock = bar.glow = true;
    PrintState code;
    code.codeBlock = true;
    std::string clean = keepOnlySgr(lines);
    std::string_view rest = clean;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      append(std::string(indent, ' '), plain);
      append(" ", bar);
      append("  " + std::string(line), code);
      newline();
    }
  }

 private:

  // The next blank in text from start (npos without one). Words are short: a loop of our own
  // beats a library search that pays its set-up for every word.
  static size_t nextBlank(std::string_view text, size_t start) {
    for (size_t i = start; i < text.size(); ++i)
      if (text[i] == ' ') return i;
    return std::string_view::npos;
  }

  // Cut at every blank; blanks are written as they are (never wrapped).
  void append(std::string_view text, const PrintState& st) {
    size_t start = 0;
    while (true) {
      size_t blank = nextBlank(text, start);
      std::string_view piece = text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
      if (!piece.empty()) appendToken(piece, st);
      if (blank == std::string_view::npos) break;
      appendWord(" ", st);
      start = blank + 1;
    }
  }

  // As append, noting before each word that follows a blank whether the rendering could go on
  // from there (base: where text starts in the source, kNone when it does not map onto it).
  void appendTracked(std::string_view text, const PrintState& st, size_t base) {
    if (!inLeaf_) return append(text, st);
    size_t start = 0;
    while (true) {
      size_t blank = nextBlank(text, start);
      std::string_view piece = text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
      if (!piece.empty()) {
        if (base != kNone && start > 0 && !live_ && wordSeen_) {
          candSource_ = base + start;
          candOutput_ = out_.size();
          candColumn_ = column_;
        }
        appendToken(piece, st);
        live_ = live_ || mayPair(piece);
        if (base != kNone && !wordSeen_) wordSeen_ = std::any_of(piece.begin(), piece.end(), isWordByte);
      }
      if (blank == std::string_view::npos) break;
      appendWord(" ", st);
      start = blank + 1;
    }
  }

  // Where a text node of the leaf's last line starts in the source, when its literal is that
  // source as it stands (no escape, entity or replaced character in it).
  size_t sourceOf(cmark_node* node, std::string_view literal) {
    const int line = cmark_node_get_start_line(node);
    if (!lineStarts_ || !columnsHold_ || line < 1 || line != cmark_node_get_end_line(node) ||
        static_cast<size_t>(line) != lineStarts_->size())
      return kNone;
    const int first = cmark_node_get_start_column(node), last = cmark_node_get_end_column(node);
    if (first < 1 || last < first) return kNone;
    const size_t at = (*lineStarts_)[line - 1] + static_cast<size_t>(first - 1);
    if (at > source_.size() || source_.substr(at, static_cast<size_t>(last - first + 1)) != literal) return kNone;
    return at;
  }

  void appendToken(std::string_view piece, const PrintState& st) {
    while (true) {
      const long available = static_cast<long>(width_) - column_;
      if (static_cast<long>(piece.size()) <= available) break;
      if (available > 0 && static_cast<long>(piece.size()) > width_) {
        // A piece no line can hold is cut at the width, on a character boundary.
        size_t cut = cutPrefix(piece, static_cast<size_t>(available));
        if (cut == 0) {
          if (column_ != 0) {
            newline();
            continue;
          }
          cut = firstUnit(piece);
        }
        appendWord(piece.substr(0, cut), st);
        piece.remove_prefix(cut);
        if (piece.empty()) return;
        continue;
      }
      newline();
    }
    appendWord(piece, st);
  }

  void appendWord(std::string_view word, const PrintState& st) {
    column_ += static_cast<long>(word.size());
    separators_ = 0;
    const unsigned key = (!st.link.empty()) | st.heading << 1 | st.bold << 2 | st.codeBlock << 3 | st.codeSpan << 4 |
                         st.italic << 5 | st.strikethrough << 6 | st.glow << 7;
    const std::string& prefix = prefixes_[key];
    const bool hyperlink = hyperlinks_ && !st.link.empty();
    if (hyperlink) out_.append("\x1b]8;;").append(st.link).append("\x1b\\");
    if (prefix.empty()) {
      out_.append(word);
    } else {
      out_.append(prefix).append(word).append("\x1b[0m");
    }
    if (hyperlink) out_.append("\x1b]8;;\x1b\\");
  }

  void newline() {
    out_.push_back('\n');
    column_ = 0;
  }

  std::string& out_;
  const int width_;
  const std::array<std::string, 256>& prefixes_;
  const bool hyperlinks_;
  long column_ = 0;
  int separators_;
  std::vector<int> counters_;
  // The destinations of the links printed so far, which the print states point into.
  std::forward_list<std::string> links_;
  // The search for a point to go on from (track): the leaf, the lines of the source, whether the
  // leaf is being printed, whether a text of it so far may pair with later text, whether its
  // last line has shown a word, and the last point found.
  cmark_node* leaf_ = nullptr;
  const std::vector<size_t>* lineStarts_ = nullptr;
  std::string_view source_;
  bool inLeaf_ = false, live_ = false, wordSeen_ = false, columnsHold_ = false;
  size_t candSource_ = kNone, candOutput_ = 0, bodyEnd_ = kNone;
  long candColumn_ = 0;
  // The search for the last item to go on from (trackList), and the first list's numbering.
  cmark_node* list_ = nullptr;
  size_t complete_ = 0;
  int itemLine_ = 0, itemCounter_ = 0, listBase_ = 0;
  size_t itemOutput_ = 0;
  WriterState itemState_;
  size_t lastRow_ = 0;
  size_t leafOutput_ = 0;
  long leafColumn_ = 0;
  // Where printItems starts (nestedFrom), and the nesting of the item lastItem notes.
  bool nested_ = false;
  int outerBase_ = 0, itemDepth_ = 0, itemOuter_ = 0;
};

}  // namespace norvak::askmate::markdown
