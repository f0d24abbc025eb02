/*
 * Cuts a stream into lines through one growing buffer and decodes octal escapes in a single field.
 * ScanLines looks for a line feed from start onwards, hands out what lies before it, and reads
 * another chunk only when no whole line is left. The views it passes on point into that buffer, so
 * they hold only during the callback.
 */
#include "common/pkg/mountinfo/lines.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace norvak::mountinfo {

base::Error ScanLines(std::istream& in, const LineFunc& fn) {
  std::string buf;
  size_t start = 0;
  std::vector<char> chunk(8192);
  bool eof = false;
  while (true) {
    const size_t nl = buf.find('\n', start);
    // At the end of the stream the leftover bytes count as a last line; a text ending in a line
    // feed leaves none.
    if (nl != std::string::npos || (eof && start < buf.size())) {
      const size_t end = nl == std::string::npos ? buf.size() : nl;
      std::string_view line(buf.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl == std::string::npos ? buf.size() : nl + 1;
      bool stop = false;
      if (auto err = fn(line, stop)) return err;
      if (stop) return {};
      continue;
    }
    if (eof) return {};
    // Without a line feed in sight the buffer may hold no more than one longest line.
    if (buf.size() - start >= kMaxLine) return base::Error::New("bufio.Scanner: token too long");
    // Dropping the consumed lines first keeps the read size below above zero: what remains is
    // shorter than kMaxLine.
    buf.erase(0, start);
    start = 0;
    in.read(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), kMaxLine - buf.size())));
    buf.append(chunk.data(), static_cast<size_t>(in.gcount()));
    if (in.bad()) return base::Error::New("reading the mount table failed");
    eof = in.eof();
  }
}

base::Result<std::string> Unescape(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    if (field.size() - i < 4) return base::Errorf("bad escape sequence %q: too short", std::string(field.substr(i)));
    for (size_t k = 1; k <= 3; ++k) {
      if (!octal(field[i + k])) return base::Errorf("bad escape sequence %q: not a digit", std::string(field.substr(i, 3)));
    }
    // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank. Three octal digits reach 511, so the mask
    // keeps the low eight bits.
    const int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
    out.push_back(static_cast<char>(v & 0xff));
    i += 3;
  }
  return out;
}

}  // namespace norvak::mountinfo
