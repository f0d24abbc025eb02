// The VHDX structures shared by the reader and the virtual-disk API: little-endian fields,
// identifiers in storage order, the first region table and the metadata region.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/windows/vhdx/vhdx.h"

namespace norvak::windows::vhdx::format {

inline constexpr uint64_t kRegionTableOffset = 196608;
inline constexpr size_t kTableSize = 65536;
inline constexpr uint32_t kMaxEntries = 2047;
inline constexpr uint32_t kRegionSignature = 0x69676572;              // "regi"
inline constexpr uint64_t kMetadataSignature = 0x617461646174656dULL;  // "metadata"

// Identifier texts as matched (storage order).
inline constexpr std::string_view kMetadataRegionID = "06a27c8b-9047-9a4b-b8fe-575f050f886e";
inline constexpr std::string_view kBATRegionID = "6677c22d-23f6-0042-9d64-115e9bfd4a08";
inline constexpr std::string_view kVirtualDiskSizeID = "2442a52f-1bcd-7648-b211-5dbed83bf4b8";
inline constexpr std::string_view kVirtualDiskIDID = "ab12cabe-e6b2-2345-93ef-c309e000c746";
inline constexpr std::string_view kFileParametersID = "3767a1ca-36fa-434d-b3b6-33f0aa44e76b";
inline constexpr std::string_view kLogicalSectorSizeID = "1dbf4181-6fa9-0947-ba47-f233a8faab5f";
inline constexpr std::string_view kPhysicalSectorSizeID = "c748a3cd-5d44-7144-9cc9-e9885251c556";

uint16_t Get16(std::string_view b, size_t off);
uint32_t Get32(std::string_view b, size_t off);
uint64_t Get64(std::string_view b, size_t off);
void Put16(std::string& b, size_t off, uint16_t v);
void Put32(std::string& b, size_t off, uint32_t v);
void Put64(std::string& b, size_t off, uint64_t v);

// The storage bytes of an identifier text (the inverse of IdentifierText).
std::string IDBytes(std::string_view text);
std::string IDText(std::string_view bytes16);

struct RegionEntry {
  std::string ID;  // text
  uint64_t FileOffset = 0;
  uint32_t Length = 0;
};
// The first EntryCount entries of the first region table.
base::Result<std::vector<RegionEntry>> readRegionTable(const ReadAt& read, uint32_t* signature);

struct MetadataItem {
  uint64_t FileOffset = 0;  // absolute
  uint32_t Length = 0;
};
struct MetadataRegion {
  uint64_t FileOffset = 0;
  std::vector<std::pair<std::string, MetadataItem>> Items;  // identifier text, place
};
base::Result<MetadataRegion> getMetadataRegion(const ReadAt& read);
// The item, or "invalid metadata region: cannot find entry %s".
base::Result<MetadataItem> findMetadataEntry(const MetadataRegion& region, std::string_view id);

}  // namespace norvak::windows::vhdx::format
