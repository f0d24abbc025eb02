#include "standins/norvakcli/composerun.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/process.h"

namespace norvak::standins::norvakcli {
namespace fs = std::filesystem;
namespace {

using Args = std::vector<std::string>;

// podman-compose prints its own progress on its standard output and ends with 0 whatever the
// container's status. So it runs with its output on this program's error stream and with this
// program as its podman: started so, this program runs podman with the service's container's
// output on the caller's descriptor (reopened through /proc, which holds for a pipe, a file or
// a terminal) and leaves the container's exit status in a file.
constexpr const char* kOutputEnv = "NORVAKCLI_RUN_OUTPUT";
constexpr const char* kStatusEnv = "NORVAKCLI_RUN_STATUS";

// The flags of podman-compose's "run" that take a value.
bool takesValue(const std::string& flag) {
  static const std::set<std::string> kFlags = {"--name", "--entrypoint", "-e", "--env",     "-l", "--label",
                                               "-u",     "--user",       "-p", "--publish", "-v", "--volume",
                                               "-w",     "--workdir"};
  return kFlags.count(flag) != 0;
}

// Whether the service needs other services of the files. podman-compose's "run" of a service
// that needs none starts every service of the project beside it, so such a run goes without.
base::Result<bool> hasDependencies(const std::vector<std::string>& files, const std::string& service) {
  for (const auto& file : files) {
    try {
      YAML::Node doc = YAML::LoadFile(file);
      YAML::Node svc = doc.IsMap() && doc["services"].IsMap() ? doc["services"][service] : YAML::Node();
      if (svc.IsMap() && svc["depends_on"] && svc["depends_on"].size() > 0) return true;
    } catch (const YAML::Exception& e) {
      return base::Errorf("compose run: reading %s: %s", file, e.what());
    }
  }
  return false;
}

}  // namespace

base::Result<int> ComposeRun(const std::string& socket, const std::string& project, const std::vector<std::string>& files,
                             const std::vector<std::string>& runArgs) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("compose run: this program's path: %s", ec.message());
  Args global = {"--podman-path", self.string()};
  if (!project.empty()) global.insert(global.end(), {"-p", project});
  for (const auto& f : files) global.insert(global.end(), {"-f", f});
  Args flags, command;
  std::string service;
  bool tty = false;
  for (size_t i = 1; i < runArgs.size(); ++i) {
    const std::string& a = runArgs[i];
    if (!service.empty()) {
      command.push_back(a);
    } else if (a == "-i" || a == "--interactive" || a == "-T") {
      // podman-compose keeps the input open always; no terminal is added below unless asked for.
    } else if (a == "-t" || a == "--tty") {
      tty = true;
    } else if (a == "--pull" && i + 1 < runArgs.size()) {
      global.push_back("--podman-run-args=--pull=" + runArgs[++i]);
    } else if (a.starts_with("--pull=")) {
      global.push_back("--podman-run-args=" + a);
    } else if (takesValue(a) && i + 1 < runArgs.size()) {
      flags.insert(flags.end(), {a, runArgs[++i]});
    } else if (a.starts_with("-")) {
      flags.push_back(a);
    } else {
      service = a;
    }
  }
  if (service.empty()) return base::Error::New("compose run: no service");
  auto needs = hasDependencies(files, service);
  if (!needs.ok()) return needs.error();
  Args args = global;
  args.push_back("run");
  if (!tty) args.push_back("-T");
  if (!*needs) args.push_back("--no-deps");
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(service);
  args.insert(args.end(), command.begin(), command.end());

  // The container's status, written by this program as podman-compose's podman; empty until then.
  char status[] = "/tmp/norvakcli-run-status-XXXXXX";
  const int fd = ::mkostemp(status, O_CLOEXEC);
  if (fd < 0) return base::Errorf("compose run: a file for the status: %s", std::strerror(errno));
  ::close(fd);
  struct Remove {
    const char* path;
    ~Remove() { ::unlink(path); }
  } remove{status};
  // This process only runs the tool now: its own environment is the child's.
  ::setenv("CONTAINER_HOST", socket.c_str(), 1);
  ::setenv(kOutputEnv, base::Sprintf("/proc/%d/fd/%d", ::getpid(), STDOUT_FILENO).c_str(), 1);
  ::setenv(kStatusEnv, status, 1);
  base::Command pc("podman-compose", args);
  pc.Stdin = base::Stdio::Inherit();
  pc.Stdout = base::Stdio::Fd(STDERR_FILENO);
  pc.Stderr = base::Stdio::Inherit();
  base::Error failed = pc.Run();
  std::ifstream in(status);
  int code = -1;
  if (in >> code) return code;
  if (failed) return base::Wrap(failed, "compose run");
  return base::Errorf("compose run: the container of %s never ran", service);
}

std::optional<int> RunAsComposePodman(int argc, char** argv) {
  const char* out = ::getenv(kOutputEnv);
  const char* status = ::getenv(kStatusEnv);
  if (out == nullptr || status == nullptr) return std::nullopt;
  const std::string outPath = out, statusPath = status;
  ::unsetenv(kOutputEnv);
  ::unsetenv(kStatusEnv);
  Args args(argv + 1, argv + argc);
  bool detached = false;
  for (const auto& a : args) detached = detached || a == "-d" || a == "--detach";
  if (args.size() > 2 && args[0] == "network" && args[1] == "create") {
    // Two runs of one project side by side both find its network missing and both make it;
    // podman-compose gives up on the one that comes second, though the network is there.
    base::Command create("podman", args);
    create.Stdout = base::Stdio::Inherit();
    create.Stderr = base::Stdio::Inherit();
    if (!create.Run()) return 0;
    base::Command exists("podman", {"network", "exists", args.back()});
    return exists.Run() ? (create.ExitCode() > 0 ? create.ExitCode() : 125) : 0;
  }
  if (args.empty() || args[0] != "run" || detached) {
    // Everything else podman-compose asks (its checks, the networks, the services the one run
    // needs) is podman's own business.
    std::vector<char*> argvp{const_cast<char*>("podman")};
    for (auto& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    ::execvp("podman", argvp.data());
    std::fprintf(stderr, "compose run: podman: %s\n", std::strerror(errno));
    return 127;
  }
  const int fd = ::open(outPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "compose run: the caller's output %s: %s\n", outPath.c_str(), std::strerror(errno));
    return 125;
  }
  base::Command podman("podman", args);
  podman.Stdin = base::Stdio::Inherit();
  podman.Stdout = base::Stdio::Fd(fd);
  podman.Stderr = base::Stdio::Inherit();
  base::Error err = podman.Run();
  ::close(fd);
  int code = podman.ExitCode();
  if (err && code <= 0) {
    std::fprintf(stderr, "compose run: %s\n", err.Message().c_str());
    code = 125;
  }
  std::ofstream(statusPath) << code << "\n";
  return code;
}

}  // namespace norvak::standins::norvakcli
