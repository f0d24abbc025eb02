/*
 * Matches '/'-separated paths against glob patterns by backtracking, with nothing compiled
 * beforehand. MatchGlob first expands braces, one group at a time, into candidate patterns. A
 * candidate holding a double star is split into components so that "**" can take several of them;
 * otherwise MatchNameAt goes over the whole text in one piece. ValidateGlob walks a pattern by the
 * same escape and class rules and should accept it before it is matched. No state is kept between
 * calls.
 */
#include "sync/pkg/synchronization/core/ignore/glob.h"

#include <string>
#include <vector>

namespace norvak::sync::core::ignore {

namespace {

base::Error BadPattern() { return base::Error::New("syntax error in pattern"); }

// One code point (an invalid byte counts as one character), advancing i.
char32_t Next(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) {
    i++;
    return c;
  }
  // The mask drops the length bits of the lead byte. For the bytes c3 a9, n is 2, the mask 0x1f
  // leaves 3, and the loop gives 3 * 64 + 0x29 = 0xe9.
  char32_t cp = c & (0x7f >> n);
  for (int k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      i++;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += n;
  return cp;
}

// A class starting at p[i] == '['; on success i is past ']' and matched says whether c is in it.
bool MatchClass(std::string_view p, size_t& i, char32_t c, bool& matched) {
  i++;
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    i++;
  }
  bool in = false, first = true;
  while (true) {
    if (i >= p.size()) return false;
    // A ']' directly after the opening or the negation is a plain member, so "[]a]" holds ']' and
    // 'a', and "[]" is unclosed.
    if (p[i] == ']' && !first) {
      i++;
      break;
    }
    first = false;
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    }
    char32_t lo = Next(p, i), hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      i++;
      if (p[i] == '\\' && ++i >= p.size()) return false;
      hi = Next(p, i);
      if (hi < lo) return false;
    }
    if (lo <= c && c <= hi) in = true;
  }
  matched = in != negated;
  return true;
}

bool SkipClass(std::string_view p, size_t& i) {
  bool ignored;
  // The character does not matter here; the call is for the syntax check and for moving i past the
  // class.
  return MatchClass(p, i, 0, ignored);
}

// Backtracking match of one component; '*' runs never cross '/'.
bool MatchNameAt(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') pi++;
      if (pi == p.size()) return s.find('/', si) == std::string_view::npos;
      // Each possible end of the star is tried, one whole character at a time, up to the next '/'
      // or the end. For "a*c" on "abbc" the rest "c" is tried at offsets 1, 2 and 3 and fits at 3.
      for (size_t k = si;; ) {
        if (MatchNameAt(p, pi, s, k)) return true;
        if (k >= s.size() || s[k] == '/') return false;
        Next(s, k);
      }
    }
    if (si >= s.size()) return false;
    if (c == '?') {
      if (s[si] == '/') return false;
      pi++;
      Next(s, si);
      continue;
    }
    if (c == '[') {
      if (s[si] == '/') return false;
      bool matched;
      char32_t sc = Next(s, si);
      if (!MatchClass(p, pi, sc, matched) || !matched) return false;
      continue;
    }
    if (c == '\\') {
      if (++pi >= p.size()) return false;
      c = p[pi];
    }
    if (s[si] != c) return false;
    pi++;
    si++;
  }
  return si == s.size();
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool MatchComponents(const std::vector<std::string_view>& p, size_t i, const std::vector<std::string_view>& s,
                     size_t j) {
  if (i == p.size()) return j == s.size();
  // Only a component that is exactly "**" spans components; in "a**" the stars act as one '*'.
  if (p[i] == "**") {
    // Consecutive double stars are one.
    while (i + 1 < p.size() && p[i + 1] == "**") i++;
    for (size_t k = j; k <= s.size(); k++)
      if (MatchComponents(p, i + 1, s, k)) return true;
    return false;
  }
  if (j == s.size()) return false;
  return MatchNameAt(p[i], 0, s[j], 0) && MatchComponents(p, i + 1, s, j + 1);
}

bool MatchNoBraces(std::string_view pattern, std::string_view path) {
  if (pattern.find("**") == std::string_view::npos) {
    // Without double stars the components line up one to one, and no '*' crosses '/'.
    return MatchNameAt(pattern, 0, path, 0);
  }
  return MatchComponents(Split(pattern), 0, path.empty() ? std::vector<std::string_view>{} : Split(path), 0);
}

// The first top-level '{' and its matching '}', skipping escapes and classes.
bool FindBraces(std::string_view p, size_t& open, size_t& close) {
  int depth = 0;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      if (!SkipClass(p, i)) return false;
      continue;
    }
    if (c == '{') {
      if (depth++ == 0) open = i;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) {
        close = i;
        return true;
      }
    }
    i++;
  }
  return false;
}

bool MatchWithBraces(std::string_view pattern, std::string_view path) {
  size_t open = 0, close = 0;
  if (!FindBraces(pattern, open, close)) return MatchNoBraces(pattern, path);
  std::string_view prefix = pattern.substr(0, open), suffix = pattern.substr(close + 1);
  std::string_view inner = pattern.substr(open + 1, close - open - 1);
  int depth = 0;
  size_t start = 0;
  // The end of inner acts as a last comma. For "x{a,b{c,d}}" the comma at depth 1 is passed over,
  // so the candidates are "xa" and "xb{c,d}", and the recursive call expands the second.
  for (size_t i = 0; i <= inner.size(); i++) {
    if (i < inner.size()) {
      char c = inner[i];
      if (c == '\\') {
        i++;
        continue;
      }
      if (c == '[') {
        size_t j = i;
        if (SkipClass(inner, j)) i = j - 1;
        continue;
      }
      if (c == '{') depth++;
      if (c == '}') depth--;
      if (c != ',' || depth != 0) continue;
    }
    std::string candidate;
    candidate.reserve(pattern.size());
    candidate.append(prefix).append(inner.substr(start, i - start)).append(suffix);
    if (MatchWithBraces(candidate, path)) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

base::Error ValidateGlob(std::string_view p, bool withBraces) {
  int depth = 0;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return BadPattern();
      i += 2;
      continue;
    }
    if (c == '[') {
      if (!SkipClass(p, i)) return BadPattern();
      continue;
    }
    if (withBraces) {
      if (c == '{') depth++;
      // An unmatched '}' is literal, as in FindBraces, and must not drive depth below zero.
      if (c == '}' && depth > 0) depth--;
    }
    i++;
  }
  if (depth != 0) return BadPattern();
  return {};
}

bool MatchGlob(std::string_view pattern, std::string_view path) { return MatchWithBraces(pattern, path); }

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool MatchName(std::string_view pattern, std::string_view name) { return MatchNameAt(pattern, 0, name, 0); }

}  // namespace norvak::sync::core::ignore
