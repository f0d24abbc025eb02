// Brings the bind-mount file server up on the first engine start and keeps it up across engine
// restarts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/loop.h"
#include "common/pkg/backend/events/events.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

namespace norvak::corehost::fileservertask {

// Sets the file server up and serves the file system protocol until the function it returns is
// called (once), which closes everything; an error when set-up fails, with nothing left open.
using StartFunc = std::function<base::Result<std::function<void()>>(const base::Context&)>;

// "<protocol>:<address>", split at the first colon.
base::Result<std::pair<std::string, std::string>> SplitAddress(std::string_view addr);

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

// Starts the host file server at these addresses, serving the host paths the path controller
// approves; an error when set-up fails, with every listener closed again.
StartFunc NewStart(Addresses addrs, std::shared_ptr<pathcontroller::DesktopPathController> paths);

class FileserverService {
 public:
  // A run lives until ctx ends or Stop.
  FileserverService(const base::Context& ctx, StartFunc start);
  // Stops as Stop does.
  ~FileserverService();
  FileserverService(const FileserverService&) = delete;
  FileserverService& operator=(const FileserverService&) = delete;

  // Starts a run on the first engine "starting" event while none is active; never fails.
  base::Error HandleEvent(const backend::events::Event& ev);
  // Ends the active run and waits for it; no run starts afterwards.
  void Stop();

 private:
  void setUp();
  void endRun();

  base::Context ctx_;
  base::CancelFunc cancel_;
  StartFunc start_;
  std::atomic<bool> started_{false};
  std::mutex m_;  // serialises HandleEvent and Stop
  // A run holds no thread: its set-up is posted to the event loop's pool, and its end is a
  // registration for the end of ctx_.
  base::LoopRegistration setUp_;
  std::mutex runM_;
  base::LoopRegistration end_;  // under runM_
  std::function<void()> stopRun_;  // under runM_
};

}  // namespace norvak::corehost::fileservertask
