// norvakd on this machine: maps its flags and daemon.json onto podman's API service and runs
// that service as its child, bringing back at its start the containers whose restart policy
// asks for it and stopping its containers when it is told to stop, as the engine's daemon does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/process.h"
#include "base/task.h"
#include "standins/norvakd/containers.h"
#include "standins/norvakd/daemon.h"

using namespace norvak;

namespace {

// The part of the stop's 10 s between SIGTERM and SIGKILL that the containers may take: the
// rest is for podman's own commands and the service's exit.
constexpr auto kStopBudget = std::chrono::seconds(6);

// The descriptors handed to this process by socket activation.
std::vector<int> activatedSockets() {
  std::vector<int> fds;
  const char* pid = std::getenv("LISTEN_PID");
  const char* n = std::getenv("LISTEN_FDS");
  if (pid && n && std::atol(pid) == ::getpid()) {
    for (int i = 0; i < std::atoi(n); ++i) fds.push_back(3 + i);
  }
  // The service gets its own; podman's commands get none.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT ask for the stop, SIGUSR1 tells of the service's end: all are taken by
  // sigwait, on every thread.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&waited, sig);
  ::pthread_sigmask(SIG_BLOCK, &waited, nullptr);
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
  for (const auto& left : standins::norvakd::MigrateCNINetworks(plan->networks_dir)) {
    std::fprintf(stderr, "norvakd: network definition not migrated: %s\n", left.c_str());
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
  const std::vector<int> sockets = activatedSockets();
  std::promise<bool> started;
  std::atomic<int> exitCode{1};
  base::Command c(plan->argv.front(), std::vector<std::string>(plan->argv.begin() + 1, plan->argv.end()));
  // The service is started and waited for on one task, which its parent-death signal follows:
  // the service never outlives the daemon.
  base::Task service("podman service", [&] {
    c.ExtraFiles = sockets;
    c.ListenFds = !sockets.empty();
    c.Stdout = base::Stdio::Inherit();
    c.Stderr = base::Stdio::Inherit();
    c.ParentDeathSignal = SIGKILL;
    if (auto err = c.Start()) {
      std::fprintf(stderr, "norvakd: starting podman: %s\n", err.Message().c_str());
      started.set_value(false);
    } else {
      started.set_value(true);
      if (auto err = c.Wait()) std::fprintf(stderr, "norvakd: podman: %s\n", err.Message().c_str());
      exitCode = c.ExitCode() < 0 ? 1 : c.ExitCode();
    }
    ::kill(::getpid(), SIGUSR1);
  });
  if (!started.get_future().get()) return 1;
  for (int fd : sockets) ::close(fd);
  standins::norvakd::Containers containers(plan->global, plan->unless_stopped_file);
  containers.Restore();
  int sig = 0;
  while (sigwait(&waited, &sig) != 0 || (sig != SIGTERM && sig != SIGINT && sig != SIGUSR1)) {
  }
  if (sig == SIGUSR1) return exitCode;
  containers.StopAll(kStopBudget);
  c.Signal(SIGTERM).IgnoreError();  // reaped already: the service has ended on its own
  service.Join();
  return 0;
}
