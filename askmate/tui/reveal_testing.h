// What the reveal must show, for its tests and its fuzz target.
#pragma once

#include <cstddef>
#include <string>

namespace norvak::askmate::tui::testing {

// What a frame must show once n characters are shown: the whole rendering of the text so far up
// to its n-th character and the sequences after it that close a style or link, with a style or
// link that the cut leaves open closed.
inline std::string cutAt(const std::string& r, size_t n) {
  size_t seen = 0, i = 0;
  bool style = false, link = false;
  while (i < r.size()) {
    if (r[i] == '\x1b' && i + 1 < r.size() && r[i + 1] == '[') {
      size_t j = i + 2;
      while (j < r.size() && !(r[j] >= 0x40 && r[j] <= 0x7e)) ++j;
      const std::string params = r.substr(i + 2, j - i - 2);
      const bool opens = !(params.empty() || params == "0");
      if (opens && seen == n) break;
      style = opens;
      i = j + 1;
      continue;
    }
    if (r[i] == '\x1b' && i + 1 < r.size() && r[i + 1] == ']') {
      const size_t end = r.find("\x1b\\", i + 2);
      const bool opens = r.compare(i, 5, "\x1b]8;;") == 0 && i + 5 != end;
      if (opens && seen == n) break;
      link = opens;
      i = end + 2;
      continue;
    }
    if ((static_cast<unsigned char>(r[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  std::string out = r.substr(0, i);
  if (style) out += "\x1b[0m";
  if (link) out += "\x1b]8;;\x1b\\";
  return out;
}

}  // namespace norvak::askmate::tui::testing
