// Where the single-node cluster's files, programs and engine are, and the hooks it reports
// through. The defaults are the VM's; tests move everything below a folder of their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::osmason::init::kubernetes {

// A process of the VM as the process table shows it.
struct Process {
  pid_t Pid = 0;
  std::string Name;
};

// Every process of the VM, from /proc; a process whose name cannot be read has an empty one.
base::Result<std::vector<Process>> ListProcesses();
// The content of /proc/<pid>/<name>; empty when the process has gone.
std::string ReadProcFile(pid_t pid, const char* name);

struct Config {
  // Prefixed to every path of the VM, also where a path is handed to a program: "" in the VM.
  std::string root;
  // The VM's own engine (the daemon's raw socket).
  std::string engine_host = "unix:///var/run/norvak.raw.sock";
  // Where programs started by name are found; empty: this process's PATH.
  std::string search_path;
  // The process table (stops kill by name).
  std::function<base::Result<std::vector<Process>>()> processes = ListProcesses;
  // A log writer of the given name feeding the VM's log ring; the caller closes the
  // descriptor. Null: the lifecycle server's own standard error.
  std::function<base::Result<int>(const std::string&)> new_logger;
  // Sends a crash report of the error; null: none is sent.
  std::function<void(const base::Error&)> report;
  // The name under which the cluster's API server is reached inside the VM.
  std::string api_host_name = "kubernetes.norvak.internal";
  // The pod sandbox image the CRI shim runs.
  std::string pause_image = "registry.k8s.io/pause:3.10";
  // The binaries images this VM trusts: lines "<reference> sha256:<digest>", shipped with the
  // VM image. A reference pinned by its own digest needs no line.
  std::string trusted_binaries = "/etc/kubeadm/binaries-images";
  // Periods of the waits (the shim's socket, kubelet.conf, the system pods).
  base::Duration poll = std::chrono::seconds(1);

  std::string P(const std::string& vm_path) const { return root + vm_path; }
};

}  // namespace norvak::osmason::init::kubernetes
