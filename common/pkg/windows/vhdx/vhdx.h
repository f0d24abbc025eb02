// VHDX files: the virtual size and disk identifier read straight from the file, and creation,
// compaction and re-identification through the virtual-disk API (virtdisk.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::windows::vhdx {

using Identifier = std::array<uint8_t, 16>;

// The 16 bytes as 8-4-4-4-12 lower-case hexadecimal, in storage order (no reordering of the
// first three groups).
std::string IdentifierText(const Identifier& id);

// Every reading failure after the file is open; the detail is what it unwraps to.
struct invalidVhdxError : base::ErrorImpl {
  base::Error err;
  explicit invalidVhdxError(base::Error e) : err(std::move(e)) {}
  std::string Message() const override { return "invalid vhdx file"; }
  base::Error Unwrap() const override { return err; }
};

struct DiskMetadata {
  Identifier ID{};
  uint64_t VirtualSize = 0;
};

// Reads n bytes at offset (fewer only at the end of the data).
using ReadAt = std::function<base::Result<std::string>(uint64_t offset, size_t n)>;

// The identifier and virtual size from a file's first region table and metadata region;
// checksums are not verified and the log is not replayed.
base::Result<DiskMetadata> readVirtualDiskInfo(const ReadAt& read);

// Identifier and virtual size of the file; an open failure keeps its kind (does not exist).
base::Result<DiskMetadata> Metadata(const std::string& path);

inline constexpr uint64_t kMinimumDiskSize = 3145728;

// A new dynamic VHDX with 1 MiB blocks and a random identifier. The path must end in ".vhdx"
// and not exist.
base::Error Create(const std::string& path, uint64_t size);
// Gives space held by blocks of zeros back to the file system.
base::Error Compact(const base::Context& ctx, const std::string& path);
base::Error SetIdentifier(const base::Context& ctx, const std::string& path, const Identifier& id);
// A new random (version 4) identifier; its text.
base::Result<std::string> ResetIdentifier(const base::Context& ctx, const std::string& path);

}  // namespace norvak::windows::vhdx
