// Dynamic VHDX files (format version 1): the creator the VM runner uses for its data disk, and a
// reader of what a file declares (its virtual size and block size), checking the structures it
// reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::win::backend::vhdx {

inline constexpr uint64_t kMinSize = 3 * 1024 * 1024;
inline constexpr uint32_t kBlockSize = 1024 * 1024;

// Creates an empty dynamic disk of virtualSize bytes (rounded up to whole sectors) at path,
// which must end in ".vhdx". An existing file is an error and is left unchanged.
base::Error Create(const std::string& path, uint64_t virtualSize);

struct Info {
  uint64_t VirtualSize = 0;
  uint32_t BlockSize = 0;
  uint32_t LogicalSectorSize = 0;
};

// What the first 4 MiB of a VHDX file declare.
base::Result<Info> Parse(std::string_view head);
base::Result<Info> ReadInfo(const std::string& path);

// CRC-32C (Castagnoli), as the format's checksums use it.
uint32_t Crc32c(std::string_view data);

}  // namespace norvak::win::backend::vhdx
