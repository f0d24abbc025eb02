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

// Watches until ctx ends.
void Run(const base::Context& ctx);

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
void run(const base::Context& ctx, Hooks hooks);
}  // namespace detail

}  // namespace norvak::corehost::spinwatcher
