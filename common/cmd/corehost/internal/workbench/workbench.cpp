#include "common/cmd/corehost/internal/workbench/workbench.h"

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::workbench {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("workbench");
  return log;
}

constexpr std::string_view kProgram = "NVIDIA AI Workbench";

// Whether the program is in the process list, matched anywhere in a process's image name as a
// search of the listing's text would find it.
base::Result<bool> isProcessRunning(const ProcessSource& source) {
  auto processes = source ? source() : system::ListHostProcesses();
  if (!processes.ok()) return processes.error();
  for (const auto& p : *processes) {
    if (p.Name.find(kProgram) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool IsInstallerRunning(const ProcessSource& source) {
  auto running = isProcessRunning(source);
  if (!running.ok()) {
    Log().Warnln("checking if process is running:", running.error());
    return false;
  }
  return *running;
}

void heartbeatCollector::CollectHeartbeatData(const base::Context&, analytics::heartbeat::DailyHeartbeat& heartbeat) {
  auto running = isProcessRunning(source);
  if (running.ok()) heartbeat.AIWorkbenchRunning = *running;
}

}  // namespace norvak::corehost::workbench
