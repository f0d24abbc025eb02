#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "askmate/markdown/markdown.h"
#include "cli/tui/sgr.h"

namespace norvak::askmate::markdown {

namespace {

struct DocumentDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using Document = std::unique_ptr<cmark_node, DocumentDeleter>;

// Parses with the table and strikethrough extensions. Invalid UTF-8 becomes U+FFFD, so what
// reaches the terminal is always whole characters.
Document parse(std::string_view source) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_VALIDATE_UTF8);
  for (const char* name : {"table", "strikethrough"}) {
    if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, source.data(), source.size());
  Document doc(cmark_parser_finish(parser));
  cmark_parser_free(parser);
  return doc;
}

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

// Only colour and attribute sequences of the text are kept: anything else a text may carry
// (cursor moves, titles, clipboard writes) would act on the user's terminal.
bool clean(std::string_view text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

std::string keepOnlySgr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != 0x1b && (c >= 0x20 || c == '\t' || c == '\n') && c != 0x7f) {
      out.push_back(text[i]);
      continue;
    }
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        out.append(text.substr(i, j + 1 - i));
        i = j;
      }
    }
  }
  return out;
}

// The length of the longest prefix of at most n bytes that ends on a character boundary.
size_t characterPrefix(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

size_t firstCharacter(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

class NiceWriter {
 public:
  NiceWriter(std::string& out, int width, const Theme& theme, bool hyperlinks, WriterState state)
      : out_(out), width_(width), theme_(theme), hyperlinks_(hyperlinks), separators_(state.separators) {}

  WriterState state() const { return {separators_}; }

  void print(cmark_node* node, PrintState st) {
    const cmark_node_type type = cmark_node_get_type(node);
    const Kind kind = cmark_node_get_syntax_extension(node) ? extensionKind(node) : Kind::Other;
    // Entry step.
    switch (type) {
      case CMARK_NODE_EMPH: st.italic = true; break;
      case CMARK_NODE_STRONG: st.bold = true; break;
      case CMARK_NODE_LINK:
        links_.push_back(safeDestination(url(node)));
        st.link = links_.back();
        break;
      case CMARK_NODE_LIST:
        st.marker = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST
                        ? (cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? ')' : '.')
                        : '-';
        counters_.push_back(0);
        break;
      case CMARK_NODE_CODE: st.codeSpan = true; break;
      case CMARK_NODE_HEADING:
        st.heading = true;
        append(std::string(cmark_node_get_heading_level(node), '#') + " ", st);
        break;
      case CMARK_NODE_ITEM: {
        if (column_ != 0) newline();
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
        if (kind == Kind::TableCell) append("| ", st);
        if (kind == Kind::Strikethrough) st.strikethrough = true;
        break;
    }
    // Body.
    switch (type) {
      case CMARK_NODE_TEXT: {
        const char* lit = cmark_node_get_literal(node);
        if (lit && *lit) {
          if (clean(lit)) {
            append(lit, st);
          } else {
            append(keepOnlySgr(lit), st);
          }
        } else if (column_ != 0) {
          newline();
        }
        break;
      }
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

  // A destination reaches the terminal inside a hyperlink sequence or as text: control
  // characters in it are percent-encoded, so it can neither end the sequence nor start another.
  static std::string safeDestination(std::string_view u) {
    std::string out;
    for (char ch : u) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f) {
        static const char hex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(ch);
      }
    }
    return out;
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
    PrintState plain;
    PrintState bar;
    bar.codeBlock = bar.glow = true;
    PrintState code;
    code.codeBlock = true;
    std::string_view lit = cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "";
    std::string clean = keepOnlySgr(lit);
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
    newline();
  }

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

  void appendToken(std::string_view piece, const PrintState& st) {
    while (true) {
      const long available = static_cast<long>(width_) - column_;
      if (static_cast<long>(piece.size()) <= available) break;
      if (available > 0 && static_cast<long>(piece.size()) > width_) {
        // A piece no line can hold is cut at the width, on a character boundary.
        size_t cut = characterPrefix(piece, static_cast<size_t>(available));
        if (cut == 0) {
          if (column_ != 0) {
            newline();
            continue;
          }
          cut = firstCharacter(piece);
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
    const std::string& prefix = stylePrefix(key, st);
    const bool hyperlink = hyperlinks_ && !st.link.empty();
    if (hyperlink) out_.append("\x1b]8;;").append(st.link).append("\x1b\\");
    if (prefix.empty()) {
      out_.append(word);
    } else {
      out_.append(prefix).append(word).append("\x1b[0m");
    }
    if (hyperlink) out_.append("\x1b]8;;\x1b\\");
  }

  // The sequence that opens a word's style, made once per combination of attributes.
  const std::string& stylePrefix(unsigned key, const PrintState& st) {
    if (prefixMade_[key]) return prefixes_[key];
    cli::tui::Attributes attrs;
    attrs.Foreground = theme_.Text;
    if (!st.link.empty() && !theme_.Hyperlink.empty()) attrs.Foreground = theme_.Hyperlink;
    if (st.heading && !theme_.Heading.empty()) attrs.Foreground = theme_.Heading;
    attrs.Bold = st.bold;
    if (st.codeBlock && !theme_.CodeBlock.empty()) attrs.Foreground = theme_.CodeBlock;
    if (st.codeSpan) {
      if (!theme_.CodeSpanForeground.empty()) attrs.Foreground = theme_.CodeSpanForeground;
      attrs.Background = theme_.CodeSpanBackground;
    }
    attrs.Italic = st.italic;
    attrs.CrossedOut = st.strikethrough;
    if (st.glow && !theme_.Glow.empty()) attrs.Background = theme_.Glow;
    std::string styled = cli::tui::Styled(attrs, "");
    // Styled wraps "" in the opening sequence and the reset; the reset is written after each word.
    if (!styled.empty()) styled.resize(styled.size() - 4);
    prefixMade_[key] = true;
    return prefixes_[key] = std::move(styled);
  }

  void newline() {
    out_.push_back('\n');
    column_ = 0;
  }

  std::string& out_;
  const int width_;
  const Theme& theme_;
  const bool hyperlinks_;
  long column_ = 0;
  int separators_;
  std::vector<int> counters_;
  std::array<std::string, 256> prefixes_;
  std::array<bool, 256> prefixMade_{};
  // The destinations of the links printed so far, which the print states point into.
  std::deque<std::string> links_;
};

// Byte offsets of the start of every line of source ("\n", "\r\n" and "\r" end a line, as the
// parser counts them), and whether each line is complete (its ending is in the source).
struct Lines {
  std::vector<size_t> starts;
  size_t complete = 0;
};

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

}  // namespace

Renderer::Renderer(Theme theme, bool supportsHyperlinks)
    : theme_(std::move(theme)), supportsHyperlinks_(supportsHyperlinks) {}

Renderer NewRenderer() { return Renderer(AutoTheme(), SupportsHyperlinks()); }

std::string Renderer::Render(std::string_view source, int width) const {
  std::string out;
  if (width <= 0) return out;
  WriterState state;
  RenderBlocks(source, width, state, out);
  return out;
}

void Renderer::RenderBlocks(std::string_view source, int width, WriterState& state, std::string& out,
                            size_t* settled, std::string* rest) const {
  if (settled) *settled = 0;
  if (rest) rest->clear();
  if (width <= 0) return;
  Document doc = parse(source);
  cmark_node* first = cmark_node_first_child(doc.get());
  cmark_node* openFrom = nullptr;
  if (settled) {
    // A block is settled once the line that starts the next one is complete: the parser never
    // reopens a closed block, but a partial line may still turn into a continuation ("#"
    // becoming "#x"). A table never marks the cut: it reports the start of the paragraph its
    // header line came from, which may lie inside the block before it.
    Lines l = lines(source);
    for (cmark_node* child = cmark_node_last_child(doc.get()); child; child = cmark_node_previous(child)) {
      if (!cmark_node_previous(child)) break;
      const int start = cmark_node_get_start_line(child);
      if (start >= 1 && static_cast<size_t>(start) <= l.complete && extensionKind(child) != Kind::Table) {
        openFrom = child;
        *settled = l.starts[start - 1];
        break;
      }
    }
    if (!openFrom) openFrom = first;
  }
  NiceWriter writer(out, width, theme_, supportsHyperlinks_, state);
  cmark_node* child = first;
  for (; child && child != openFrom; child = cmark_node_next(child)) writer.print(child, {});
  state = writer.state();
  if (!child || !rest) return;
  NiceWriter open(*rest, width, theme_, supportsHyperlinks_, state);
  for (; child; child = cmark_node_next(child)) open.print(child, {});
}

}  // namespace norvak::askmate::markdown
