// powershell: the stand-in of Windows PowerShell as the extension manager runs it for the
// install commands of extensions' host programs. It records each call (in
// $NORVAK_STANDIN_RECORDS/powershell.jsonl) and understands the one form it is given:
//
//   powershell -Command Start-Process PowerShell -Wait [-Verb RunAs] -ArgumentList
//       "Set-Location -LiteralPath '<folder>'; <command>"
//
// The command runs in the folder with sh -c; with "-Verb RunAs" it goes through the elevation
// prompt's stand-in (elevate, beside this program), whose refusal fails the call.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "standins/launchrecord/launchrecord.h"

namespace {

// The folder of a single-quoted PowerShell literal at the start of s, and what follows it.
bool literal(const std::string& s, std::string& value, size_t& end) {
  if (s.empty() || s[0] != '\'') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '\'') {
      value += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\'') {
      value += '\'';
      ++i;
      continue;
    }
    end = i + 1;
    return true;
  }
  return false;
}

int run(std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execvp(cargv[0], cargv.data());
    std::perror("powershell: exec");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  (void)norvak::standins::launchrecord::Record("powershell", argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool elevated = false;
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-Verb" && i + 1 < args.size() && args[i + 1] == "RunAs") elevated = true;
    if (args[i] == "-ArgumentList" && i + 1 < args.size()) line = args[i + 1];
  }
  const std::string prefix = "Set-Location -LiteralPath ";
  std::string folder;
  size_t end = 0;
  if (line.rfind(prefix, 0) != 0 || !literal(line.substr(prefix.size()), folder, end)) {
    std::fprintf(stderr, "powershell: unsupported call\n");
    return 1;
  }
  std::string rest = line.substr(prefix.size() + end);
  if (rest.rfind("; ", 0) != 0) {
    std::fprintf(stderr, "powershell: unsupported call\n");
    return 1;
  }
  const std::string command = rest.substr(2);
  if (::chdir(folder.c_str()) != 0) {
    std::perror("powershell: Set-Location");
    return 1;
  }
  if (!elevated) return run({"/bin/sh", "-c", command});
  int report[2];
  if (::pipe2(report, 0) != 0) return 1;
  const std::string elevate =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "elevate" / "elevate").string();
  const std::string program = std::filesystem::exists(elevate) ? elevate : "elevate";
  int rc = run({program, "--report-fd", std::to_string(report[1]), "--", "/bin/sh", "-c", command});
  ::close(report[1]);
  char code[16] = {};
  ssize_t n = ::read(report[0], code, sizeof(code) - 1);
  ::close(report[0]);
  if (n > 0) {
    std::fprintf(stderr, "powershell: the elevation was refused (%s)\n", code);
    return 1;
  }
  return rc;
}
