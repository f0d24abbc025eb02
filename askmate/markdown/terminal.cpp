/*
 * Guesses from environment variables what the terminal can show. AutoTheme turns the background
 * colour found there into a choice between the two themes of ThemeFor, and SupportsHyperlinks
 * compares the version ParseVersion reads with a minimum for the terminal named. Nothing is
 * cached: each call reads the environment again. Where the variables say nothing, the answers are
 * a dark background and working hyperlinks.
 */
#include <charconv>
#include <string>

#include "askmate/markdown/markdown.h"
#include "platform/env.h"

namespace norvak::askmate::markdown {

namespace {

// Reads an optionally signed decimal number at the front of s, as a %d conversion does.
bool scanInt(std::string_view& s, int& out) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars takes a minus sign but no plus, so the plus is skipped here.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // No digits or a number too large for int: s stays as it was.
  if (ec != std::errc()) return false;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  return true;
}

}  // namespace

// "1.72.2" gives {1, 72}, and "3.x" gives {3, 0}; a text with no number in front gives {0, 0}.
std::pair<int, int> ParseVersion(std::string_view text) {
  int major = 0, minor = 0;
  if (!scanInt(text, major)) return {0, 0};
  if (text.empty() || text.front() != '.') return {major, 0};
  text.remove_prefix(1);
  if (!scanInt(text, minor)) minor = 0;
  return {major, minor};
}

Theme ThemeFor(bool darkBackground) {
  Theme t;
  t.Hyperlink = darkBackground ? "#3b8eea" : "36";
  t.Heading = "35";
  t.CodeSpanForeground = "203";
  t.CodeSpanBackground = darkBackground ? "236" : "254";
  t.Glow = "35";
  return t;
}

Theme AutoTheme() {
  // COLORFGBG is "foreground;background" (some terminals put a field between): the last
  // field is the background's palette number; 7 and 9 to 15 are the light ones.
  bool dark = true;
  std::string v = platform::Getenv("COLORFGBG");
  if (auto semi = v.rfind(';'); semi != std::string::npos) {
    std::string_view bg(v);
    bg.remove_prefix(semi + 1);
    int n = 0;
    auto [ptr, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), n);
    // "0;15" gives light, "15;default;0" dark. A last field that is not wholly a number leaves
    // dark true.
    if (ec == std::errc() && ptr == bg.data() + bg.size()) dark = !(n == 7 || (n >= 9 && n <= 15));
  }
  return ThemeFor(dark);
}

bool SupportsHyperlinks() {
  // VTE_VERSION, when set, decides alone, before TERM_PROGRAM is looked at.
  if (auto vte = platform::LookupEnv("VTE_VERSION")) return ParseVersion(*vte).first > 5000;
  if (auto program = platform::LookupEnv("TERM_PROGRAM")) {
    auto [major, minor] = ParseVersion(platform::Getenv("TERM_PROGRAM_VERSION"));
    if (*program == "rio" || *program == "Tabby" || *program == "ghostty") return true;
    if (*program == "Hyper") return false;
    if (*program == "vscode") return major > 1 || (major == 1 && minor >= 72);
    if (*program == "WezTerm") return major >= 20200620;
    if (*program == "iTerm.app") return major > 3 || (major == 3 && minor >= 1);
  }
  return true;
}

std::string TerminalType() {
  std::string out;
  for (const char* name : {"VTE_VERSION", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "TERMINAL_EMULATOR"}) {
    auto v = platform::LookupEnv(name);
    if (!v) continue;
    if (!out.empty()) out.append(", ");
    out.append(name).append("=").append(*v);
  }
  return out;
}

}  // namespace norvak::askmate::markdown
