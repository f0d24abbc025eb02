// The virtual-disk API over VHDX files on this machine: creation of dynamic disks,
// compaction and the identifier change, answering Windows error codes as virtdisk.dll does.
//
// The files are written as the published VHDX format lays them out (headers and region
// tables with their CRC-32C, metadata items, block allocation table), so other VHDX readers
// open them. Every change is ordered so that a process killed at any point leaves a disk that
// reads the same data: a new file appears whole under its name, a block is copied and
// flushed before its table entry points at it, and the file is cut last.
#pragma once

#include <cstdint>
#include <string>

#include "common/pkg/windows/vhdx/vhdx.h"

namespace norvak::windows::vhdx::virtdisk {

// Windows error codes the calls answer besides those of the file system.
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;

// An open disk; closed by Close or on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  Handle(Handle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Handle& operator=(Handle&& o) noexcept;
  ~Handle();
  int fd() const { return fd_; }
  base::Error Close();

 private:
  int fd_ = -1;
};

struct CreateParameters {
  uint64_t MaximumSize = 0;
  uint32_t BlockSizeInBytes = 1048576;
};

// Each call answers 0 or a Windows error code.
uint32_t CreateVirtualDisk(const std::string& path, const CreateParameters& params, Handle* out);
uint32_t OpenVirtualDisk(const std::string& path, Handle* out);
uint32_t CompactVirtualDisk(const Handle& h);
uint32_t SetVirtualDiskIdentifier(const Handle& h, const Identifier& id);

// CRC-32C (Castagnoli), as the format's checksums use it.
uint32_t Crc32c(std::string_view data);

}  // namespace norvak::windows::vhdx::virtdisk
