// The engine daemon's supervisor inside the VM: prepares the machine, launches the daemon
// with its inherited listening sockets (socket activation), waits until its API answers,
// reports each state change to the backend and stops the daemon gracefully on request.
// It never restarts the daemon.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace norvak::osmason::init::norvakd {

inline constexpr const char* kProgram = "/usr/local/bin/norvakd";
inline constexpr const char* kConfigFile = "/run/config/norvak/daemon.json";
inline constexpr const char* kContainerdSocket = "/run/containerd/containerd.sock";
inline constexpr const char* kPidFile = "/run/desktop/norvak.pid";
inline constexpr const char* kRawAPI = "unix:///var/run/norvak.raw.sock";
inline constexpr const char* kEventSource = "vm:lifecycleserver:norvakd";

// The daemon's states as the backend knows them.
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kFailedToStart = "failed to start";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kStopping = "stopping";

// Where state changes go: the backend in the VM, a recorder in tests.
using PostState = std::function<void(const std::string& status, const std::string& text)>;

// What a launch needs; everything the VM provides is behind one of these so that the
// supervision itself can run anywhere.
struct Config {
  // Ends when the machine is ready for the daemon (NFS, metrics, iptables, the container
  // runtime's socket); an error fails the start.
  std::function<base::Error(const base::Context&)> prepare;
  // The argument vector of the daemon (program first) and the environment entries added to
  // this process's own. Asked for while `prepare` runs: it may rely on nothing that makes ready.
  std::function<base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>>(const base::Context&)>
      command;
  // Ends without error once the daemon's API answers; no limit but the context.
  std::function<base::Error(const base::Context&)> ready;
  // Called with the daemon's pid once it runs (cgroup placement); a failure is only logged.
  std::function<base::Error(pid_t)> placed;
  PostState post;
  // Where the daemon's output goes (-1: standard error).
  int log_fd = -1;
  // How long the daemon has after SIGTERM before it is killed.
  base::Duration grace = std::chrono::seconds(10);
  // A stop slower than this is logged as an error.
  base::Duration slow_stop = std::chrono::seconds(5);
};

// The environment as it may be logged: names only, every value withheld, since proxies
// and tokens can carry credentials.
std::string RedactedEnvironment(const std::vector<std::string>& env);

class Norvakd {
 public:
  explicit Norvakd(Config cfg) : cfg_(std::move(cfg)) {}

  // Runs the daemon until ctx ends or Stop is called and the daemon has exited. before_stop
  // and after_stop bracket every stop of a running daemon. `files` become the daemon's
  // descriptors 3, 4, ...
  void Run(const base::Context& ctx, std::function<void()> before_stop, std::function<void()> after_stop,
           std::vector<int> files);
  // Ends the run and waits for it; true when a run was there to stop. Before the run, it
  // keeps the run from launching the daemon.
  bool Stop();

 private:
  Config cfg_;
  std::mutex m_;
  std::function<void()> stop_;
  bool stopped_before_run_ = false;
};

// The backend's event poster for the states (errors of the post are only logged).
PostState BackendPoster(const std::string& backend_socket);

}  // namespace norvak::osmason::init::norvakd
