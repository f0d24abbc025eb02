/*
 * Implements creation, opening, re-identification and compaction of VHDX files with plain file
 * calls, returning Windows error codes with 0 for success. Creation builds the headers, region
 * tables and metadata in memory, writes them to an unnamed file and links it to its path. Changing
 * a disk starts with readLayout, which picks the current header, refuses disks that need a log
 * replay or a parent, and collects the places the operation needs. Compaction then rewrites the
 * block table in steps, each flushed before the next depends on it, so an interruption leaves
 * every entry pointing at valid data.
 */
#include "common/pkg/windows/vhdx/virtdisk.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/pkg/windows/vhdx/format.h"
#include "platform/winfs/winfs.h"

namespace norvak::windows::vhdx::virtdisk {
namespace {

using namespace format;

constexpr uint64_t kMiB = 1048576;
// Headers and region tables are kept twice. Creation fills both copies; readLayout compares the
// two headers but reads the first region table.
constexpr uint64_t kHeaderOffsets[2] = {65536, 131072};
constexpr uint64_t kRegionTableOffsets[2] = {196608, 262144};
constexpr uint64_t kLogOffset = kMiB, kLogLength = kMiB;
constexpr uint64_t kMetadataOffset = 2 * kMiB, kMetadataLength = kMiB;
// The block table comes last in a new disk, so it can be as long as the disk's size requires
// without moving anything else.
constexpr uint64_t kBATOffset = 3 * kMiB;
constexpr uint32_t kLogicalSector = 512, kPhysicalSector = 4096;
constexpr uint64_t kItemsOffset = 65536;  // items follow the metadata table

// Block allocation table entry states.
constexpr uint64_t kBlockNotPresent = 0, kBlockZero = 2, kBlockFullyPresent = 6;
// The low three bits of an entry are its state and the bits from 20 up are the file offset in MiB:
// 0x400006 is a fully present block at 4 MiB.
constexpr uint64_t kStateMask = 7;

uint32_t fromErrno(int e) { return platform::winfs::WinErrorCodeOf(platform::winfs::FromErrno(e)); }

uint32_t Crc32cTable(uint32_t i) {
  uint32_t c = i;
  // One table step runs the eight bits of a byte, lowest first, through the reflected CRC-32C
  // polynomial.
  for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  return c;
}

bool preadAll(int fd, std::string& buf, uint64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t r = pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // pread doesn't set errno at the end of the file. Callers turn errno into their return code,
      // so a short file needs a definite value here.
      if (r == 0) errno = EIO;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool pwriteAll(int fd, std::string_view buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t r = pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

std::string randomID() {
  std::string id(16, '\0');
  if (getrandom(id.data(), id.size(), 0) != 16) id.assign(16, '\x01');
  // The third field is stored with its low byte first, so its high byte is byte 7 and not byte 6.
  id[7] = static_cast<char>((id[7] & 0x0f) | 0x40);  // version 4 in the GUID's third field
  id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);
  return id;
}

// Exactly 16 bytes must be passed: replace with another length would shift everything behind the
// field.
void putID(std::string& b, size_t off, std::string_view id16) { b.replace(off, 16, id16); }

// Total entries of a dynamic disk's table: payload entries with a sector-bitmap entry after
// every chunk of them.
uint64_t chunkRatio(uint32_t blockSize) { return (uint64_t{1} << 23) * kLogicalSector / blockSize; }
// Adds one place for each full chunk passed. With 1 MiB blocks the ratio is 4096: block 4095 has
// entry 4095, entry 4096 is the bitmap's, and block 4096 has entry 4097.
uint64_t batIndex(uint64_t block, uint64_t ratio) { return block + block / ratio; }
// Whether the entry's space holds data (a zero or absent block's space does not).
bool holdsSpace(uint64_t entry) {
  const uint64_t state = entry & kStateMask;
  // An offset of zero would point at the file's own header section, so such an entry counts as
  // holding no space whatever its state.
  return state != kBlockNotPresent && state != kBlockZero && (entry >> 20) != 0;
}

// The 16 bytes at 48 stay zero, which tells a reader that there is no log to replay; readLayout
// refuses a disk where they are set.
std::string header(uint64_t sequence, std::string_view fileWrite, std::string_view dataWrite) {
  std::string h(4096, '\0');
  Put32(h, 0, 0x64616568);  // "head"
  Put64(h, 8, sequence);
  putID(h, 16, fileWrite);
  putID(h, 32, dataWrite);
  Put16(h, 64, 0);  // log version
  Put16(h, 66, 1);  // format version
  Put32(h, 68, static_cast<uint32_t>(kLogLength));
  Put64(h, 72, kLogOffset);
  // Must come last: the checksum covers the whole 4096 bytes with its own field still zero, so a
  // field set afterwards would make the header invalid.
  Put32(h, 4, Crc32c(h));
  return h;
}

std::string regionTable(uint64_t batLength) {
  std::string t(kTableSize, '\0');
  Put32(t, 0, kRegionSignature);
  Put32(t, 8, 2);
  auto entry = [&](size_t at, std::string_view id, uint64_t offset, uint64_t length) {
    putID(t, at, IDBytes(id));
    Put64(t, at + 16, offset);
    Put32(t, at + 24, static_cast<uint32_t>(length));
    Put32(t, at + 28, 1);  // required
  };
  entry(16, kBATRegionID, kBATOffset, batLength);
  entry(48, kMetadataRegionID, kMetadataOffset, kMetadataLength);
  // Computed over the full 64 KiB with the checksum field still zero, after both entries are in
  // place.
  Put32(t, 4, Crc32c(t));
  return t;
}

std::string metadataRegion(const CreateParameters& p) {
  std::string m(kMetadataLength, '\0');
  Put64(m, 0, kMetadataSignature);
  struct Item {
    std::string_view id;
    uint32_t length;
    uint32_t flags;  // 2: virtual disk, 4: required
  };
  const Item items[] = {{kFileParametersID, 8, 4},
                        {kVirtualDiskSizeID, 8, 6},
                        {kVirtualDiskIDID, 16, 6},
                        {kLogicalSectorSizeID, 4, 6},
                        {kPhysicalSectorSizeID, 4, 6}};
  Put16(m, 10, static_cast<uint16_t>(std::size(items)));
  // Items are packed in list order, so their offsets come to 65536, 65544, 65552, 65568 and 65572.
  // The fixed positions written after the loop rely on that order and on the listed lengths; a
  // change to the list must be carried over to them.
  uint64_t data = kItemsOffset;
  for (size_t i = 0; i < std::size(items); i++) {
    const size_t at = 32 + 32 * i;
    putID(m, at, IDBytes(items[i].id));
    Put32(m, at + 16, static_cast<uint32_t>(data));
    Put32(m, at + 20, items[i].length);
    Put32(m, at + 24, items[i].flags);
    data += items[i].length;
  }
  Put32(m, kItemsOffset, p.BlockSizeInBytes);  // file parameters: no flags (no parent)
  Put64(m, kItemsOffset + 8, p.MaximumSize);
  putID(m, kItemsOffset + 16, randomID());
  Put32(m, kItemsOffset + 32, kLogicalSector);
  Put32(m, kItemsOffset + 36, kPhysicalSector);
  return m;
}

// Where a disk's table and parameters are, read from the file.
struct layout {
  // A batLength of 0 means that no block table region was found, and readLayout rejects the disk
  // for it.
  uint64_t batOffset = 0, batLength = 0;
  uint32_t blockSize = 0, logicalSector = 0;
  uint64_t virtualSize = 0;
  uint64_t idOffset = 0;
  // Everything that is not a block: the header section, log, metadata and table.
  std::vector<std::pair<uint64_t, uint64_t>> fixed;
};

// 0, or the code of what keeps the disk from being changed safely.
uint32_t readLayout(int fd, layout* out) {
  ReadAt read = [fd](uint64_t offset, size_t n) -> base::Result<std::string> {
    std::string buf(n, '\0');
    // Unlike the reader in Metadata, this one fails on a short read instead of returning fewer
    // bytes.
    if (!preadAll(fd, buf, offset)) return base::Errno(errno);
    return buf;
  };
  // The current header must not ask for a log replay, which this layer does not do.
  std::string best;
  uint64_t bestSeq = 0;
  // Of the headers with a good signature and checksum, the one with the higher sequence number is
  // current. A damaged header is passed over, so one good copy is enough; on equal numbers the
  // first is kept.
  for (uint64_t off : kHeaderOffsets) {
    std::string h(4096, '\0');
    if (!preadAll(fd, h, off)) return fromErrno(errno);
    std::string zeroed = h;
    // The stored checksum was computed with this field at zero, so the comparison needs a copy
    // with it cleared.
    Put32(zeroed, 4, 0);
    if (Get32(h, 0) != 0x64616568 || Get32(h, 4) != Crc32c(zeroed)) continue;
    if (best.empty() || Get64(h, 8) > bestSeq) {
      best = h;
      bestSeq = Get64(h, 8);
    }
  }
  if (best.empty()) return ERROR_INVALID_DATA;
  if (best.substr(48, 16) != std::string(16, '\0')) return ERROR_NOT_SUPPORTED;
  out->fixed.push_back({0, kMiB});
  out->fixed.push_back({Get64(best, 72), Get32(best, 68)});

  uint32_t sig = 0;
  auto regions = readRegionTable(read, &sig);
  if (!regions.ok()) return ERROR_INVALID_DATA;
  for (const RegionEntry& r : *regions) {
    // Regions of unknown kinds are recorded as well, which keeps compaction from moving blocks
    // onto them or cutting them off.
    out->fixed.push_back({r.FileOffset, r.Length});
    if (r.ID == kBATRegionID) {
      out->batOffset = r.FileOffset;
      out->batLength = r.Length;
    }
  }
  auto meta = getMetadataRegion(read);
  if (!meta.ok() || out->batLength == 0) return ERROR_INVALID_DATA;
  auto u32 = [&](std::string_view id, uint64_t* at) -> std::optional<uint32_t> {
    auto item = findMetadataEntry(*meta, id);
    if (!item.ok() || item->Length < 4) return std::nullopt;
    std::string b(item->Length, '\0');
    if (!preadAll(fd, b, item->FileOffset)) return std::nullopt;
    if (at) *at = item->FileOffset;
    return Get32(b, 0);
  };
  auto params = findMetadataEntry(*meta, kFileParametersID);
  auto size = findMetadataEntry(*meta, kVirtualDiskSizeID);
  auto id = findMetadataEntry(*meta, kVirtualDiskIDID);
  auto sector = u32(kLogicalSectorSizeID, nullptr);
  // Exact lengths are required before anything is read, because the fixed-size buffers below and
  // the 16-byte identifier write depend on them.
  if (!params.ok() || params->Length != 8 || !size.ok() || size->Length != 8 || !id.ok() || id->Length != 16 ||
      !sector || *sector == 0) {
    return ERROR_INVALID_DATA;
  }
  std::string p(8, '\0'), s(8, '\0');
  if (!preadAll(fd, p, params->FileOffset) || !preadAll(fd, s, size->FileOffset)) return fromErrno(errno);
  // Differencing disks read absent blocks from their parent: not handled here.
  if (Get32(p, 4) & 2) return ERROR_NOT_SUPPORTED;
  out->blockSize = Get32(p, 0);
  out->logicalSector = *sector;
  out->virtualSize = Get64(s, 0);
  out->idOffset = id->FileOffset;
  // A power of two shares no bit with the number below it: 0x100000 & 0x0fffff is 0, while 3 MiB,
  // 0x300000 & 0x2fffff, leaves 0x200000.
  if (out->blockSize < kMiB || out->blockSize > 256 * kMiB || (out->blockSize & (out->blockSize - 1)) != 0) {
    return ERROR_INVALID_DATA;
  }
  return 0;
}

}  // namespace

uint32_t Crc32c(std::string_view data) {
  // Built on the first call and shared by later ones; the language makes this initialization
  // thread-safe.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) t[i] = Crc32cTable(i);
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended.
  for (char ch : data) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    // The source is left with -1, so its destructor can't close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Handle::~Handle() {
  if (fd_ >= 0) close(fd_);
}

base::Error Handle::Close() {
  if (fd_ < 0) return platform::winfs::NewWinError(platform::winfs::ERROR_INVALID_HANDLE);
  // The handle is emptied before the close, so even after a failed close neither a second call nor
  // the destructor closes the number again, when it might belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return platform::winfs::FromErrno(errno);
  return {};
}

uint32_t CreateVirtualDisk(const std::string& path, const CreateParameters& params, Handle* out) {
  const uint32_t bs = params.BlockSizeInBytes;
  // Refuses a zero size, which also keeps blocks - 1 below from wrapping around, and sizes that
  // aren't whole 512-byte sectors or exceed 64 TiB.
  if (bs < kMiB || bs > 256 * kMiB || (bs & (bs - 1)) != 0 || params.MaximumSize == 0 ||
      params.MaximumSize % kLogicalSector != 0 || params.MaximumSize > (uint64_t{64} << 40)) {
    return platform::winfs::ERROR_INVALID_PARAMETER;
  }
  // Both divisions round up. A disk of 3145728 bytes in 1 MiB blocks has 3 blocks and 3 entries,
  // 24 bytes that take a 1 MiB table, so the new file is 4 MiB long.
  const uint64_t blocks = (params.MaximumSize + bs - 1) / bs;
  const uint64_t entries = batIndex(blocks - 1, chunkRatio(bs)) + 1;
  const uint64_t batLength = (entries * 8 + kMiB - 1) / kMiB * kMiB;

  std::string head(kBATOffset, '\0');
  head.replace(0, 8, "vhdxfile");
  const std::string fileWrite = randomID(), dataWrite = randomID();
  for (int i = 0; i < 2; i++) {
    // The copies get sequence numbers 0 and 1, so the second header is the current one.
    head.replace(kHeaderOffsets[i], 4096, header(static_cast<uint64_t>(i), fileWrite, dataWrite));
    head.replace(kRegionTableOffsets[i], kTableSize, regionTable(batLength));
  }
  head.replace(kMetadataOffset, kMetadataLength, metadataRegion(params));

  // Written whole as an unnamed file, then given its name only if that is still free: a
  // creation cut short leaves nothing behind.
  const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return fromErrno(errno);
  // The order matters: content, length, flush, and the name last. ftruncate extends the file with
  // zeros, which makes every table entry "not present". linkat doesn't replace an existing name,
  // so a path taken in the meantime fails here.
  const bool written = pwriteAll(fd, head, 0) && ftruncate(fd, static_cast<off_t>(kBATOffset + batLength)) == 0 &&
                       fsync(fd) == 0 &&
                       linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, path.c_str(),
                              AT_SYMLINK_FOLLOW) == 0;
  // Saved at once, because close may overwrite errno.
  const int e = errno;
  close(fd);
  if (!written) return fromErrno(e);
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    // Flushes the directory so that the new name itself survives a crash. The result is not
    // checked, since the disk is already complete at this point.
    fsync(dfd);
    close(dfd);
  }
  return OpenVirtualDisk(path, out);
}

