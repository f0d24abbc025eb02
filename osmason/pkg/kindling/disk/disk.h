// The VM's storage: the data disk that corehost attaches to the WSL VM (found by its
// identifier, formatted when blank, mounted, and detached with its usage written at the end
// of the run), or the legacy data distribution whose storewell publishes its folders.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "osmason/pkg/kindling/disk/provisioner.h"

namespace norvak::osmason::kindling::disk {

inline constexpr const char* kMountPoint = "/mnt/norvak-desktop-disk";
inline constexpr const char* kSysBlock = "/sys/block";
inline constexpr const char* kDevicePrefix = "sd";
inline constexpr const char* kDevDir = "/dev/";
inline constexpr const char* kWwidFile = "device/wwid";
inline constexpr const char* kStatsFile = "stats.json";

// A file system's name: "ext4", "unsupported", or "" for none.
using FsType = std::string;
inline constexpr std::string_view kFsExt4 = "ext4";
inline constexpr std::string_view kFsUnsupported = "unsupported";

// From the "data-disk" option: the disk's identifier in the usual UUID text forms.
base::Result<std::unique_ptr<Provisioner>> NewDataDiskProvisioner(std::string_view id);
std::unique_ptr<Provisioner> NewDataDistroProvisioner();

// The file system blkid finds on device; "" when it finds none. Any other answer than
// ext4 is an error (with the type "unsupported").
base::Result<FsType> DetectFileSystem(const base::Context& ctx, const std::string& device);

// The statistics file corehost reads after the run to decide whether the disk's VHDX
// should be compacted.
struct fsStats {
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  int64_t timestamp = 0;  // seconds since 1970-01-01 UTC
};
BOOST_DESCRIBE_STRUCT(fsStats, (), (total_bytes, used_bytes, timestamp))

class dataDiskProvisioner : public Provisioner {
 public:
  explicit dataDiskProvisioner(const std::array<uint8_t, 16>& id) : diskId(id) {}
  base::Result<std::string> Provision(const base::Context& ctx) override;
  base::Error Unprovision() override;

  std::array<uint8_t, 16> diskId;
  // Where the disk is looked for and mounted: the fixed places of the VM, moved by tests.
  std::string sysBlock = kSysBlock, devDir = kDevDir, mountPoint = kMountPoint;

 private:
  base::Result<std::string> provisionInternal(const base::Context& ctx);
};

class dataDistroProvisioner : public Provisioner {
 public:
  base::Result<std::string> Provision(const base::Context& ctx) override;
  base::Error Unprovision() override { return {}; }

  // Where storewell's folders appear in this distribution, moved by tests.
  std::string sharedRoot = "/mnt/host/wsl/";
};

// The part of the disk's identifier that its wwid ends with: the lower-case hexadecimal of
// bytes 0 to 5 and 10 to 15.
std::string vhdxIdtoDeviceSuffix(const std::array<uint8_t, 16>& id);

// The device ("/dev/" and the entry's name, with devDir for "/dev/") of the one entry of
// sysBlock starting with prefix whose wwid ends with suffix. None wraps base::ErrNotExist.
base::Result<std::string> find(const std::string& sysBlock, const std::string& prefix, const std::string& suffix,
                               const std::string& devDir = kDevDir);
// Up to three looks, 100 ms apart, while the disk is not there yet (WSL may still be
// attaching it); ctx's error once ctx ends between them.
base::Result<std::string> findWithRetries(const base::Context& ctx, const std::function<base::Result<std::string>()>& look);

// Formats device when it carries no file system, then mounts it on mountPoint.
base::Error prepareBlockDevice(const base::Context& ctx, const std::string& device, const std::string& mountPoint);

// Writes the statistics file at path, whole or not at all.
base::Error writeStats(const std::string& path, const fsStats& stats);

}  // namespace norvak::osmason::kindling::disk
