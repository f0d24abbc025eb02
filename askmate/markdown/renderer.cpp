#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <memory>
#include <string>
#include <vector>

#include "askmate/markdown/document.h"
#include "askmate/markdown/inlines.h"
#include "askmate/markdown/sourcelines.h"
#include "askmate/markdown/styleprefixes.h"
#include "askmate/markdown/textcuts.h"
#include "askmate/markdown/markdown.h"
#include "base/strings.h"

namespace norvak::askmate::markdown {

namespace {

enum class Kind { Other, Table, TableRow, TableCell, Strikethrough };

Kind extensionKind(cmark_node* node) {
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
bool mayPair(std::string_view text) { return text.find_first_of("*_~[`<") != std::string_view::npos; }

bool isWordByte(char ch) {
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
  void enterLeaf() { inLeaf_ = true; }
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
  // item's text is tracked when its line is open, and the last complete item noted (lastItem).
  void printItems(const std::vector<ItemLine>& items, const std::vector<std::vector<Inline>>& texts,
                  std::string_view source, bool openLast) {
    PrintState st;
    auto enterList = [&] {
      counters_.push_back(counters_.empty() ? listBase_ : 0);
      listBase_ = 0;
    };
    enterList();
    for (size_t i = 0; i < items.size(); ++i) {
      const ItemLine& item = items[i];
      if (item.depth == 1 && items[i - 1].depth == 0) enterList();
      st.marker = item.marker == '.' || item.marker == ')' ? item.marker : '-';
      if (column_ != 0) newline();
      if (item.depth == 0 && (i + 1 < items.size() || !openLast)) {
        itemLine_ = static_cast<int>(i) + 1;
        itemOutput_ = out_.size();
        itemCounter_ = counters_.back();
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

  // Cut at every blank; blanks are written as they are (never wrapped).
  void append(std::string_view text, const PrintState& st) {
    size_t start = 0;
    while (true) {
      size_t blank = text.find(' ', start);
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
      size_t blank = text.find(' ', start);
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
};

// The last block of a document that holds text, beneath its quotes, lists and items.
cmark_node* lastLeaf(cmark_node* doc) {
  cmark_node* node = cmark_node_last_child(doc);
  while (node) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_BLOCK_QUOTE && type != CMARK_NODE_LIST && type != CMARK_NODE_ITEM) break;
    node = cmark_node_last_child(node);
  }
  return node;
}

// Notes where the rendering written by w into out can go on, when w found a point in leaf and
// only line ends follow the leaf's text.
void noteResume(const NiceWriter& w, cmark_node* leaf, const std::string& out, Resume& resume) {
  size_t source = 0, output = 0;
  long column = 0;
  const size_t end = w.bodyEnd();
  if (end == kNone || !w.candidate(source, output, column)) return;
  if (out.find_first_not_of('\n', end) != std::string::npos) return;
  resume.ok = true;
  resume.heading = cmark_node_get_type(leaf) == CMARK_NODE_HEADING;
  resume.source = source;
  resume.output = output;
  resume.closing = end;
  resume.column = column;
}

// The last block of doc when it is a paragraph or heading whose last line is the source's last.
cmark_node* textLeaf(cmark_node* doc, const Lines& l) {
  cmark_node* leaf = lastLeaf(doc);
  const cmark_node_type type = leaf ? cmark_node_get_type(leaf) : CMARK_NODE_NONE;
  if ((type != CMARK_NODE_PARAGRAPH && type != CMARK_NODE_HEADING) ||
      cmark_node_get_end_line(leaf) != static_cast<int>(l.starts.size()))
    return nullptr;
  return leaf;
}

// Notes the last item w found to go on from (list: where the list starts in the source).
void noteListResume(const NiceWriter& w, const Lines& l, size_t list, ListResume& resume) {
  int line = 0;
  if (!w.lastItem(line, resume.output, resume.counter, resume.state)) return;
  resume.ok = true;
  resume.list = list;
  resume.source = l.starts[line - 1];
}

// Whether no text after it can change a top-level block, node, and if so where the source after
// it starts (*cut).
bool closedAtEnd(cmark_node* node, std::string_view source, const Lines& l, size_t* cut) {
  const int end = cmark_node_get_end_line(node);
  if (end < 1 || static_cast<size_t>(end) > l.complete) return false;
  // A table made of the lines after a heading underline may leave the heading's end on its own
  // header line: a block that seems to end where the next starts is not taken as closed.
  cmark_node* next = cmark_node_next(node);
  if (next && cmark_node_get_start_line(next) <= end) return false;
  auto lineStart = [&](size_t index) { return index < l.starts.size() ? l.starts[index] : source.size(); };
  const cmark_node_type type = cmark_node_get_type(node);
  if (type == CMARK_NODE_HEADING || type == CMARK_NODE_THEMATIC_BREAK) {
    *cut = lineStart(static_cast<size_t>(end));
    return true;
  }
  if (type != CMARK_NODE_PARAGRAPH && extensionKind(node) != Kind::Table) return false;
  // The line after it must be complete and blank.
  if (static_cast<size_t>(end) + 1 > l.complete || static_cast<size_t>(end) >= l.starts.size()) return false;
  const size_t from = l.starts[end];
  if (!blankLine(source.substr(from, lineStart(static_cast<size_t>(end) + 1) - from))) return false;
  *cut = lineStart(static_cast<size_t>(end) + 1);
  return true;
}

// Notes where the rendering of the open rest, the code block node alone, can go on: while it is
// fenced with no indent (its lines then are the source's as they stand), its fence line is
// complete, and no line after that may close it.
void noteCodeResume(const Renderer& r, cmark_node* node, std::string_view source, const Lines& l, int width,
                    const std::string& rest, CodeResume& resume) {
  int length = 0, offset = 0;
  char fence = 0;
  if (!cmark_node_get_fenced(node, &length, &offset, &fence) || length <= 0 || offset != 0) return;
  const int start = cmark_node_get_start_line(node);
  if (start < 1 || static_cast<size_t>(start) > l.complete) return;
  const size_t from = static_cast<size_t>(start) < l.starts.size() ? l.starts[start] : source.size();
  const std::string_view content = source.substr(from);
  // A carriage return ends a line also when a line feed follows it later: only lines ended by
  // line feeds alone go on line by line.
  if (source.find('\r', l.starts[start - 1]) != std::string_view::npos) return;
  bool closes = false;
  forEachLine(content, [&](std::string_view line) { closes = closes || mayCloseFence(line, fence, length); });
  if (closes) return;
  const size_t nl = content.rfind('\n');
  const size_t open = nl == std::string_view::npos ? 0 : nl + 1;
  const CodeResume block{true, fence, static_cast<size_t>(length), from + open, 0};
  // The rest ends with the open line's rendering and the block's last line end.
  std::string last;
  if (!r.RenderCodeLines(content.substr(open), block, width, last) || rest.size() < last.size() + 1 ||
      rest.compare(rest.size() - last.size() - 1, last.size(), last) != 0 || rest.back() != '\n')
    return;
  resume = block;
  resume.output = rest.size() - last.size() - 1;
}

bool isTable(cmark_node* node) { return cmark_node_get_syntax_extension(node) && extensionKind(node) == Kind::Table; }

// Notes where the rendering of the open rest, the table node alone, can go on: once its header
// and delimiter lines are complete and every line after them is one of its rows (lines with
// carriage returns excepted). lastRow is where its last row's rendering starts.
void noteTableResume(cmark_node* node, std::string_view source, const Lines& l, size_t lastRow,
                     const std::string& rest, TableResume& resume) {
  const int start = cmark_node_get_start_line(node);
  if (start < 1 || static_cast<size_t>(start) + 1 > l.complete) return;
  const size_t from = l.starts[start - 1];
  // The parser's lines and columns are counted in the text it repaired: past a NUL or invalid
  // UTF-8 they do not point into the source.
  const std::string_view table = source.substr(from);
  if (table.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos || !base::ValidUTF8(table)) return;
  const size_t body = static_cast<size_t>(start) + 1 < l.starts.size() ? l.starts[start + 1] : source.size();
  const std::string_view b = source.substr(body);
  const bool open = !b.empty() && b.back() != '\n';
  const size_t complete = static_cast<size_t>(std::count(b.begin(), b.end(), '\n'));
  cmark_node* header = cmark_node_first_child(node);
  size_t rows = 0, columns = 0;
  for (cmark_node* row = header; row; row = cmark_node_next(row)) ++rows;
  for (cmark_node* cell = header ? cmark_node_first_child(header) : nullptr; cell; cell = cmark_node_next(cell))
    ++columns;
  if (rows != complete + open + 1) return;
  const size_t nl = b.rfind('\n');
  resume.ok = true;
  resume.head = source.substr(from, body - from);
  resume.source = nl == std::string_view::npos ? body : body + nl + 1;
  resume.output = open ? lastRow : rest.size();
  resume.rows = complete;
  resume.columns = columns;
}

}  // namespace

Renderer::Renderer(Theme theme, bool supportsHyperlinks)
    : theme_(std::move(theme)), supportsHyperlinks_(supportsHyperlinks), prefixes_(prefixesFor(theme_)) {}

Renderer NewRenderer() { return Renderer(AutoTheme(), SupportsHyperlinks()); }

std::string Renderer::Render(std::string_view source, int width) const {
  std::string out;
  if (width <= 0) return out;
  WriterState state;
  RenderBlocks(source, width, state, out);
  return out;
}

void Renderer::RenderBlocks(std::string_view source, int width, WriterState& state, std::string& out,
                            size_t* settled, std::string* rest, Resume* resume, ListResume* listResume,
                            CodeResume* codeResume, TableResume* tableResume) const {
  if (settled) *settled = 0;
  if (rest) rest->clear();
  if (resume) *resume = {};
  if (listResume) *listResume = {};
  if (codeResume) *codeResume = {};
  if (tableResume) *tableResume = {};
  if (width <= 0) return;
  Document doc = parse(source);
  cmark_node* first = cmark_node_first_child(doc.get());
  cmark_node* openFrom = nullptr;
  Lines l;
  if (settled || resume || listResume || codeResume || tableResume) l = lines(source);
  bool settledAll = false;
  if (settled) {
    // A block is settled once nothing after it can change it: once the line that starts the
    // next block is complete (the parser never reopens a closed block, but a partial line may
    // still turn into a continuation, "#" becoming "#x"), or once it is closed itself: a heading
    // or rule whose line is complete, a paragraph or table followed by a complete blank line. A
    // table's start marks the cut only after a block that is not a paragraph: it reports the
    // start of the paragraph its header line came from, which may lie inside the paragraph
    // before it.
    for (cmark_node* child = cmark_node_last_child(doc.get()); child; child = cmark_node_previous(child)) {
      size_t cut = 0;
      if (closedAtEnd(child, source, l, &cut)) {
        openFrom = cmark_node_next(child);
        settledAll = !openFrom;
        *settled = cut;
        break;
      }
      cmark_node* before = cmark_node_previous(child);
      if (!before) break;
      const int start = cmark_node_get_start_line(child);
      if (start >= 1 && static_cast<size_t>(start) <= l.complete &&
          (extensionKind(child) != Kind::Table ||
           (cmark_node_get_type(before) != CMARK_NODE_PARAGRAPH && cmark_node_get_end_line(before) < start))) {
        openFrom = child;
        *settled = l.starts[start - 1];
        break;
      }
    }
    if (!openFrom && !settledAll) openFrom = first;
  }
  // The last block can go on only while it is a paragraph or heading whose last line is the
  // source's, still open.
  cmark_node* leaf = resume && !settledAll && !endsLine(source) ? textLeaf(doc.get(), l) : nullptr;
  if (settledAll) listResume = nullptr;
  const auto& prefixes = *prefixes_;
  std::string& tracked = rest && openFrom ? *rest : out;
  NiceWriter writer(out, width, prefixes, supportsHyperlinks_, state);
  if (leaf && &tracked == &out) writer.track(leaf, l.starts, source);
  cmark_node* child = first;
  for (; child && child != openFrom; child = cmark_node_next(child)) writer.print(child, {});
  state = writer.state();
  if (!child || !rest) {
    if (leaf && &tracked == &out) noteResume(writer, leaf, out, *resume);
    return;
  }
  NiceWriter open(*rest, width, prefixes, supportsHyperlinks_, state);
  if (leaf) open.track(leaf, l.starts, source);
  cmark_node* list = cmark_node_last_child(doc.get());
  if (!list || !listResume || cmark_node_get_type(list) != CMARK_NODE_LIST) list = nullptr;
  if (list) open.trackList(list, l.complete);
  for (; child; child = cmark_node_next(child)) open.print(child, {});
  if (leaf) {
    noteResume(open, leaf, *rest, *resume);
    resume->alone = resume->ok && leaf == openFrom && cmark_node_parent(leaf) == doc.get();
  }
  // A loose list may turn tight (an item's paragraph becoming a table), a tight one loose.
  if (list && cmark_node_get_list_tight(list)) noteListResume(open, l, l.starts[cmark_node_get_start_line(list) - 1], *listResume);
  if (codeResume && openFrom && !cmark_node_next(openFrom) && cmark_node_get_type(openFrom) == CMARK_NODE_CODE_BLOCK)
    noteCodeResume(*this, openFrom, source, l, width, *rest, *codeResume);
  if (tableResume && openFrom && !cmark_node_next(openFrom) && isTable(openFrom))
    noteTableResume(openFrom, source, l, open.lastRow(), *rest, *tableResume);
}

bool Renderer::RenderFirstLine(std::string_view source, int width, WriterState state, std::string& out,
                               Resume& resume) const {
  resume = {};
  out.clear();
  if (width <= 0) return false;
  const size_t from = std::min(source.find_first_not_of('\n'), source.size());
  const std::string_view line = source.substr(from);
  if (line.empty() || line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
    return false;
  const LineStart start = lineStart(line);
  if (start.kind == LineStart::None) return false;
  const std::string_view body = line.substr(start.text);
  std::string_view text = body;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::vector<Inline> inlines;
  if (!ParseInlines(text, inlines, false)) return false;
  NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, state);
  PrintState st;
  st.heading = start.kind == LineStart::Heading;
  if (start.kind == LineStart::Heading) writer.beginHeading(start.level);
  if (start.kind == LineStart::Item) writer.beginItem(start.marker);
  writer.enterLeaf();
  writer.printInlines(inlines, body, st);
  if (start.kind == LineStart::Item) {
    writer.endItem();
  } else {
    writer.endParagraph();
  }
  size_t at = 0, output = 0;
  long column = 0;
  if (writer.candidate(at, output, column) && out.find_first_not_of('\n', writer.bodyEnd()) == std::string::npos)
    resume = {true, st.heading, start.kind != LineStart::Item, from + start.text + at, output, writer.bodyEnd(), column};
  return true;
}

bool Renderer::RenderCodeLines(std::string_view lines, const CodeResume& block, int width, std::string& out) const {
  if (width <= 0 || lines.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos ||
      !base::ValidUTF8(lines))
    return false;
  bool closes = false;
  forEachLine(lines, [&](std::string_view line) { closes = closes || mayCloseFence(line, block.fence, block.fenceLength); });
  if (closes) return false;
  // The parser ends the block's last line too: a line of nothing but bytes that are not shown
  // still counts as a line.
  std::string ended(lines);
  if (!ended.empty() && ended.back() != '\n') ended.push_back('\n');
  NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, {});
  writer.printCodeLines(ended, 0);
  return true;
}

bool Renderer::RenderListTail(std::string_view source, const ListResume& from, int width, std::string& out,
                              Resume& resume, ListResume& next) const {
  resume = {};
  next = {};
  if (width <= 0) return false;
  // Lines that are each an item with a paragraph of one line the inline reader is sure of are
  // written without the parser.
  std::vector<ItemLine> items;
  if (itemLines(source, items)) {
    std::vector<std::vector<Inline>> texts(items.size());
    bool plain = true;
    for (size_t i = 0; i < items.size() && plain; ++i) {
      std::string_view text = source.substr(items[i].text, i + 1 < items.size() ? items[i + 1].start - 1 - items[i].text
                                                                               : std::string_view::npos);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      plain = ParseInlines(text, texts[i], false);
    }
    if (plain) {
      const bool open = !endsLine(source);
      NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, from.state);
      writer.numberFrom(from.counter);
      writer.printItems(items, texts, source, open);
      size_t at = 0, output = 0;
      long column = 0;
      if (open && writer.candidate(at, output, column) &&
          out.find_first_not_of('\n', writer.bodyEnd()) == std::string::npos)
        resume = {true, false, false, items.back().text + at, output, writer.bodyEnd(), column};
      int line = 0;
      if (writer.lastItem(line, next.output, next.counter, next.state)) {
        next.ok = true;
        next.source = items[static_cast<size_t>(line) - 1].start;
      }
      return true;
    }
  }
  Document doc = parse(source);
  cmark_node* first = cmark_node_first_child(doc.get());
  // A list turned loose changes the items before the tail too.
  if (!first || cmark_node_get_type(first) != CMARK_NODE_LIST || cmark_node_get_start_line(first) != 1 ||
      !cmark_node_get_list_tight(first))
    return false;
  const Lines l = lines(source);
  cmark_node* leaf = endsLine(source) ? nullptr : textLeaf(doc.get(), l);
  NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, from.state);
  writer.numberFrom(from.counter);
  if (leaf) writer.track(leaf, l.starts, source);
  const bool stillList = cmark_node_last_child(doc.get()) == first;
  if (stillList) writer.trackList(first, l.complete);
  for (cmark_node* child = first; child; child = cmark_node_next(child)) writer.print(child, {});
  if (leaf) noteResume(writer, leaf, out, resume);
  if (stillList) noteListResume(writer, l, 0, next);
  return true;
}

bool Renderer::RenderTail(std::string_view tail, bool heading, int width, long column, std::string& out,
                          Resume& next) const {
  next = {};
  if (width <= 0) return false;
  if (plainTail(tail, heading)) {
    // The parser would make one text of it, its trailing blanks dropped: it is written as such,
    // without parsing.
    while (!tail.empty() && tail.back() == ' ') tail.remove_suffix(1);
    NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, {}, column);
    writer.enterLeaf();
    PrintState st;
    st.heading = heading;
    writer.printPlain(tail, st);
    size_t at = 0, output = 0;
    long col = 0;
    if (writer.candidate(at, output, col) && at > 0) next = {true, heading, false, at, output, 0, col};
    return true;
  }
  // Most tails hold only a few simple constructs, which are read without the parser.
  std::string_view line = tail;
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  std::vector<Inline> inlines;
  if ((!heading || line.find('#') == std::string_view::npos) && ParseInlines(line, inlines)) {
    NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, {}, column);
    writer.enterLeaf();
    PrintState st;
    st.heading = heading;
    writer.printInlines(inlines, tail, st);
    size_t at = 0, output = 0;
    long col = 0;
    if (writer.candidate(at, output, col) && at > 0) next = {true, heading, false, at, output, 0, col};
    return true;
  }
  // The tail is parsed as a line of its own behind a word and a blank, which stand for the
  // words before it: nothing there pairs with it, and the line is text from its start.
  const std::string_view lead = heading ? "# a " : "a ";
  std::string source(lead);
  source.append(tail);
  Document doc = parse(source);
  cmark_node* leaf = cmark_node_first_child(doc.get());
  if (!leaf || cmark_node_next(leaf) ||
      cmark_node_get_type(leaf) != (heading ? CMARK_NODE_HEADING : CMARK_NODE_PARAGRAPH))
    return false;
  cmark_node* first = cmark_node_first_child(leaf);
  const char* lit = first && cmark_node_get_type(first) == CMARK_NODE_TEXT ? cmark_node_get_literal(first) : nullptr;
  if (!lit || std::strncmp(lit, "a ", 2) != 0) return false;
  const std::vector<size_t> starts{0};
  NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, {}, column);
  writer.track(leaf, starts, source);
  writer.enterLeaf();
  PrintState st;
  st.heading = heading;
  writer.printText(first, st, 2);
  for (cmark_node* child = cmark_node_next(first); child; child = cmark_node_next(child)) writer.print(child, st);
  size_t at = 0, output = 0;
  long col = 0;
  if (writer.candidate(at, output, col) && at > lead.size()) {
    next.ok = true;
    next.heading = heading;
    next.source = at - lead.size();
    next.output = output;
    next.column = col;
  }
  return true;
}

