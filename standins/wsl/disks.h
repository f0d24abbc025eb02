// Disks attached to WSL's VM by --mount, as the distributions see them: each is a SCSI disk
// "/dev/sdX" whose "/sys/block/sdX/device/wwid" ends with the disk's identifier (its bytes 0
// to 5 and 10 to 15 in hexadecimal), as Hyper-V presents a VHDX.
//
// A VHDX's blocks are not laid out for a loop device, so the stand-in keeps each disk's data
// in a sparse file of the disk's virtual size under the folder of distributions, named by the
// disk's identifier: a disk attached again finds its data. Attaching makes a loop device over
// that file; its node appears in the /dev of every running distribution and of those started
// later, and the distributions' /sys/block is a folder of the stand-in's own listing the
// attached disks. Detaching removes the nodes and the loop device.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/localvm/localvm.h"

namespace norvak::wsl {

// Attaches the disk (an absolute path) for the folder of distributions root; the error text,
// or empty.
std::string AttachDisk(const std::string& root, const std::string& disk);
// Detaches every attached disk that is not in disks (absolute paths).
void DetachDisksOtherThan(const std::string& root, const std::vector<std::string>& disks);

// The bind that gives a distribution's VM the attached disks' /sys/block.
platform::localvm::Config::Bind DiskDevicesBind(const std::string& root);
// Makes the attached disks' nodes in the /dev of a distribution's VM just launched (its PID 1).
void PublishDisks(const std::string& root, pid_t vm);

}  // namespace norvak::wsl
