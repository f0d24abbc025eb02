// JSON strings as Go writes them: UTF-8 read and written rune by rune, and the escaper.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_encode.h"
#include "base/json_scan.h"

namespace norvak::base::json::detail {

size_t DecodeRune(const unsigned char* p, size_t n, uint32_t& r) {
  unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xc0) == 0x80; };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  r = 0xfffd;
  if (c < 0xc2 || c > 0xf4) return 1;
  if (c < 0xe0) {
    if (!cont(1)) return 1;
    r = ((c & 0x1fu) << 6) | (p[1] & 0x3fu);
    return 2;
  }
  if (c < 0xf0) {
    if (!cont(1) || !cont(2)) return 1;
    if ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f)) return 1;  // overlong, surrogate
    r = ((c & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
    return 3;
  }
  if (!cont(1) || !cont(2) || !cont(3)) return 1;
  if ((c == 0xf0 && p[1] < 0x90) || (c == 0xf4 && p[1] > 0x8f)) return 1;
  r = ((c & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) | (p[3] & 0x3fu);
  return 4;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What the string escaper does with a byte: most bytes of most strings pass as they are, so a
// single load per byte decides, and a run of passing bytes is copied at once.
enum ByteClass : uint8_t { kPass, kEscape, kMultiByte };

constexpr std::array<ByteClass, 256> ByteClasses(bool escapeHTML) {
  std::array<ByteClass, 256> t{};
  for (int b = 0; b < 256; b++) {
    if (b < 0x20 || b == '"' || b == '\\' || (escapeHTML && (b == '<' || b == '>' || b == '&'))) t[b] = kEscape;
    else if (b >= 0x80) t[b] = kMultiByte;
    else t[b] = kPass;
  }
  return t;
}
constexpr std::array<ByteClass, 256> kClassesHTML = ByteClasses(true);
constexpr std::array<ByteClass, 256> kClassesPlain = ByteClasses(false);

// The two-byte escapes Go writes; 0 where it writes \u00XX.
constexpr std::array<char, 0x60> kShortEscapes = [] {
  std::array<char, 0x60> t{};
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view src, bool escape_html) {
  out.push_back('"');
  const auto& classes = escape_html ? kClassesHTML : kClassesPlain;
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const ByteClass c = classes[s[i]];
    if (c == kPass) {
      i++;
      continue;
    }
    uint32_t r = 0;
    size_t size = 1;
    if (c == kMultiByte) {
      size = DecodeRune(s + i, n - i, r);
      const bool invalid = r == 0xfffd && size == 1;
      // Line and paragraph separators end lines in JavaScript; any other valid sequence passes.
      if (!invalid && r != 0x2028 && r != 0x2029) {
        i += size;
        continue;
      }
    }
    out.append(src.data() + start, i - start);
    const unsigned char b = s[i];
    if (c == kMultiByte) {
      if (size == 1) {
        out.append("\\ufffd");
      } else {
        const char u[6] = {'\\', 'u', '2', '0', '2', kHex[r & 0xf]};
        out.append(u, 6);
      }
    } else if (char e = b < kShortEscapes.size() ? kShortEscapes[b] : 0) {
      const char pair[2] = {'\\', e};
      out.append(pair, 2);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
      out.append(u, 6);
    }
    i += size;
    start = i;
  }
  out.append(src.data() + start, n - start);
  out.push_back('"');
}

}  // namespace norvak::base::json::detail
