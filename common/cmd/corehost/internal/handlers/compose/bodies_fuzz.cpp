// The projects of a Compose bulk action as a peer sends them, and the command lines made of them:
// inside WSL the shell must read the folder and the name back exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/cmd/corehost/internal/handlers/compose/compose.h"

using namespace norvak::corehost::handlers::compose;

namespace {

// Reads one shell word made of single-quoted pieces and \' escapes, as the shell does.
bool unquote(const std::string& line, size_t& i, std::string& out) {
  out.clear();
  bool any = false;
  while (i < line.size() && line[i] != ' ') {
    if (line[i] == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      out += line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (line.compare(i, 2, "\\'") == 0) {
      out += '\'';
      i += 2;
    } else {
      return false;
    }
    any = true;
  }
  return any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Project> projects;
  if (norvak::base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), projects)) return 0;
  for (Project p : projects) {
    if (p.WslDistro.empty()) p.WslDistro = "d";
    ComposeCommand cmd = MakeComposeCommand("/bin/norvak", true, {"down", "--remove-orphans"}, p);
    const std::string& line = cmd.args.back();
    size_t i = 3;  // after "cd "
    std::string dir, name;
    if (!unquote(line, i, dir) || dir != p.ProjectDirectory) std::abort();
    const std::string middle = " && norvak compose --project-name ";
    if (line.compare(i, middle.size(), middle) != 0) std::abort();
    i += middle.size();
    if (!unquote(line, i, name) || name != p.ProjectName) std::abort();
    if (line.substr(i) != " down --remove-orphans") std::abort();
  }
  return 0;
}
