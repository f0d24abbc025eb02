#include "worktable/pkg/progress/progress.h"

namespace norvak::worktable::progress {

std::string Line(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace norvak::worktable::progress
