// The VM's data disk on "/var/lib" and its swap file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::disk {

extern const base::Error ErrRebootRequired;  // "e2fsck fixed errors but requires a reboot"

struct Tools {
  std::string blkid = "/sbin/blkid", sfdisk = "/sbin/sfdisk", fdisk = "/sbin/fdisk", mkfs = "/sbin/mkfs",
              e2fsck = "/sbin/e2fsck", resize2fs = "/usr/sbin/resize2fs", truncate = "/usr/bin/truncate",
              fallocate = "/usr/bin/fallocate", mkswap = "/sbin/mkswap";
};

struct Options {
  bool isWSL2 = false;
  // The local VM shares this machine's /sys/block: its data disk is named (a loop device
  // made for it), never found by scanning; without one its /var/lib is its root folder's.
  bool localVM = false;
  std::string device;
  std::string mountPoint = "/var/lib";
  // Where the service folders, the dpkg link and the machine id go; "" for the VM's own.
  std::string root;
  std::string sysBlock = "/sys/block";
  Tools tools;
  // Mounts the data partition; the VM's kernel by default.
  std::function<base::Error(const std::string& source, const std::string& target)> mount;
};

base::Error Mount(const base::Context& ctx, const Options& opts);

// Makes the ext4 file system of the data disk on device.
base::Error Format(const base::Context& ctx, const std::string& device, const Tools& tools = {});

// The first writable disk under sysBlock, skipping loop-like names and read-only disks.
base::Result<std::string> FindReadWriteBlockDevice(const std::string& sysBlock);

// The node of a disk's first partition: sda → sda1, loop0 → loop0p1.
std::string FirstPartition(const std::string& disk);

struct Partition {
  std::string node, type;
  int64_t start = 0, size = 0;
};
struct PartitionTable {
  std::string label;
  int64_t lastlba = 0;
  std::vector<Partition> partitions;
};
// sfdisk's JSON; key names match without regard to case.
base::Result<PartitionTable> ParsePartitionTable(std::string_view json);

// The swap file at path with sizeMiB (0: none), switched on through the kernel interface
// (which refuses on the local VM: the file is prepared and the refusal returned).
base::Error Swap(const base::Context& ctx, const std::string& path, uint64_t sizeMiB, platform::kernel::Kernel& k,
                 const Tools& tools = {});
// Whether the file must be rebuilt: wrong size or holes. Creates a missing file empty.
base::Result<bool> ShouldRecreateFile(const std::string& path, uint64_t sizeMiB);

}  // namespace norvak::osmason::init::disk
