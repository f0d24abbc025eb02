/*
 * Builds an empty dynamic VHDX disk file and reads back the sizes such a file declares. Create
 * assembles each structure as a zero-filled string in memory, then writes it at a fixed offset, so
 * fields that are not set stay zero. Parse follows the same layout in reading order: identifier,
 * current header, region table, metadata items. Both sides go through put and get, which do no
 * bounds checks; the caller must have sized or checked the buffer first. Headers and region tables
 * carry a CRC-32C that seal writes and sealed verifies.
 */
#include "win/backend/vhdx/vhdx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::win::backend::vhdx {
namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;
// The identifier, both headers and both region table copies fit in the first MiB. The log, the
// metadata and the block table follow on MiB boundaries, and the block table comes last because
// only its length depends on the disk size.
constexpr uint64_t kHeader1 = 64 * KiB, kHeader2 = 128 * KiB, kRegion1 = 192 * KiB, kRegion2 = 256 * KiB;
constexpr uint64_t kLogOffset = 1 * MiB, kLogLength = 1 * MiB;
constexpr uint64_t kMetadataOffset = 2 * MiB, kMetadataLength = 1 * MiB;
constexpr uint64_t kBatOffset = 3 * MiB;
constexpr uint32_t kLogicalSector = 512, kPhysicalSector = 4096;

using Guid = std::array<uint8_t, 16>;

// A GUID in its Windows byte order (the first three groups little-endian).
constexpr Guid guid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
  Guid g{};
  for (int i = 0; i < 4; i++) g[i] = static_cast<uint8_t>(a >> (8 * i));
  for (int i = 0; i < 2; i++) g[4 + i] = static_cast<uint8_t>(b >> (8 * i));
  for (int i = 0; i < 2; i++) g[6 + i] = static_cast<uint8_t>(c >> (8 * i));
  // The last eight bytes keep the order in which they are written, so d goes in from its top byte
  // down. For kBatRegion, a gives 66 77 C2 2D while d gives 9D 64 and so on.
  for (int i = 0; i < 8; i++) g[8 + i] = static_cast<uint8_t>(d >> (8 * (7 - i)));
  return g;
}
constexpr Guid kBatRegion = guid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
constexpr Guid kMetadataRegion = guid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
constexpr Guid kFileParameters = guid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
constexpr Guid kVirtualDiskSize = guid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
constexpr Guid kVirtualDiskID = guid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
constexpr Guid kLogicalSectorSize = guid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
constexpr Guid kPhysicalSectorSize = guid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);

template <typename T>
void put(std::string& buf, size_t at, T v) {
  // Shifting byte by byte gives little-endian fields whatever the host's byte order, and needs no
  // alignment at the target offset.
  for (size_t i = 0; i < sizeof(T); i++) buf[at + i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
}
void putGuid(std::string& buf, size_t at, const Guid& g) { std::memcpy(buf.data() + at, g.data(), g.size()); }
template <typename T>
T get(std::string_view buf, size_t at) {
  uint64_t v = 0;
  // The inner cast to uint8_t matters: a plain char of 0x80 or more could be negative and would
  // fill the upper bits with ones.
  for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(buf[at + i])) << (8 * i);
  return static_cast<T>(v);
}
bool isGuid(std::string_view buf, size_t at, const Guid& g) { return std::memcmp(buf.data() + at, g.data(), 16) == 0; }

