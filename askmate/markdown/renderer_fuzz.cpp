// Any text renders, at any width, into output that holds no control sequence but colours and
// hyperlinks; and rendering it piece by piece as it streams in gives, after every piece rendered,
// the same output as rendering what came so far whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "askmate/markdown/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::askmate::markdown;
  if (size < 2) return 0;
  const int width = data[0] % 50;
  const size_t step = 1 + data[1] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  static const Renderer plain(Theme{}, false);
  static const Renderer styled(ThemeFor(true), true);
  for (const Renderer* r : {&plain, &styled}) {
    const std::string whole = r->Render(text, width);
    for (size_t i = 0; i < whole.size(); ++i) {
      if (whole[i] != '\x1b') continue;
      if (i + 1 >= whole.size() || (whole[i + 1] != '[' && whole[i + 1] != ']' && whole[i + 1] != '\\')) std::abort();
    }
    Progressive p(*r, width);
    size_t settled = 0;
    std::string open;
    for (size_t i = 0; i < text.size(); i += step) {
      p.Append(text.substr(i, step));
      if ((i / step) % 3 == 2) continue;
      settled = p.Settled().size();
      open = p.Open();
      p.Refresh();
      if (p.Output() != r->Render(text.substr(0, i + step), width)) std::abort();
      // What the reveal trusts to keep its place: with the settled output as it was, the kept
      // bytes and what replaced them are the open output as it was.
      const size_t kept = p.Kept();
      if (p.Settled().size() == settled && kept > 0 &&
          (kept > open.size() || kept > p.Open().size() || open.compare(0, kept, p.Open(), 0, kept) != 0 ||
           open.compare(kept, std::string::npos, p.Replaced()) != 0))
        std::abort();
    }
    p.Refresh();
    if (p.Output() != whole) std::abort();
  }
  return 0;
}
