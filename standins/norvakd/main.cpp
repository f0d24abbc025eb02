// norvakd on this machine: maps its flags and daemon.json onto podman's API service and
// becomes that service.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "standins/norvakd/daemon.h"

using namespace norvak;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string daemon_json;
  if (auto path = standins::norvakd::ConfigFile(args); !path.empty()) {
    std::ifstream in(path);
    if (!in) {
      std::fprintf(stderr, "norvakd: reading %s failed\n", path.c_str());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    daemon_json = ss.str();
  }
  auto podman = base::LookPath("podman");
  if (!podman) {
    std::fprintf(stderr, "norvakd: %s\n", podman.error().Message().c_str());
    return 1;
  }
  auto plan = standins::norvakd::MakePlan(args, daemon_json, *podman);
  if (!plan) {
    std::fprintf(stderr, "norvakd: %s\n", plan.error().Message().c_str());
    return 2;
  }
  for (const auto& i : plan->ignored) std::fprintf(stderr, "norvakd: %s has no effect on this engine\n", i.c_str());
  // The configuration lives with the service's own state, readable by its owner only.
  const char* state = std::getenv("NORVAKD_STATE_DIR");
  std::string dir = state && *state ? state : "/run/norvakd";
  std::filesystem::create_directories(dir);
  std::string conf = dir + "/containers.conf";
  {
    int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::write(fd, plan->containers_conf.data(), plan->containers_conf.size()) < 0) {
      std::perror("norvakd: writing containers.conf");
      return 1;
    }
    ::close(fd);
  }
  ::setenv("CONTAINERS_CONF", conf.c_str(), 1);
  std::error_code made;
  std::filesystem::create_directories(plan->networks_dir, made);
  if (made) {
    std::fprintf(stderr, "norvakd: making %s: %s\n", plan->networks_dir.c_str(), made.message().c_str());
    return 1;
  }
  if (!plan->insecure_registries.empty()) {
    std::ifstream in("/etc/containers/registries.conf");
    std::stringstream system;
    system << in.rdbuf();
    const std::string text = standins::norvakd::RegistriesConf(system.str(), plan->insecure_registries);
    std::string registries = dir + "/registries.conf";
    int fd = ::open(registries.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) < 0) {
      std::perror("norvakd: writing registries.conf");
      return 1;
    }
    ::close(fd);
    ::setenv("CONTAINERS_REGISTRIES_CONF", registries.c_str(), 1);
  }
  if (!plan->pidfile.empty()) {
    std::ofstream(plan->pidfile) << ::getpid() << "\n";
  }
  std::vector<char*> cargv;
  for (auto& a : plan->argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execv(cargv[0], cargv.data());
  std::perror("norvakd: exec podman");
  return 1;
}
