/*
 * Builds one parameter string from the attributes, colours first and then the flags, and wraps the
 * text in it. AppendStyled drives this: buildCodes collects the parameters and hands each colour
 * to AppendColorCodes. A string still empty at the end means nothing applied, so the text goes out
 * bare.
 */
#include "cli/tui/sgr.h"

#include <charconv>

namespace norvak::cli::tui {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendParam(std::string& codes, std::string_view param) {
  if (!codes.empty()) codes.push_back(';');
  codes.append(param);
}

void appendNumber(std::string& codes, int n) {
  // The numbers passed here reach at most 255, so eight bytes are enough and the conversion's
  // error goes unread.
  char buf[8];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  codes.append(buf, end);
}

void buildCodes(std::string& codes, const Attributes& attrs) {
  AppendColorCodes(codes, attrs.Foreground, false);
  AppendColorCodes(codes, attrs.Background, true);
  if (attrs.Bold) appendParam(codes, "1");
  if (attrs.Italic) appendParam(codes, "3");
  if (attrs.Underline) appendParam(codes, "4");
  if (attrs.CrossedOut) appendParam(codes, "9");
}

}  // namespace

bool AppendColorCodes(std::string& codes, std::string_view color, bool background) {
  if (color.empty()) return false;
  if (color.front() == '#') {
    if (color.size() != 7) return false;
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
      // Each pair of digits makes one channel: "75" in "#75FB4C" gives 7 * 16 + 5 = 117.
      int hi = hexDigit(color[1 + 2 * i]), lo = hexDigit(color[2 + 2 * i]);
      if (hi < 0 || lo < 0) return false;
      rgb[i] = hi * 16 + lo;
    }
    std::string param = background ? "48;2" : "38;2";
    for (int v : rgb) {
      param.push_back(';');
      appendNumber(param, v);
    }
    appendParam(codes, param);
    return true;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(color.data(), color.data() + color.size(), n);
  // Parsing stops at the first character that is no digit, so the end check is what refuses "12x".
  if (ec != std::errc() || end != color.data() + color.size() || n < 0 || n > 255) return false;
  std::string param;
  if (n < 8) {
    appendNumber(param, (background ? 40 : 30) + n);
  } else if (n < 16) {
    // The bright codes start at 8: foreground 9 gives 90 + 9 - 8 = 91, background 15 gives 107.
    appendNumber(param, (background ? 100 : 90) + n - 8);
  } else {
    param = background ? "48;5;" : "38;5;";
    appendNumber(param, n);
  }
  appendParam(codes, param);
  return true;
}

void AppendStyled(std::string& out, const Attributes& attrs, std::string_view text) {
  std::string codes;
  buildCodes(codes, attrs);
  if (codes.empty()) {
    out.append(text);
    return;
  }
  out.append("\x1b[").append(codes).append("m").append(text).append("\x1b[0m");
}

std::string Styled(const Attributes& attrs, std::string_view text) {
  std::string out;
  AppendStyled(out, attrs, text);
  return out;
}

}  // namespace norvak::cli::tui
