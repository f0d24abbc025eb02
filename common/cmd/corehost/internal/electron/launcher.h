// The desktop UI's launcher: every window is the UI program started again with a destination
// ("--name=<destination>" last, after the destination's arguments and the analytics consent).
// It watches the processes it started, restarts the UI after a crash while its budget lasts,
// tells whether any UI process runs and closes the UI at shutdown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/context.h"

namespace norvak::corehost::electron {

// The message box the launcher shows when the UI keeps crashing.
class Alerter {
 public:
  virtual ~Alerter() = default;
  virtual base::Error DisplayErrorMessageBox(const std::string& title, const std::string& description) = 0;
};

inline constexpr int kCrashRetries = 10;

class Launcher {
 public:
  // executable: the UI program's path, asked at each start ("" when it is not installed);
  // analyticsEnabled: the current consent; alert: where the give-up message goes.
  explicit Launcher(std::function<std::string()> executable, std::function<bool()> analyticsEnabled = {},
                    std::shared_ptr<Alerter> alert = nullptr);
  // Kills the processes it started and waits for their exits to be handled.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts the UI for a destination; returns once the process has started.
  base::Error Open(const std::string& destination, const std::vector<std::string>& args = {});
  base::Error OpenDashboard(const std::string& reason);
  // The tray, or the dashboard when asked to show it as well.
  base::Error OpenTray(bool dashboard);
  base::Error OpenLoginPrompt();
  base::Error OpenInstallScreen();
  base::Error OpenProxyLogin(const std::string& proxy, const std::string& id);
  // Starts a window that outlives this process (a second backend asking the UI of the first
  // for a page, then exiting).
  base::Error OpenDetached(const std::string& page, const std::vector<std::string>& args = {});

  // Whether any process of the machine runs the UI program, started here or not.
  base::Result<bool> IsRunning();
  // Kills every process of the machine that runs the UI program.
  base::Error TerminateProcesses();
  // Kills the processes this launcher started.
  void TerminateSpawnedProcesses();
  // At shutdown: this launcher's processes in developer mode (DEVHOME), every UI process otherwise.
  base::Error CloseAll();

 private:
  struct window;
  // Starts a window and watches its exit; returns once the process has started.
  base::Error open(const std::string& destination, std::vector<std::string> callerArgs);
  // On a worker of the event loop once the window's process has been reaped.
  void exited(window& w, base::Error waited);
  void handleExit(window& w, pid_t pid, base::Error waited);
  // Calls visit for each process of the machine running the UI program.
  base::Error forEachUIProcess(const std::function<bool(pid_t)>& visit);

  std::function<std::string()> executable;
  std::function<bool()> analyticsEnabled;
  std::shared_ptr<Alerter> alert;
  std::mutex cmdsM;
  // Process id to the window of that very process, for as long as it runs.
  std::map<pid_t, std::shared_ptr<window>> cmds;
  // Windows whose exit is not yet handled, and the launcher's going waits for.
  int watching = 0;
  std::condition_variable ended;
  // Until when the first window has its head start.
  std::chrono::steady_clock::time_point headStartEnds;
  int crashRetries = kCrashRetries;
  // Set once the launcher is going: a crash then restarts nothing.
  bool closing = false;
  // Ended first when the launcher goes, before its lock is taken: a start waiting out the
  // first window's head start holds that lock.
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Context::Background());
};

}  // namespace norvak::corehost::electron
