// Any answer streamed in any pieces, with any number of ticks between them and perhaps a change
// of width on the way, is revealed frame by frame as the whole rendering of what came so far,
// cut where the reveal stands, and ends on the whole rendering.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "askmate/markdown/markdown.h"
#include "askmate/tui/reveal.h"
#include "askmate/tui/reveal_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::askmate;
  if (size < 4) return 0;
  const int firstWidth = 1 + data[0] % 48;
  const size_t piece = 1 + data[1] % 32;
  const int ticks = 1 + data[2] % 64;
  // The piece after which the width changes (none for 0), and to what.
  const size_t resizeAfter = data[3] % 8;
  const int newWidth = 1 + data[3] / 8 % 48;
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  static const markdown::Renderer plain(markdown::Theme{}, false);
  static const markdown::Renderer styled(markdown::ThemeFor(true), true);
  for (const markdown::Renderer* r : {&plain, &styled}) {
    int width = firstWidth;
    tui::Reveal reveal(*r, width);
    std::string whole;
    for (size_t at = 0, n = 1; at < text.size(); at += piece, ++n) {
      reveal.Append(text.substr(at, piece));
      if (n == resizeAfter) {
        width = newWidth;
        reveal.SetWidth(width);
      }
      whole = r->Render(text.substr(0, at + piece), width);
      for (int k = 0; k < ticks && reveal.Tick(); ++k)
        if (reveal.View() != tui::testing::cutAt(whole, reveal.Shown())) std::abort();
    }
    while (reveal.Tick())
      if (reveal.View() != tui::testing::cutAt(whole, reveal.Shown())) std::abort();
    if (reveal.View() != whole) std::abort();
  }
  return 0;
}