// Looks at no content. A file that isn't a VHDX opens normally and is refused later, when an
// operation calls readLayout.
uint32_t OpenVirtualDisk(const std::string& path, Handle* out) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fromErrno(errno);
  *out = Handle(fd);
  return 0;
}

uint32_t SetVirtualDiskIdentifier(const Handle& h, const Identifier& id) {
  layout l;
  // The layout check comes first, so a disk that is refused is left unwritten.
  if (uint32_t code = readLayout(h.fd(), &l)) return code;
  // One 16-byte write inside one sector: the old or the new identifier, never a mix.
  if (!pwriteAll(h.fd(), std::string_view(reinterpret_cast<const char*>(id.data()), id.size()), l.idOffset) ||
      fdatasync(h.fd()) != 0) {
    return fromErrno(errno);
  }
  return 0;
}

// Works in three passes: all-zero blocks lose their space, the highest remaining blocks move into
// gaps lower down, and the file is cut after the last used byte. The table in memory is kept equal
// to the one on disk throughout.
uint32_t CompactVirtualDisk(const Handle& h) {
  const int fd = h.fd();
  layout l;
  if (uint32_t code = readLayout(fd, &l)) return code;
  std::string bat(l.batLength, '\0');
  if (!preadAll(fd, bat, l.batOffset)) return fromErrno(errno);
  const uint64_t ratio = chunkRatio(l.blockSize);
  const uint64_t blocks = (l.virtualSize + l.blockSize - 1) / l.blockSize;
  // Writes just the 8 bytes of one entry and flushes them, so the space an entry gave up is not
  // reused before the change is on disk.
  auto setEntry = [&](uint64_t index, uint64_t value) {
    Put64(bat, index * 8, value);
    return pwriteAll(fd, std::string_view(bat).substr(index * 8, 8), l.batOffset + index * 8) && fdatasync(fd) == 0;
  };

  // Blocks that hold only zeros read the same without their space.
  std::map<uint64_t, uint64_t> present;  // file offset -> table index
  std::string block(l.blockSize, '\0');
  const std::string zeros(l.blockSize, '\0');
  for (uint64_t b = 0; b < blocks; b++) {
    const uint64_t index = batIndex(b, ratio);
    // A table shorter than the virtual size requires ends the scan instead of reading past the
    // buffer.
    if ((index + 1) * 8 > bat.size()) break;
    const uint64_t entry = Get64(bat, index * 8);
    const uint64_t offset = (entry >> 20) * kMiB;
    if ((entry & kStateMask) != kBlockFullyPresent) {
      // Blocks in other states are neither examined nor moved, but their space is marked as taken
      // so that nothing is copied over it.
      if (holdsSpace(entry)) l.fixed.push_back({offset, l.blockSize});
      continue;
    }
    if (!preadAll(fd, block, offset)) return fromErrno(errno);
    if (block == zeros) {
      // The new entry has offset 0 as well as the zero state, so the block's old place counts as
      // free from here on.
      if (!setEntry(index, kBlockZero)) return fromErrno(errno);
    } else {
      present[offset] = index;
    }
  }
  // Sector-bitmap entries of a dynamic disk hold no space, but keep any that do.
  for (uint64_t index = ratio; (index + 1) * 8 <= bat.size(); index += ratio + 1) {
    // Bitmap entries sit at ratio and then every ratio + 1 entries: 4096, 8193 and so on for 1 MiB
    // blocks.
    const uint64_t entry = Get64(bat, index * 8);
    if (holdsSpace(entry)) l.fixed.push_back({(entry >> 20) * kMiB, kMiB});
  }

  // Free slots below the last block, at MiB boundaries, then the last blocks moved down.
  std::vector<std::pair<uint64_t, uint64_t>> used = l.fixed;
  for (auto& [offset, index] : present) used.push_back({offset, l.blockSize});
  std::sort(used.begin(), used.end());
  std::vector<uint64_t> slots;
  uint64_t end = 0;
  for (auto& [start, length] : used) {
    // Fills each gap between used ranges with block-sized slots. If one range ends at 4 MiB and
    // the next starts at 7 MiB, 1 MiB blocks get slots at 4, 5 and 6 MiB; a gap smaller than a
    // block gives none.
    for (uint64_t s = (end + kMiB - 1) / kMiB * kMiB; s + l.blockSize <= start; s += l.blockSize) slots.push_back(s);
    // The maximum matters when a range lies inside an earlier one, where its own end would step
    // back into used space.
    end = std::max(end, start + length);
  }
  size_t next = 0;
  // Pairs the highest block with the lowest slot and stops once a move would not go downwards.
  // With blocks at 4 and 9 MiB and slots from 5 to 8, the block at 9 goes to 5; the next slot, 6,
  // lies above 4, so the loop ends.
  for (auto it = present.rbegin(); it != present.rend() && next < slots.size() && slots[next] < it->first; ++it) {
    const uint64_t to = slots[next++];
    // The copy is flushed before the entry changes. If the work stops in between, the entry still
    // points at the old block, which nothing has overwritten because vacated places are not added
    // to the slots.
    if (!preadAll(fd, block, it->first) || !pwriteAll(fd, block, to) || fdatasync(fd) != 0) return fromErrno(errno);
    const uint64_t entry = Get64(bat, it->second * 8);
    // Keeps the low 20 bits, state included, and replaces the offset: 0x900006 moved to 5 MiB
    // becomes 0x500006.
    if (!setEntry(it->second, (entry & ((uint64_t{1} << 20) - 1)) | (to / kMiB) << 20)) return fromErrno(errno);
  }

  // The file ends after the last thing still in use.
  uint64_t last = 0;
  for (auto& [start, length] : l.fixed) last = std::max(last, start + length);
  for (uint64_t index = 0; (index + 1) * 8 <= bat.size(); index++) {
    const uint64_t entry = Get64(bat, index * 8);
    // Bitmap entries are measured as a full block too. They take 1 MiB and a block is never
    // smaller, so the end found is never too low.
    if (holdsSpace(entry)) last = std::max(last, (entry >> 20) * kMiB + l.blockSize);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return fromErrno(errno);
  // The file is shortened or left alone, never extended. By now every entry on disk points below
  // the cut.
  if (static_cast<uint64_t>(st.st_size) > last && (ftruncate(fd, static_cast<off_t>(last)) != 0 || fsync(fd) != 0)) {
    return fromErrno(errno);
  }
  return 0;
}

}  // namespace norvak::windows::vhdx::virtdisk
