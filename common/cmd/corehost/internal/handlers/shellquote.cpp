#include "common/cmd/corehost/internal/handlers/shellquote.h"

namespace norvak::corehost::handlers {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

}  // namespace norvak::corehost::handlers
