// Room that the readers of Renderer fill on every call. A streamed answer renders a few bytes of
// its open block many times a second; its Progressive keeps one of these so those calls reuse
// the room of the last instead of allocating anew.
#pragma once

#include <string>
#include <vector>

#include "askmate/markdown/inlines.h"
#include "askmate/markdown/sourcelines.h"

namespace norvak::askmate::markdown {

struct RenderBuffers {
  std::vector<Inline> inlines;
  // A list's item lines; the inline text of each item, or of each cell of a table's head.
  std::vector<ItemLine> items;
  std::vector<std::vector<Inline>> texts;
  // A table line's cells as rowCells splits them (a delimiter line's: marks), and the inline
  // text of each cell of each row.
  std::vector<std::string> cells, marks;
  std::vector<std::vector<std::vector<Inline>>> rows;
};

}  // namespace norvak::askmate::markdown
