// powershell: the stand-in of Windows PowerShell as the extension manager runs it for the
// install commands of extensions' host programs. It records each call (in
// $NORVAK_STANDIN_RECORDS/powershell.jsonl) and understands the one form it is given:
//
//   powershell -Command Start-Process PowerShell -Wait [-Verb RunAs] -ArgumentList
//       "Set-Location -LiteralPath '<folder>'; <command>"
//
// The command runs in the folder with sh -c; with "-Verb RunAs" it goes through the elevation
// prompt's stand-in (elevate, beside this program), whose refusal fails the call. It also
// answers the disk-image query of the self-diagnosis,
//
//   powershell -NoProfile -Command "&{" "Get-DiskImage -ImagePath '<path>' | Select-Object
//       -Property FileSize, Size | ft -hidetableheaders" "}"
//
// from the file: the bytes its allocated blocks hold and its size, as the table prints them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "standins/launchrecord/launchrecord.h"

namespace {

// The length of the single quote at s[i] (PowerShell takes its four typographic single quotes
// for one too), or 0.
size_t quoteAt(const std::string& s, size_t i) {
  if (s[i] == '\'') return 1;
  for (const char* q : {"\u2018", "\u2019", "\u201a", "\u201b"}) {
    if (s.compare(i, 3, q) == 0) return 3;
  }
  return 0;
}

// The value of a single-quoted PowerShell literal at the start of s, and where it ends.
bool literal(const std::string& s, std::string& value, size_t& end) {
  if (s.empty() || quoteAt(s, 0) == 0) return false;
  for (size_t i = quoteAt(s, 0); i < s.size();) {
    const size_t q = quoteAt(s, i);
    if (q == 0) {
      value += s[i++];
      continue;
    }
    if (i + q < s.size() && quoteAt(s, i + q) > 0) {
      // A doubled quote stands for the second one.
      const size_t second = quoteAt(s, i + q);
      value += s.substr(i + q, second);
      i += q + second;
      continue;
    }
    end = i + q;
    return true;
  }
  return false;
}

int diskImage(const std::string& script) {
  const std::string prefix = "Get-DiskImage -ImagePath ";
  const std::string tail = " | Select-Object -Property FileSize, Size | ft -hidetableheaders";
  std::string path;
  size_t end = 0;
  if (!literal(script.substr(prefix.size()), path, end) || script.substr(prefix.size() + end) != tail) {
    std::fprintf(stderr, "powershell: unsupported call\n");
    return 1;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "Get-DiskImage : The system cannot find the file specified.\r\n");
    return 1;
  }
  std::printf("\r\n%lld %lld\r\n\r\n\r\n", static_cast<long long>(st.st_blocks) * 512,
              static_cast<long long>(st.st_size));
  return 0;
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
  // A lost record shows in the test that reads it.
  norvak::standins::launchrecord::Record("powershell", argc, argv).IgnoreError();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "-NoProfile" && args[1] == "-Command" && args[2] == "&{" && args[4] == "}" &&
      args[3].rfind("Get-DiskImage -ImagePath ", 0) == 0) {
    return diskImage(args[3]);
  }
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
