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

base::Error fileLogger::Log(std::string_view text) {
  auto n = file_->WriteString(Line(text));
  return n ? base::Error{} : n.error();
}

base::Result<size_t> fileLogger::Write(std::string_view bytes) {
  auto n = file_->Write(Line(bytes));
  if (!n) return n.error();
  return bytes.size();
}

base::Result<std::pair<std::unique_ptr<Logger>, std::function<base::Error()>>> NewFileLogger(
    store::Store& s, const devenvs::DevEnv& env) {
  auto opened = s.OpenLogFile(env);
  if (!opened) return base::Wrap(opened.error(), "creating file logger");
  std::shared_ptr<store::LogWriter> file = std::move(*opened);
  return std::make_pair(std::unique_ptr<Logger>(std::make_unique<fileLogger>(file)),
                        std::function<base::Error()>([file] { return file->Close(); }));
}

}  // namespace norvak::worktable::progress
