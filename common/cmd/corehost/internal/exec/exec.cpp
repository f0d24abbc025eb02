/*
 * Builds commands for child processes whose environment is a filtered copy of this process's own.
 * Both Command overloads construct the base::Command and hand it to make, which locates the
 * command-line binary and runs the current environment through childEnvironment with that binary's
 * folder. The environment is read anew for each command, so a variable changed here reaches the
 * children made later.
 */
#include "common/cmd/corehost/internal/exec/exec.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "common/pkg/paths/paths.h"

extern char** environ;

namespace norvak::corehost::exec {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Lowering 12 characters is enough, as the longest prefix, "https_proxy=", has exactly 12.
// "No_Proxy=local" becomes "no_proxy=loc" and matches; "HTTP_PROXY_USER=u" becomes "http_proxy_u"
// and does not.
bool isProxyEntry(std::string_view entry) {
  std::string lower(entry.substr(0, 12));
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return startsWith(lower, "http_proxy=") || startsWith(lower, "https_proxy=") || startsWith(lower, "no_proxy=");
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

base::Result<std::unique_ptr<base::Command>> make(std::unique_ptr<base::Command> cmd) {
  auto cli = paths::InstallPaths().NorvakBinary();
  if (!cli.ok()) return cli.error();
  cmd->Env = childEnvironment(processEnvironment(), std::filesystem::path(*cli).parent_path().string());
  return cmd;
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& env, const std::string& cliDir) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (startsWith(entry, "NORVAK_HOST=") || isProxyEntry(entry)) continue;
    if (startsWith(entry, "PATH=")) {
      // This host's own list separator: the children are programs of this host, and the
      // Windows separator would glue the folder to the last entry here.
      out.push_back(entry + ":" + cliDir);
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

base::Result<std::unique_ptr<base::Command>> Command(const std::string& program, const std::vector<std::string>& args) {
  return make(std::make_unique<base::Command>(program, args));
}

base::Result<std::unique_ptr<base::Command>> Command(const base::Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args) {
  return make(std::make_unique<base::Command>(ctx, program, args));
}

}  // namespace norvak::corehost::exec
