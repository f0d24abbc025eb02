/*
 * Record packs one process start into a Launch and appends it as a line of JSON to the program's
 * file; Read turns such a file back into Launches in file order. The file is all they share.
 */
#include "standins/launchrecord/launchrecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "base/json.h"

extern char** environ;

namespace norvak::standins::launchrecord {

base::Error Record(const std::string& program, int argc, char** argv) {
  const char* dir = std::getenv("NORVAK_STANDIN_RECORDS");
  if (!dir || !*dir) return {};
  Launch l;
  l.Argv.assign(argv, argv + argc);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Cutting at the first '=' turns PATH=/bin into PATH; an entry without one is kept whole,
    // since find then returns npos.
    l.Env.push_back(entry.substr(0, entry.find('=')));
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) l.Cwd = cwd;
  auto line = base::json::Marshal(l);
  if (!line.ok()) return line.error();
  const std::string path = std::string(dir) + "/" + program + ".jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrno("open", path, errno);
  *line += "\n";
  // One write per line: appends of concurrent starts never interleave.
  ssize_t n = ::write(fd, line->data(), line->size());
  // Saved before close, which may change errno itself.
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line->size())) return base::PathErrno("write", path, e);
  return {};
}

std::vector<Launch> Read(const std::string& file) {
  std::vector<Launch> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    Launch l;
    // Unmarshal's error tests true on failure, so a line that does not parse is skipped.
    if (!base::json::Unmarshal(line, l)) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace norvak::standins::launchrecord
