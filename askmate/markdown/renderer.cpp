#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <memory>
#include <string>
#include <vector>

#include "askmate/markdown/buffers.h"
#include "askmate/markdown/document.h"
#include "askmate/markdown/inlines.h"
#include "askmate/markdown/sourcelines.h"
#include "askmate/markdown/styleprefixes.h"
#include "askmate/markdown/textcuts.h"
#include "askmate/markdown/writer.h"
#include "askmate/markdown/markdown.h"
#include "base/strings.h"

namespace norvak::askmate::markdown {

namespace {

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

// s without the lines of nothing but blanks at its end, when a line with more comes before them
// (that line keeps its line end).
std::string_view withoutBlankEnd(std::string_view s) {
  const size_t last = s.find_last_not_of(" \n");
  if (last == std::string_view::npos) return s;
  const size_t nl = s.find('\n', last);
  return nl == std::string_view::npos ? s : s.substr(0, nl + 1);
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
  if (holdsReturnOrNul(table) || !base::ValidUTF8(table)) return;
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

// The start of the text of a paragraph, heading or item that a line plainly starts (lineStart) as a
// point to go on from, where the writer found none later on the line: nothing comes before it on
// the line, and the block it starts is certain.
void textStart(const NiceWriter& w, size_t& at, size_t& output, long& column) {
  at = 0;
  output = w.leafOutput();
  column = w.leafColumn();
}

// The open rest from its first line that is not empty (the empty lines only part it from the
// block before; from receives where it starts), with out cleared; nothing when there is no width
// to write at.
std::string_view openBlock(std::string_view source, int width, std::string& out, size_t& from) {
  out.clear();
  from = std::min(source.find_first_not_of('\n'), source.size());
  return width > 0 ? source.substr(from) : std::string_view();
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
                               Resume& resume, ListResume& list, RenderBuffers& buffers) const {
  resume = {};
  list = {};
  size_t from = 0;
  const std::string_view line = openBlock(source, width, out, from);
  if (line.empty() || line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
    return false;
  const LineStart start = lineStart(line);
  if (start.kind == LineStart::None) return false;
  const std::string_view body = line.substr(start.text);
  std::string_view text = body;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::vector<Inline>& inlines = buffers.inlines;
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
  if (!writer.candidate(at, output, column)) textStart(writer, at, output, column);
  if (out.find_first_not_of('\n', writer.bodyEnd()) == std::string::npos)
    resume = {true, st.heading, start.kind != LineStart::Item, from + start.text + at, output, writer.bodyEnd(), column};
  // Numbering starts again with every list.
  if (start.kind == LineStart::Item) list = {true, from, from, 0, 0, state};
  return true;
}

bool Renderer::RenderCodeLines(std::string_view lines, const CodeResume& block, int width, std::string& out) const {
  if (width <= 0 || holdsReturnOrNul(lines) ||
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

bool Renderer::RenderCodeStart(std::string_view source, int width, std::string& out, CodeResume& block) const {
  block = {};
  size_t from = 0;
  const std::string_view t = openBlock(source, width, out, from);
  const char fence = t.empty() ? 0 : t[0];
  if (fence != '`' && fence != '~') return false;
  const size_t length = std::min(t.find_first_not_of(fence), t.size());
  const size_t lineEnd = t.find('\n');
  const std::string_view line = t.substr(0, lineEnd);
  if (length < 3 || (fence == '`' && line.find('`', length) != std::string_view::npos) ||
      holdsReturnOrNul(line) || !base::ValidUTF8(line))
    return false;
  // With no line yet the block writes only its end.
  if (lineEnd == std::string_view::npos) {
    out.push_back('\n');
    return true;
  }
  const CodeResume resume{true, fence, length, 0, 0};
  const std::string_view lines = t.substr(lineEnd + 1);
  const size_t nl = lines.rfind('\n');
  const size_t complete = nl == std::string_view::npos ? 0 : nl + 1;
  if (!RenderCodeLines(lines.substr(0, complete), resume, width, out)) return false;
  const size_t open = out.size();
  if (!RenderCodeLines(lines.substr(complete), resume, width, out)) return false;
  out.push_back('\n');
  block = resume;
  block.source = from + lineEnd + 1 + complete;
  block.output = open;
  return true;
}

bool Renderer::RenderListTail(std::string_view source, const ListResume& from, int width, std::string& out,
                              Resume& resume, ListResume& next, RenderBuffers& buffers) const {
  resume = {};
  next = {};
  if (width <= 0) return false;
  // Lines that are each an item with a paragraph of one line the inline reader is sure of are
  // written without the parser. Blank lines at the end of the text make no list loose: the list
  // renders as if they were not there yet.
  const std::string_view items = withoutBlankEnd(source);
  std::vector<ItemLine>& found = buffers.items;
  const bool inside = from.depth == 1;
  if (itemLines(items, found, inside ? from.top : 0)) {
    std::vector<std::vector<Inline>>& texts = buffers.texts;
    texts.resize(found.size());
    bool plain = true;
    for (size_t i = 0; i < found.size() && plain; ++i) {
      std::string_view text = items.substr(found[i].text, i + 1 < found.size() ? found[i + 1].start - 1 - found[i].text
                                                                               : std::string_view::npos);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      // An empty item has no paragraph.
      texts[i].clear();
      plain = text.empty() || ParseInlines(text, texts[i], false);
    }
    if (plain) {
      const bool open = !endsLine(items);
      NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, from.state);
      if (inside) {
        writer.nestedFrom(from.outer, from.counter);
      } else {
        writer.numberFrom(from.counter);
      }
      writer.printItems(found, texts, items, open);
      size_t at = 0, output = 0;
      long column = 0;
      bool candidate = writer.candidate(at, output, column);
      // An empty item may still become another block (four blanks more make code of its text).
      if (!candidate && found.back().text < items.size()) {
        textStart(writer, at, output, column);
        candidate = true;
      }
      if (open && candidate && out.find_first_not_of('\n', writer.bodyEnd()) == std::string::npos)
        resume = {true, false, false, found.back().text + at, output, writer.bodyEnd(), column};
      int line = 0;
      if (writer.lastItem(line, next.output, next.counter, next.state)) {
        next.ok = true;
        next.source = found[static_cast<size_t>(line) - 1].start;
        next.depth = writer.lastItemDepth();
        next.outer = writer.lastItemOuter();
        next.top = from.top;
        for (const ItemLine& item : found)
          if (item.depth == 0) next.top = item.marker;
        // Every item here is a paragraph's one line.
        if (!open) next.lineEnd = items.size() - 1;
      }
      return true;
    }
  }
  // The parser would read a nested list's items on their own as a list of their own.
  if (inside) return false;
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
                          Resume& next, RenderBuffers& buffers) const {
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
  std::vector<Inline>& inlines = buffers.inlines;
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

namespace {

// Whether a cell of a delimiter line (rowCells') is one the table extension takes: dashes with a
// colon on either side or both.
bool delimiterCell(std::string_view cell) {
  if (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
  if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
  return !cell.empty() && cell.find_first_not_of('-') == std::string_view::npos;
}

}  // namespace

bool Renderer::RenderTableStart(std::string_view source, int width, WriterState state, std::string& out,
                                TableResume& table, RenderBuffers& buffers) const {
  table = {};
  size_t from = 0;
  const std::string_view t = openBlock(source, width, out, from);
  if (t.empty() || t[0] != '|') return false;
  const size_t headEnd = t.find('\n');
  if (headEnd == std::string_view::npos || headEnd + 1 >= t.size() || t[headEnd + 1] != '|') return false;
  const size_t delimiterEnd = t.find('\n', headEnd + 1);
  const std::string_view delimiter =
      t.substr(headEnd + 1, delimiterEnd == std::string_view::npos ? std::string_view::npos : delimiterEnd - headEnd - 1);
  // The rows are checked as RenderTableRows reads them.
  const std::string_view header = t.substr(0, headEnd);
  if (holdsReturnOrNul(header) || !base::ValidUTF8(header)) return false;
  // Only bars, dashes, colons and blanks make a delimiter line here (the parser takes tabs too).
  std::vector<std::string>&cells = buffers.cells, &marks = buffers.marks;
  if (delimiter.find_first_not_of("|-: ") != std::string_view::npos || !rowCells(delimiter, marks) ||
      !rowCells(header, cells) || marks.size() != cells.size())
    return false;
  for (const std::string& m : marks)
    if (!delimiterCell(m)) return false;
  std::vector<std::vector<Inline>>& head = buffers.texts;
  head.resize(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    head[i].clear();
    if (!cells[i].empty() && !ParseInlines(cells[i], head[i], false)) return false;
  }
  const size_t columns = cells.size();
  NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, state);
  writer.printRow(head, columns);
  // A delimiter line still open may yet gain a cell, which makes it no table.
  if (delimiterEnd == std::string_view::npos) return true;
  TableResume resume{true, std::string(t.substr(0, delimiterEnd + 1)), from + delimiterEnd + 1, out.size(), 0,
                     columns};
  const std::string_view rows = t.substr(delimiterEnd + 1);
  size_t incomplete = out.size(), rowColumns = 0;
  if (!rows.empty() && !RenderTableRows(rows, resume, width, out, &incomplete, &rowColumns, buffers)) return false;
  const size_t nl = rows.rfind('\n');
  const size_t complete = nl == std::string_view::npos ? 0 : nl + 1;
  resume.source += complete;
  resume.output = incomplete;
  resume.rows = static_cast<size_t>(std::count(rows.begin(), rows.begin() + static_cast<long>(complete), '\n'));
  table = std::move(resume);
  return true;
}

bool Renderer::RenderTableRows(std::string_view rows, const TableResume& table, int width, std::string& out,
                               size_t* incomplete, size_t* columns, RenderBuffers& buffers) const {
  // Far below the count of short rows' cells after which the parser stops filling them.
  constexpr size_t kMaxCells = 1 << 16;
  if (width <= 0 || holdsReturnOrNul(rows) ||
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
    std::vector<std::vector<std::vector<Inline>>>& read = buffers.rows;
    std::vector<std::string>& cells = buffers.cells;
    size_t count = 0;
    bool plain = true;
    forEachLine(rows, [&](std::string_view line) {
      if (!plain || !rowCells(line, cells)) {
        plain = false;
        return;
      }
      if (count == read.size()) read.emplace_back();
      auto& row = read[count++];
      row.resize(std::min(cells.size(), table.columns));
      for (size_t i = 0; i < row.size() && plain; ++i) {
        row[i].clear();
        plain = cells[i].empty() || ParseInlines(cells[i], row[i], false);
      }
    });
    if (plain) {
      *columns = table.columns;
      NiceWriter writer(out, width, *prefixes_, supportsHyperlinks_, {});
      *incomplete = out.size();
      for (size_t r = 0; r < count; ++r) {
        *incomplete = out.size();
        writer.printRow(read[r], table.columns);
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
