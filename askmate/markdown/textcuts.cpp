/*
 * Filters control bytes out of text and finds where a long word may be cut. The writer tests a
 * text with clean and pays for the copy keepOnlySgr makes only when that fails. The cutting
 * functions rely on this filtering: they take every escape byte for the start of a whole colour
 * sequence ending in "m".
 */
#include "askmate/markdown/textcuts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norvak::askmate::markdown {

namespace {

// The length of the longest prefix of at most n bytes that ends on a character boundary.
size_t characterPrefix(std::string_view s, size_t n) {
  // Also keeps s[n] below within bounds.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// One past the end of the colour sequence that starts at i (the text keeps only whole ones).
size_t sequenceEnd(std::string_view s, size_t i) { return std::min(s.find('m', i), s.size() - 1) + 1; }

}  // namespace

size_t controlFreeWords(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  // The usual bit tricks: a byte below 0x20, a byte equal to 0x7f.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    const uint64_t del = w ^ (0x7f * kOnes);
    // Subtracting 0x20 sets the high bit of a smaller byte (0x1b becomes 0xfb), and ~w rules out
    // bytes from 0x80 up, so UTF-8 passes. The xor made DEL zero, which the second half finds
    // alike.
    if ((((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHighBits) break;
  }
  return i;
}

bool clean(std::string_view text) {
  // Tabs and line ends stop the word scan though they are allowed, so the rest is tested byte by
  // byte.
  for (size_t i = controlFreeWords(text); i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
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
      // Any other sequence loses just its escape byte: "\x1b[2J" leaves "[2J" as text.
      if (j < text.size() && text[j] == 'm') {
        out.append(text.substr(i, j + 1 - i));
        i = j;
      }
    }
  }
  return out;
}

size_t cutPrefix(std::string_view s, size_t n) {
  n = characterPrefix(s, n);
  for (size_t i = s.find('\x1b'); i != std::string_view::npos && i < n; i = s.find('\x1b', i + 1)) {
    const size_t end = sequenceEnd(s, i);
    // With "ab\x1b[31mcd" and n = 4 the sequence fills bytes 2 to 6, so the cut falls back to 2.
    // The result may be 0; the writer then starts a new line or takes firstUnit.
    if (end > n) return i;
    i = end - 1;
  }
  return n;
}

// s must not be empty.
size_t firstUnit(std::string_view s) {
  if (s[0] == '\x1b') return sequenceEnd(s, 0);
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string safeDestination(std::string_view u) {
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

}  // namespace norvak::askmate::markdown
