// The backend role of corehost: from the entry's hand-over to the exit code. Start-up (options,
// instance lock, migrations, settings, assembly, component initialisation, early checks), the
// running phase on the main-thread runner, the once-only cancel function, and the exit path.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/partial.h"
#include "common/cmd/corehost/internal/config/config.h"

namespace norvak::corehost::startup {

inline constexpr int kExitHealthy = 0;
inline constexpr int kExitUnhandledError = 150;
inline constexpr int kExitInitFailed = 151;

// The desktop error "already running" of component "backend" that the instance lock yields;
// compared by identity.
const base::Error& errAlreadyRunning();

// args: the program path, then the arguments behind `run`.
int runBackend(const base::Context& root, const std::vector<std::string>& args);

// Nothing but a cancellation: a desktop error is judged by its cause, a join by every member.
bool isJustCancelled(const base::Error& err);

// The shutdown hooks of one run: the first list runs once the backend context has ended, the
// second with the context's cause.
class hooks {
 public:
  void Append(std::function<void()> fn) { first.push_back(std::move(fn)); }
  void AppendWithCause(std::function<void(base::Error)> fn) { second.push_back(std::move(fn)); }
  base::Error Shutdown(const base::Context& ctx);

 private:
  std::vector<std::function<void()>> first;
  std::vector<std::function<void(base::Error)>> second;
};

// Takes backend.lock in the local data folder: the release function, or a no-op one and
// errAlreadyRunning when another backend holds it.
base::Partial<std::function<void()>> lockDaemon();

}  // namespace norvak::corehost::startup
