// Brings the bind-mount file server up on the first engine start and keeps it up across engine
// restarts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/backend/events/events.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

namespace norvak::corehost::fileservertask {

// Serves the file system protocol until ctx ends; an error when set-up fails.
using RunFunc = std::function<base::Error(const base::Context&)>;

// "<protocol>:<address>", split at the first colon.
base::Result<std::pair<std::string, std::string>> SplitAddress(std::string_view addr);

// The file server's run while no file server is built in: it reports itself unavailable.
base::Error Unavailable(const base::Context& ctx);

// Where a run serves and what it dials, each "<protocol>:<address>".
struct Addresses {
  // The file-system service: "socketforward:<service>" (connections the VM makes to a
  // forwarded service) or "vsock:<port>" (a Hyper-V socket); every one is served.
  std::vector<std::string> FS;
  // The VM's change-event service: "npipe:<pipe>" or "unix:<path>".
  std::string Event;
  // The bind-registration service: "npipe:<pipe>".
  std::string Volume;
};

// Runs the host file server at these addresses, serving the host paths the path controller
// approves, until ctx ends; an error when set-up fails, with every listener closed again.
RunFunc NewRun(Addresses addrs, std::shared_ptr<pathcontroller::DesktopPathController> paths);

class FileserverService {
 public:
  // A run lives until ctx ends or Stop.
  FileserverService(const base::Context& ctx, RunFunc run = Unavailable);
  // Stops as Stop does.
  ~FileserverService();
  FileserverService(const FileserverService&) = delete;
  FileserverService& operator=(const FileserverService&) = delete;

  // Starts a run on the first engine "starting" event while none is active; never fails.
  base::Error HandleEvent(const backend::events::Event& ev);
  // Ends the active run and waits for it; no run starts afterwards.
  void Stop();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  RunFunc run_;
  std::atomic<bool> started_{false};
  std::mutex m_;
  base::Task task_;
};

}  // namespace norvak::corehost::fileservertask