Guid randomGuid() {
  std::random_device rd;
  Guid g;
  for (auto& b : g) b = static_cast<uint8_t>(rd());
  // Marks the GUID as version 4 (random). The third group is stored little-endian, so its high
  // byte, which holds the version, is byte 7 and not byte 6.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

// Sets the checksum field (at offset 4) of a structure.
void seal(std::string& s) {
  // The checksum covers the whole structure with its own field taken as zero, so the field is
  // cleared first. Call this last: a later change to the buffer makes the checksum stale.
  put<uint32_t>(s, 4, 0);
  put<uint32_t>(s, 4, Crc32c(s));
}
bool sealed(std::string_view s) {
  // The view may not be written to, so the checksum field is zeroed in a copy before the sum is
  // computed again.
  std::string copy(s);
  uint32_t want = get<uint32_t>(s, 4);
  put<uint32_t>(copy, 4, 0);
  return Crc32c(copy) == want;
}

// One 4 KiB header. Create writes two that differ in sequence number and random GUIDs; a reader
// takes the higher sequence, so the second one is current in a new file.
std::string header(uint64_t sequence) {
  std::string h(4 * KiB, '\0');
  std::memcpy(h.data(), "head", 4);
  put<uint64_t>(h, 8, sequence);
  putGuid(h, 16, randomGuid());  // file write
  putGuid(h, 32, randomGuid());  // data write
  // Log GUID zero: nothing to replay.
  put<uint16_t>(h, 64, 0);  // log version
  put<uint16_t>(h, 66, 1);  // format version
  put<uint32_t>(h, 68, static_cast<uint32_t>(kLogLength));
  put<uint64_t>(h, 72, kLogOffset);
  seal(h);
  return h;
}

// Entries start at byte 16 and take 32 bytes each: GUID, 8-byte file offset, 4-byte length and a
// 4-byte flag, where 1 marks the region as required. batLength must fit in 32 bits.
std::string regionTable(uint64_t batLength) {
  std::string r(64 * KiB, '\0');
  std::memcpy(r.data(), "regi", 4);
  put<uint32_t>(r, 8, 2);
  putGuid(r, 16, kBatRegion);
  put<uint64_t>(r, 32, kBatOffset);
  put<uint32_t>(r, 40, static_cast<uint32_t>(batLength));
  put<uint32_t>(r, 44, 1);
  putGuid(r, 48, kMetadataRegion);
  put<uint64_t>(r, 64, kMetadataOffset);
  put<uint32_t>(r, 72, static_cast<uint32_t>(kMetadataLength));
  put<uint32_t>(r, 76, 1);
  seal(r);
  return r;
}

std::string metadata(uint64_t virtualSize) {
  // The table takes the first 64 KiB and the item values follow it. The five values need 44 bytes
  // with their padding, so the extra 64 bytes hold them all.
  std::string m(64 * KiB + 64, '\0');
  std::memcpy(m.data(), "metadata", 8);
  struct item {
    Guid id;
    uint32_t length;
    uint32_t flags;  // bit 1: describes the virtual disk; bit 2: required
  };
  const item items[] = {{kFileParameters, 8, 4}, {kVirtualDiskSize, 8, 6}, {kVirtualDiskID, 16, 6},
                        {kLogicalSectorSize, 4, 6}, {kPhysicalSectorSize, 4, 6}};
  put<uint16_t>(m, 10, 5);
  uint32_t offset = 64 * KiB;
  size_t entry = 32;
  for (const item& it : items) {
    putGuid(m, entry, it.id);
    // Item offsets count from the start of the metadata region, not from the start of the file.
    put<uint32_t>(m, entry + 16, offset);
    put<uint32_t>(m, entry + 20, it.length);
    put<uint32_t>(m, entry + 24, it.flags);
    entry += 32;
    if (m.size() < offset + it.length) m.resize(offset + it.length, '\0');
    if (it.id == kFileParameters) {
      put<uint32_t>(m, offset, kBlockSize);
      put<uint32_t>(m, offset + 4, 0);  // blocks are not kept allocated, no parent
    } else if (it.id == kVirtualDiskSize) {
      put<uint64_t>(m, offset, virtualSize);
    } else if (it.id == kVirtualDiskID) {
      putGuid(m, offset, randomGuid());
    } else if (it.id == kLogicalSectorSize) {
      put<uint32_t>(m, offset, kLogicalSector);
    } else {
      put<uint32_t>(m, offset, kPhysicalSector);
    }
    // Rounds each value up to 8 bytes to keep the next one aligned: the 4-byte logical sector size
    // at 65568 puts the physical sector size at 65576.
    offset += 8 * ((it.length + 7) / 8);
  }
  return m;
}

// Length in bytes of the block table, in whole MiB. virtualSize must not be zero, or blocks - 1
// would wrap around; Create's minimum size sees to that.
uint64_t batLength(uint64_t virtualSize) {
  // Data blocks covered by one sector bitmap block: 2^23 sectors of 512 bytes in blocks of 1 MiB
  // make 4096.
  const uint64_t chunkRatio = (uint64_t{1} << 23) * kLogicalSector / kBlockSize;
  const uint64_t blocks = (virtualSize + kBlockSize - 1) / kBlockSize;
  // A bitmap entry sits between runs of 4096 block entries, with none after the last run. So 4096
  // blocks need 4096 entries, and 4097 blocks need 4098.
  const uint64_t entries = blocks + (blocks - 1) / chunkRatio;
  // Entries are 8 bytes each. A 3 MiB disk has three of them, 24 bytes, which still take up a full
  // MiB.
  return ((entries * 8 + MiB - 1) / MiB) * MiB;
}

// pwrite may write less than asked or be interrupted by a signal, so this goes on from the bytes
// already done until all are written or a real error comes.
base::Error writeAt(int fd, const std::string& data, uint64_t offset, const std::string& path) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErrno("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Error formatFailure(const char* what) { return base::Errorf("not a VHDX file: %s", what); }

}  // namespace

uint32_t Crc32c(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // Bit-reversed form of the Castagnoli polynomial, matching a sum that takes in the lowest
      // bit first. The table is built once, on the first call.
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0x82F63B78 ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFF;
}

base::Error Create(const std::string& path, uint64_t virtualSize) {
  if (!base::HasSuffix(path, ".vhdx")) return base::Errorf("creating virtual disk: %s does not point to a .vhdx file", path);
  if (virtualSize < kMinSize) {
    return base::Errorf("creating virtual disk: minimum disk size is %d bytes; request size is %d bytes", kMinSize,
                        virtualSize);
  }
  // Rounds up to whole 512-byte sectors: 3145729 becomes 3146240.
  virtualSize = (virtualSize + kLogicalSector - 1) / kLogicalSector * kLogicalSector;
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link at path counts as an existing
  // file. Other lstat failures are left for the open below to report.
  if (::lstat(path.c_str(), &st) == 0) return base::Errorf("creating virtual disk: %w", base::PathErrno("open", path, EEXIST));
  // The disk appears whole or not at all: a file left half-written by a crash would be taken
  // for the disk at the next start, since an existing disk is used as it is.
  const std::string partial = path + ".partial";
  // O_TRUNC reuses a partial file left by an interrupted run. With O_NOFOLLOW a symbolic link at
  // that name fails the open instead of having its target overwritten.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrap(base::PathErrno("open", partial, errno), "creating virtual disk");
  const uint64_t bat = batLength(virtualSize);
  std::string ident(64 * KiB, '\0');
  std::memcpy(ident.data(), "vhdxfile", 8);
  const std::string creator = "Norvak Desktop";
  // Only the low byte of each UTF-16 unit is set, the high one being zero already. This holds for
  // ASCII names only.
  for (size_t i = 0; i < creator.size(); i++) ident[8 + 2 * i] = creator[i];  // UTF-16LE
  base::Error err = writeAt(fd, ident, 0, partial);
  if (!err) err = writeAt(fd, header(1), kHeader1, partial);
  if (!err) err = writeAt(fd, header(2), kHeader2, partial);
  if (!err) err = writeAt(fd, regionTable(bat), kRegion1, partial);
  if (!err) err = writeAt(fd, regionTable(bat), kRegion2, partial);
  if (!err) err = writeAt(fd, metadata(virtualSize), kMetadataOffset, partial);
  // The log and the block table are zeros: an empty log, no block present.
  if (!err && ::ftruncate(fd, static_cast<off_t>(kBatOffset + bat)) != 0) err = base::PathErrno("truncate", partial, errno);
  // The contents must be on disk before the final name exists, or a crash could leave that name on
  // an incomplete disk.
  if (!err && ::fsync(fd) != 0) err = base::PathErrno("fsync", partial, errno);
  ::close(fd);
  // A link, not a rename: a disk made meanwhile by someone else is not replaced.
  if (!err && ::link(partial.c_str(), path.c_str()) != 0) {
    // Losing the race for the name gives the same "open" error with EEXIST as the check at the
    // top, so callers see one kind of failure.
    err = base::PathErrno(errno == EEXIST ? "open" : "link", path, errno);
  }
  ::unlink(partial.c_str());
  if (!err) {
    const size_t slash = path.rfind('/');
    // The slash is kept so that a file directly under the root gives "/" and not an empty name.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  if (err) return base::Wrap(err, "creating virtual disk");
  return {};
}

base::Result<Info> Parse(std::string_view f) {
  // This size check keeps the fixed-offset substr calls below in range, up to the second region
  // table.
  if (f.size() < kMetadataOffset + 64 * KiB || f.substr(0, 8) != "vhdxfile") return formatFailure("no file identifier");
  // The current header is the valid one with the higher sequence number.
  std::string_view current;
  uint64_t best = 0;
  for (uint64_t at : {kHeader1, kHeader2}) {
    std::string_view h = f.substr(at, 4 * KiB);
    if (h.substr(0, 4) != "head" || !sealed(h)) continue;
    // Testing for empty as well lets a header with sequence 0 be chosen. On equal numbers the
    // first header stays.
    if (current.empty() || get<uint64_t>(h, 8) > best) {
      current = h;
      best = get<uint64_t>(h, 8);
    }
  }
  if (current.empty()) return formatFailure("no valid header");
  if (get<uint16_t>(current, 66) != 1) return formatFailure("unknown version");
  std::string_view regions = f.substr(kRegion1, 64 * KiB);
  // The second copy is consulted only when the first has a wrong signature or checksum.
  if (regions.substr(0, 4) != "regi" || !sealed(regions)) regions = f.substr(kRegion2, 64 * KiB);
  if (regions.substr(0, 4) != "regi" || !sealed(regions)) return formatFailure("no valid region table");
  uint32_t count = get<uint32_t>(regions, 8);
  // 2047 entries of 32 bytes after the 16-byte start end at 65520, inside the 64 KiB table.
  if (count > 2047) return formatFailure("too many regions");
  uint64_t metaOffset = 0, metaLength = 0;
  for (uint32_t i = 0; i < count; i++) {
    size_t e = 16 + 32 * static_cast<size_t>(i);
    if (isGuid(regions, e, kMetadataRegion)) {
      metaOffset = get<uint64_t>(regions, e + 16);
      metaLength = get<uint32_t>(regions, e + 24);
    }
  }
  // Also catches a table without a metadata region, as metaLength is then still 0. The offset is
  // compared first so that the subtraction cannot wrap around.
  if (metaLength < 64 * KiB || metaOffset > f.size() || metaLength > f.size() - metaOffset) {
    return formatFailure("metadata region outside the file's head");
  }
  std::string_view meta = f.substr(metaOffset, metaLength);
  if (meta.substr(0, 8) != "metadata") return formatFailure("no metadata table");
  uint16_t entries = get<uint16_t>(meta, 10);
  // With 2047 entries the last one ends exactly at 64 KiB, the least metaLength accepted above.
  if (entries > 2047) return formatFailure("too many metadata entries");
  Info info;
  for (uint16_t i = 0; i < entries; i++) {
    size_t e = 32 + 32 * static_cast<size_t>(i);
    uint32_t off = get<uint32_t>(meta, e + 16), len = get<uint32_t>(meta, e + 20);
    // Every item must hold at least 4 bytes, which makes the 32-bit reads below stay in range; the
    // 8-byte disk size checks its own length. Items with other GUIDs are passed over.
    if (off > meta.size() || len > meta.size() - off || len < 4) return formatFailure("metadata item outside its region");
    if (isGuid(meta, e, kVirtualDiskSize) && len >= 8) info.VirtualSize = get<uint64_t>(meta, off);
    if (isGuid(meta, e, kFileParameters)) info.BlockSize = get<uint32_t>(meta, off);
    if (isGuid(meta, e, kLogicalSectorSize)) info.LogicalSectorSize = get<uint32_t>(meta, off);
  }
  if (info.VirtualSize == 0 || info.BlockSize == 0) return formatFailure("no disk size or block size");
  return info;
}

base::Result<Info> ReadInfo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  // Create puts the metadata at 2 MiB, well within this head. Another writer's file with its
  // metadata beyond 4 MiB is refused by Parse.
  std::string head(4 * MiB, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  if (n < 0) return base::PathErrno("read", path, errno);
  head.resize(static_cast<size_t>(n));
  return Parse(head);
}

}  // namespace norvak::win::backend::vhdx
