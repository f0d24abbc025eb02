/*
 * Wraps text in a style's codes and a reset.
 */
#include "cli/tui/tui.h"

namespace norvak::cli::tui {

std::string Style::Render(std::string_view text) const {
  std::string out = "\x1b[";
  out.append(codes_).append("m").append(text).append("\x1b[0m");
  return out;
}

const std::string& InfoHeader() {
  // Built on the first call; later calls return the same string.
  static const std::string header =
      Style("30;106;1").Render("i") + " " + Style("96;1").Render("Info → ");
  return header;
}

}  // namespace norvak::cli::tui
