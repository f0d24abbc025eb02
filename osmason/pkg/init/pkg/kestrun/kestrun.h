// The isolation runtime's two daemons in the VM (the manager and the file-system daemon):
// started together, watched, and both started again whenever either dies. The manager is
// given the allow list of host mounts that containers may use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"

namespace norvak::osmason::init::kestrun {

// Where the engine finds and puts things; the defaults are the VM's.
struct Options {
  std::string mgr_program = "/usr/local/bin/kestrun-mgr";
  std::string fs_program = "/usr/local/bin/kestrun-fs";
  std::string mgr_pid_file = "/run/kestrun/sysmgr.pid";
  std::string fs_pid_file = "/run/kestrun/sysfs.pid";
  std::string user_ns_id_shift = "/run/config/filesharing/userNsIDShift";
  std::string sharing_mode = "/run/config/filesharing/mode";
  std::string hostfold_exports = "/run/config/filesharing/hostfold/exports";
  // The allow list is "rhm-whitelist" in this folder.
  std::string whitelist_dir = "/etc/kestrun";
  // A log writer of the given name (a descriptor the caller closes); null: the VM's log ring.
  std::function<base::Result<int>(const std::string&)> new_logger;
  // How long a daemon has to write its pid file, and how often it is looked for.
  base::Duration ready_timeout = std::chrono::seconds(10);
  base::Duration ready_poll = std::chrono::seconds(1);
};

using DeathQueue = std::shared_ptr<base::Channel<base::Error>>;
using RunFunc = std::function<base::Error(const base::Context&)>;

class KestrunEngine {
 public:
  KestrunEngine(bool wsl, std::vector<std::string> wslIntegratedDistros, Options opts = {});
  // Ends the watchers; daemons this engine started and that still run end with it.
  ~KestrunEngine();
  KestrunEngine(const KestrunEngine&) = delete;
  KestrunEngine& operator=(const KestrunEngine&) = delete;

  const bool wsl;
  const std::vector<std::string> wslIntegratedDistros;

  // Kills leftovers named by the pid files, starts both daemons and waits until each is
  // ready; returns the run operation that restarts both whenever either dies.
  base::Result<RunFunc> Start();

  base::Result<DeathQueue> initializeMgr();
  base::Result<DeathQueue> initializeFs();
  void waitForProcessToBeReady(const base::Context& ctx, const std::string& name);
  void stopDaemons();
  void stopMgr();
  void stopFs();
  base::Result<std::shared_ptr<base::Command>> startMgr();
  base::Result<std::shared_ptr<base::Command>> startFs();
  static base::Result<pid_t> readPidFile(const std::string& path);
  bool isKestrunPid(const std::string& name, pid_t pid);
  static base::Error removePidFile(const std::string& path);
  base::Error configRestrictedMountsWhitelist(base::Command& cmd);
  std::string getWslNorvakSocketProxyPaths() const;
  std::string whitelistPath() const { return opts_.whitelist_dir + "/rhm-whitelist"; }

 private:
  struct Daemon;
  const Daemon& Mgr() const;
  const Daemon& Fs() const;
  base::Result<DeathQueue> initialize(const Daemon& d, std::shared_ptr<base::Command> cmd, const char* ready_error);
  base::Result<std::shared_ptr<base::Command>> launch(const Daemon& d, bool with_whitelist);
  void stop(const Daemon& d);
  base::Error Run(const base::Context& ctx, DeathQueue mgr, DeathQueue fs);

  Options opts_;
  std::vector<Daemon> daemons_;
  // Death watchers: each waits for its daemon as a registration of the event loop, until the
  // daemon dies or the engine ends.
  struct Watcher {
    std::shared_ptr<base::Command> cmd;
    base::ChildWait exit;  // after cmd: it goes first
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::list<Watcher> watchers_;
};

}  // namespace norvak::osmason::init::kestrun
