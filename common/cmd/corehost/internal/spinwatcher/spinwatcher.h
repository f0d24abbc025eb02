// Notices one of the product's own processes keeping a processor busy for minutes and reports
// it once per streak to the crash-report service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "common/pkg/processes/processes.h"

namespace norvak::corehost::spinwatcher {

// The watch as a timer's work, so that it holds no thread between its looks: the first look is
// due kFirstPause after the start; each look returns the pause before the next.
inline constexpr base::Duration kFirstPause = std::chrono::seconds(60);
std::function<base::Duration()> NewTicker();

// The informational report of a process that has been hot for over five minutes.
void sendProcessLeakReportToBugsnag(uint32_t pid, std::string name, std::string exe);

namespace detail {
// What the watcher reaches outside itself; tests give their own clock and processes.
struct Hooks {
  std::function<base::Error(const processes::ProcessVisitor&)> list;
  std::function<base::Time()> now;
  // Waits d; false once ctx has ended.
  std::function<bool(const base::Context&, base::Duration)> wait;
  std::function<void(uint32_t pid, std::string name, std::string exe)> report;
};
// One look at the processes at a time; returns the pause before the next.
std::function<base::Duration()> ticker(Hooks hooks);
// Looks until ctx ends, waiting through hooks.wait.
void run(const base::Context& ctx, Hooks hooks);
}  // namespace detail

}  // namespace norvak::corehost::spinwatcher
