// The privileged service's routes beside the Hyper-V and signing ones, answering from a host
// description file that tests may rewrite while the service runs (read on every request):
//
//   GET  /hyperv/bootloader            the boot configuration listing (a JSON string)
//   GET  /hyperv/check-virtualization  {"VmmsServiceAvailable", ..., "HypervisorPresent"}
//   POST /windowsfeatures/check        [{"Name","Description"}] -> {"NotAvailable": [...], "NotEnabled": [...]}
//   POST /dns/refresh-hosts            recorded only
//   POST /registryaccess/download      the helper tool's exit code (a JSON integer)
//   GET  /exit                         the service stops after answering
//   POST /startmode/:mode              "auto" or "demand", kept in the service's WMI row
//   GET  /windowscontainers/is-running a JSON boolean
//   POST /windowscontainers/start      refused: no Windows container runs on this machine
//   POST /windowscontainers/stop, /windowscontainers/destroy  nothing runs, nothing to do
//
// The host file (JSON, every member optional):
//   {"features": {"Microsoft-Hyper-V": "enabled" | "disabled" | "absent", ...},
//    "virtualization": {...the check's answer...}, "bootloader": "...", "policyExitCode": 0,
//    "policy": {...}, "windowsContainersRunning": false}
// A download with a token and exit code 0 writes "policy" to NorvakDesktop\access.json under
// the program-data folder, as the service stores what it fetched.
// A feature the file does not name is absent, except the defaults: Microsoft-Hyper-V and
// VirtualMachinePlatform enabled.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/pkg/ipc/server.h"
#include "standins/wardhold/record.h"

namespace norvak::wardhold {

struct ServiceOptions {
  std::string hostFile;
  // The service's name and the folder of its WMI rows ("" keeps none; the program's default is the
  // WMI stand-in's folder).
  std::string serviceName = "wardhold";
  std::string wmiDir;
  // Called once /exit has been answered.
  std::function<void()> exit;
};

// Writes the service's Win32_Service row: state "Running" or "Stopped", and the start mode.
void WriteServiceRow(const ServiceOptions& o, const std::string& state, const std::string& startMode = "");

void RegisterServiceRoutes(ipc::Server& server, ServiceOptions options, std::shared_ptr<Recorder> recorder);

}  // namespace norvak::wardhold