bool Renderer::RenderTableRows(std::string_view rows, const TableResume& table, int width, std::string& out,
                               size_t* incomplete, size_t* columns) const {
  // Far below the count of short rows' cells after which the parser stops filling them.
  constexpr size_t kMaxCells = 1 << 16;
  if (width <= 0 || rows.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos ||
      !base::ValidUTF8(rows))
    return false;
  // A blank line ends the table: no need to parse to know.
  bool blank = false;
  forEachLine(rows, [&](std::string_view line) { blank = blank || blankLine(line); });
  if (blank) return false;
  const bool open = !rows.empty() && rows.back() != '\n';
  const size_t lines = static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n')) + open;
  // Rows that start with a bar, whose cells hold only what ParseInlines reads, are read without
  // the parser: such a line is always a row of the table above it.
  if (table.columns > 0 && (table.rows + lines) * table.columns <= kMaxCells) {
    std::vector<std::vector<std::vector<Inline>>> read;
    std::vector<std::string> cells;
    bool plain = true;
    forEachLine(rows, [&](std::string_view line) {
      if (!plain || !rowCells(line, cells)) {
        plain = false;
        return;
      }
      auto& row = read.emplace_back(std::min(cells.size(), table.columns));
      for (size_t i = 0; i < row.size() && plain; ++i) plain = cells[i].empty() || ParseInlines(cells[i], row[i], false);
    });
    if (plain) {
      *columns = table.columns;
      NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, {});
      *incomplete = out.size();
      for (const auto& row : read) {
        *incomplete = out.size();
        writer.printRow(row, table.columns);
      }
      if (!open) *incomplete = out.size();
      return true;
    }
  }
  std::string source = table.head;
  source.append(rows);
  Document doc = parse(source);
  cmark_node* t = cmark_node_first_child(doc.get());
  if (!t || cmark_node_next(t) || !isTable(t)) return false;
  cmark_node* header = cmark_node_first_child(t);
  size_t n = 0, cells = 0;
  for (cmark_node* row = header; row; row = cmark_node_next(row)) ++n;
  for (cmark_node* cell = header ? cmark_node_first_child(header) : nullptr; cell; cell = cmark_node_next(cell)) ++cells;
  if (n != lines + 1 || (table.rows + lines) * cells > kMaxCells) return false;
  *columns = cells;
  NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, {});
  *incomplete = out.size();
  for (cmark_node* row = cmark_node_next(header); row; row = cmark_node_next(row)) {
    *incomplete = out.size();
    writer.print(row, {});
  }
  if (!open) *incomplete = out.size();
  return true;
}

}  // namespace norvak::askmate::markdown
