// The Hyper-V machine of the stand-in: a local VM whose data disk is a raw ext4 image in the
// data folder the caller names, running the engine API service on the socket "engine.sock" of
// the VM folder. The VM is held by a keeper process (this program with --keep-vm) so that
// entering it happens in a single-threaded process, and the keeper ends the VM when it is
// told to stop or when the service dies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/process.h"
#include "base/result.h"
#include "base/task.h"

namespace norvak::wardhold {

// The number of a loop device that is free now (the kernel's loop-control).
base::Result<int> FreeLoopDevice();
// Attaches the open disk to the loop device that nextFree names, asking for another while the
// one named is taken meanwhile; the device's number and an open descriptor of it. The device
// lets go of the disk once its last user has closed it.
base::Result<std::pair<int, int>> AttachFreeLoop(int diskFd, const std::function<base::Result<int>()>& nextFree);

// The disk file of the Hyper-V machine in its data folder.
inline constexpr std::string_view kDiskFile = "Norvak.raw";
// The engine API's socket in the VM folder.
inline constexpr std::string_view kEngineSocket = "engine.sock";
// What the hypervisor hands a VM booted from the base image: init links to the host's
// socket forwarder on Hyper-V socket port 1999 of its parent.
inline constexpr std::string_view kKernelCommandLine = "tunnelry.connect=connect://2/1999";

struct MachineOptions {
  // This program, run as the keeper.
  std::string self;
  // Host folder of the VM's socket stand-ins.
  std::string vmDir;
  // The keeper's own folder (the VM's overlay, the disk's mount point, the engine's log).
  std::string stateDir;
  // The VM's base image (an ext4 file system): the VM boots its init, which links to the host
  // over the Hyper-V socket port the kernel command line names and starts the engine itself.
  // Empty: the VM runs only the engine service, on kEngineSocket of the VM folder.
  std::string bootImage;
};

struct MachineConfig {
  std::string dataFolder;
  int64_t cpus = 0, memoryMiB = 0, diskSizeMiB = 0;
};

class Machine {
 public:
  explicit Machine(MachineOptions o) : o_(std::move(o)) {}
  ~Machine();
  // Makes the disk when it is missing (an existing one is kept whatever its size) and
  // remembers the settings for the next start.
  base::Error Create(const MachineConfig& config);
  // Boots the created machine; a running one is left alone.
  base::Error Start();
  // Ends the machine; no error when none runs.
  base::Error Stop();
  // The keeper's pid while the machine runs, else 0.
  pid_t KeeperPid();

 private:
  MachineOptions o_;
  std::mutex m_;
  std::optional<MachineConfig> config_;
  std::unique_ptr<base::Command> keeper_;
  base::Task holder_;
};

// The keeper process: boots the VM over the disk and holds it until SIGTERM or the VM's end.
// Writes "ok" or the failure on standard output once the VM's init or its engine service is
// being started.
int KeepVM(int argc, char** argv);

}  // namespace norvak::wardhold
