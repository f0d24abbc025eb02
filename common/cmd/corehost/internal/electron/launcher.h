// Starts the desktop UI program for a destination ("--name=<page>" and the page's arguments)
// and keeps the windows it started until they end or are closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"

namespace norvak::corehost::electron {

class Launcher {
 public:
  // executable: the UI program's path, asked at each start ("" when it is not installed).
  explicit Launcher(std::function<std::string()> executable);
  // Closes every window it started.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  base::Error Open(const std::string& page, const std::vector<std::string>& args = {});
  // Starts a window that outlives this process (a second backend asking the UI of the first
  // for a page, then exiting).
  base::Error OpenDetached(const std::string& page, const std::vector<std::string>& args = {});
  // The tray, or the dashboard when asked to show it as well.
  base::Error OpenTray(bool dashboard);
  // Whether any process of the UI program runs, started here or not.
  base::Result<bool> IsRunning();
  base::Error CloseAll();

 private:
  std::function<std::string()> executable;
  std::mutex m;
  std::vector<base::CancelFunc> windows;
  base::TaskGroup tasks;
};

}  // namespace norvak::corehost::electron
