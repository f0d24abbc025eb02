// The WSL distributions registered for the user, read from the registry key where WSL keeps
// them, and a watch of that key that signals when the set of registered distributions
// changes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "common/pkg/windows/registry/registry.h"

namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher {

// One WSL distribution.
struct Distro {
  bool IsDefault = false;
  std::string Name;
  std::string State;
  int WSLVersion = 0;
  friend bool operator==(const Distro&, const Distro&) = default;
};
using DistroMap = std::map<std::string, Distro>;

// Where WSL registers the user's distributions, under HKEY_CURRENT_USER.
inline constexpr const char* kLxssKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Lxss)";

// Shows an error with its recovery to the user; the action chosen.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) = 0;
};

class DistroWatcher {
 public:
  virtual ~DistroWatcher() = default;
  virtual base::Partial<DistroMap> GetDistrosFromWindowsRegistry() = 0;
  // One pending signal at most: the registered distributions changed.
  virtual std::shared_ptr<base::Channel<bool>> Notify() = 0;
  // Watches until ctx ends or the user declines a relaunch of a failed watch.
  virtual void Run(const base::Context& ctx) = 0;
  // As Run, without a thread that waits: the watch runs from the event loop, and done runs on
  // a worker once it has stopped. One run at a time; dropping the watcher stops the run it
  // holds, and done then never runs.
  virtual void Start(const base::Context& ctx, std::function<void()> done) = 0;
};

std::shared_ptr<DistroWatcher> NewDistroWatcher(std::shared_ptr<ErrorReporter> reporter,
                                                std::shared_ptr<windows::registry::RegistryKeyWatcher> watcher);

// The registered distributions whose "State" is 1; an empty set and no error when no
// distribution is registered.
base::Partial<DistroMap> scrapeWslDistrosFromRegistry();

}  // namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher
