#include "worktable/pkg/progress/progress.h"

namespace norvak::worktable::progress {

std::string Line(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

base::Error MemoryLogger::Log(std::string_view text) {
  lines += Line(text);
  return {};
}

base::Result<size_t> MemoryLogger::Write(std::string_view bytes) {
  lines += bytes;
  return bytes.size();
}

}  // namespace norvak::worktable::progress
