// Brings the bind-mount file server up on the first engine start and keeps it up across engine
// restarts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/backend/events/events.h"

namespace norvak::corehost::fileservertask {

// Serves the file system protocol until ctx ends; an error when set-up fails.
using RunFunc = std::function<base::Error(const base::Context&)>;

// "<protocol>:<address>", split at the first colon.
base::Result<std::pair<std::string, std::string>> SplitAddress(std::string_view addr);

// The file server's run while no file server is built in: it reports itself unavailable.
base::Error Unavailable(const base::Context& ctx);

class FileserverService {
 public:
  // ctx is the backend's: a run lives until it ends.
  FileserverService(base::Context ctx, RunFunc run = Unavailable) : ctx_(std::move(ctx)), run_(std::move(run)) {}
  ~FileserverService();

  // Starts a run on the first engine "starting" event while none is active; never fails.
  base::Error HandleEvent(const backend::events::Event& ev);

 private:
  base::Context ctx_;
  RunFunc run_;
  std::atomic<bool> started_{false};
  std::mutex m_;
  base::Task task_;
};

}  // namespace norvak::corehost::fileservertask
