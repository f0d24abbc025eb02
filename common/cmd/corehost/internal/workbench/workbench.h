// Whether another vendor's program, "NVIDIA AI Workbench", is running: while its installer
// runs, a start of this backend is not an interactive one.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/pkg/system/system.h"

namespace norvak::corehost::workbench {

// The host's process list; system::ListHostProcesses unless a test gives its own.
using ProcessSource = std::function<base::Result<std::vector<system::HostProcess>>()>;

// False, after a warning, when the process list cannot be read.
bool IsInstallerRunning(const ProcessSource& source = {});

// Fills AIWorkbenchRunning of the daily heartbeat; leaves it alone when the process list
// cannot be read.
class heartbeatCollector : public analytics::heartbeat::Collector {
 public:
  explicit heartbeatCollector(ProcessSource source = {}) : source(std::move(source)) {}
  void CollectHeartbeatData(const base::Context& ctx, analytics::heartbeat::DailyHeartbeat& heartbeat) override;

 private:
  ProcessSource source;
};

}  // namespace norvak::corehost::workbench
