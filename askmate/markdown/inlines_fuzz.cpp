// Whatever line ParseInlines reads, cmark-gfm reads the same way: the same texts (joined as it
// joins them, from the same places of the line), code spans, emphasis, strong, strikethrough and
// links with the same destinations; and a paragraph whose last line grows by that text renders as
// it renders whole.
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "askmate/markdown/document.h"
#include "askmate/markdown/inlines.h"
#include "askmate/markdown/markdown.h"

namespace {

using norvak::askmate::markdown::Inline;

constexpr size_t kUnmapped = static_cast<size_t>(-1);

// Where a text starts in the line when its characters are the line's there, as the renderer
// decides whether a text maps onto the source.
size_t mappedStart(std::string_view line, size_t start, size_t end, std::string_view literal) {
  if (end <= start || start > line.size()) return kUnmapped;
  return line.substr(start, end - start) == literal ? start : kUnmapped;
}

struct Flat {
  Inline::Kind kind;
  std::string literal;
  size_t mapped;
  bool operator==(const Flat& o) const { return kind == o.kind && literal == o.literal && mapped == o.mapped; }
};

// The parser's nodes beneath the paragraph of source (line behind a lead of "a " or none), in
// ParseInlines' terms; false on a node it never makes.
bool flatten(cmark_node* parent, std::string_view source, size_t lead, bool top, std::vector<Flat>& out) {
  for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
    const char* lit = cmark_node_get_literal(n);
    std::string literal = lit ? lit : "";
    const char* type = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT: {
        const int first = cmark_node_get_start_column(n), last = cmark_node_get_end_column(n);
        size_t mapped = kUnmapped;
        if (top && cmark_node_get_start_line(n) == 1 && cmark_node_get_end_line(n) == 1 && first >= 1)
          mapped = mappedStart(source, static_cast<size_t>(first - 1), static_cast<size_t>(std::max(last, 0)), literal);
        size_t skip = 0;
        if (lead != 0 && top && out.empty() && literal.rfind("a ", 0) == 0) skip = lead;
        literal.erase(0, skip);
        if (mapped != kUnmapped) mapped = mapped + skip - lead;
        if (!top) mapped = kUnmapped;
        if (!literal.empty()) out.push_back({Inline::Text, literal, mapped});
        break;
      }
      case CMARK_NODE_CODE: out.push_back({Inline::Code, literal, kUnmapped}); break;
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG:
      case CMARK_NODE_LINK: {
        const cmark_node_type t = cmark_node_get_type(n);
        const char* url = t == CMARK_NODE_LINK ? cmark_node_get_url(n) : nullptr;
        out.push_back({t == CMARK_NODE_EMPH ? Inline::Emph : t == CMARK_NODE_STRONG ? Inline::Strong : Inline::Link,
                       url ? url : "", kUnmapped});
        if (!flatten(n, source, lead, false, out)) return false;
        out.push_back({Inline::End, "", kUnmapped});
        break;
      }
      default:
        if (std::strcmp(type, "strikethrough") != 0) return false;
        out.push_back({Inline::Strike, "", kUnmapped});
        if (!flatten(n, source, lead, false, out)) return false;
        out.push_back({Inline::End, "", kUnmapped});
        break;
    }
  }
  return true;
}

void dump(const char* what, const std::vector<Flat>& f) {
  std::fprintf(stderr, "%s:\n", what);
  for (const auto& e : f) std::fprintf(stderr, "  %d [%s] %zu\n", e.kind, e.literal.c_str(), e.mapped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::askmate::markdown;
  if (size < 1) return 0;
  const int width = 1 + data[0] % 40;
  const std::string_view untrimmed(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view line = untrimmed;
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  // "a " alone would lose its blank: an empty line is no line ParseInlines is asked about.
  std::vector<Inline> inlines;
  if (line.empty() || !ParseInlines(line, inlines)) return 0;
  // The line after words and a blank, and as a paragraph of its own where it starts like one.
  const unsigned char first = static_cast<unsigned char>(line[0]);
  const bool starts = (first | 0x20) >= 'a' && (first | 0x20) <= 'z';
  for (const bool goesOn : {true, false}) {
    if (!goesOn && (!starts || !ParseInlines(line, inlines, false))) break;
    std::vector<Flat> got;
    int depth = 0;
    for (const Inline& e : inlines) {
      const bool top = depth == 0;
      if (e.kind == Inline::End) --depth;
      if (e.kind != Inline::Text && e.kind != Inline::Code && e.kind != Inline::End) ++depth;
      got.push_back({e.kind, e.literal,
                     e.kind == Inline::Text && top ? mappedStart(line, e.start, e.end, e.literal) : kUnmapped});
    }
    const size_t lead = goesOn ? 2 : 0;
    const std::string source = (goesOn ? "a " : "") + std::string(line);
    std::vector<Flat> want;
    {
      Document doc = parse(source);
      cmark_node* paragraph = cmark_node_first_child(doc.get());
      if (!paragraph || cmark_node_next(paragraph) || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH ||
          !flatten(paragraph, source, lead, true, want)) {
        std::fprintf(stderr, "not one paragraph of inlines it reads: [%s]\n", source.c_str());
        std::abort();
      }
    }
    if (got != want) {
      std::fprintf(stderr, "line [%s]\n", source.c_str());
      dump("read", got);
      dump("parser", want);
      std::abort();
    }
  }
  static const Renderer plain(Theme{}, false);
  static const Renderer styled(ThemeFor(true), true);
  for (const Renderer* r : {&plain, &styled}) {
    Progressive p(*r, width);
    p.Append("x y ");
    p.Refresh();
    p.Append(untrimmed);
    p.Refresh();
    if (p.Output() != r->Render("x y " + std::string(untrimmed), width)) {
      std::fprintf(stderr, "rendering differs for [%.*s] at %d\n", static_cast<int>(untrimmed.size()), untrimmed.data(), width);
      std::abort();
    }
  }
  return 0;
}
