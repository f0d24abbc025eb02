/*
 * Reads the identifier and virtual size of a VHDX straight from its bytes, and puts context checks
 * and error text around the virtdisk operations. Reading goes from the file identifier to the
 * first region table, then to the metadata region whose items give the two values. A ReadAt
 * callback supplies the bytes, so the parser doesn't depend on where they come from. The
 * little-endian and identifier helpers in the format namespace also serve the code that writes
 * disks. Compact and SetIdentifier run through withDisk, which opens the disk, runs one operation
 * and closes it; ResetIdentifier draws a new identifier and passes it to SetIdentifier.
 */
#include "common/pkg/windows/vhdx/vhdx.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/windows/vhdx/format.h"
#include "common/pkg/windows/vhdx/virtdisk.h"
#include "platform/winfs/winfs.h"

namespace norvak::windows::vhdx {

namespace format {

// The byte at off is the low one, so 34 12 gives 0x1234. There is no bounds check: the buffer must
// reach off + 1, and the wider readers, built from this one, need 4 or 8 bytes from off.
uint16_t Get16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}
uint32_t Get32(std::string_view b, size_t off) { return Get16(b, off) | static_cast<uint32_t>(Get16(b, off + 2)) << 16; }
uint64_t Get64(std::string_view b, size_t off) { return Get32(b, off) | static_cast<uint64_t>(Get32(b, off + 4)) << 32; }
// Overwrites in place and never grows the string, so the caller sizes the buffer first.
void Put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xff);
  b[off + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t off, uint32_t v) {
  Put16(b, off, static_cast<uint16_t>(v));
  Put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& b, size_t off, uint64_t v) {
  Put32(b, off, static_cast<uint32_t>(v));
  Put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

// Takes two hex digits per byte and skips hyphens, so "06a27c8b-9047" becomes 06 a2 7c 8b 90 47.
// std::stoi throws when a pair doesn't start with a hex digit, so the text must be well formed, as
// the identifier constants are.
std::string IDBytes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      i++;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string IDText(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    // Hyphens before bytes 4, 6, 8 and 10 split the 32 digits into groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<uint8_t>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

// A ReadAt may return fewer bytes at the end of the data. Turning that into ErrUnexpectedEOF here
// lets the callers use fixed offsets in the result without checking its size again.
base::Result<std::string> readExact(const ReadAt& read, uint64_t offset, size_t n) {
  auto got = read(offset, n);
  if (!got.ok()) return got.error();
  if (got->size() != n) return base::ErrUnexpectedEOF;
  return std::move(*got);
}

}  // namespace

// The signature is handed out before it is checked, because getMetadataRegion prints it when the
// table has no metadata entry. On a read failure it is left untouched.
base::Result<std::vector<RegionEntry>> readRegionTable(const ReadAt& read, uint32_t* signature) {
  auto table = readExact(read, kRegionTableOffset, kTableSize);
  if (!table.ok()) return table.error();
  const uint32_t sig = Get32(*table, 0);
  *signature = sig;
  if (sig != kRegionSignature) return base::Errorf("invalid region table signature: %x", sig);
  const uint32_t count = Get32(*table, 8);
  // The limit keeps the loop inside the 64 KiB buffer: with 2047 entries the last one ends at 16 +
  // 32 * 2047 = 65520.
  if (count > kMaxEntries) return base::Errorf("invalid region table entry count: %d", count);
  std::vector<RegionEntry> out;
  for (uint32_t i = 0; i < count; i++) {
    // Entries are 32 bytes long after a 16-byte head, so entry 1 starts at 48, with its file
    // offset at 64 and its length at 72.
    const size_t at = 16 + size_t{32} * i;
    out.push_back({IDText(std::string_view(*table).substr(at, 16)), Get64(*table, at + 16), Get32(*table, at + 24)});
  }
  return out;
}

base::Result<MetadataRegion> getMetadataRegion(const ReadAt& read) {
  uint32_t signature = 0;
  auto regions = readRegionTable(read, &signature);
  if (!regions.ok()) return regions.error();
  const RegionEntry* found = nullptr;
  for (const RegionEntry& e : *regions) {
    // The first match wins if the identifier occurs twice.
    if (e.ID == kMetadataRegionID) {
      found = &e;
      break;
    }
  }
  if (!found) return base::Errorf("invalid region table signature: %x", signature);
  auto table = readExact(read, found->FileOffset, kTableSize);
  if (!table.ok()) return table.error();
  const uint64_t sig = Get64(*table, 0);
  if (sig != kMetadataSignature) return base::Errorf("invalid metadata region signature: %x", sig);
  // The count is a 16-bit field here, unlike the 32-bit one in the region table. With a 32-byte
  // head, 2047 entries end at 32 + 32 * 2047 = 65536, exactly the end of the buffer.
  const uint16_t count = Get16(*table, 10);
  if (count > kMaxEntries) return base::Errorf("invalid region table entry count: %d", count);
  MetadataRegion region{found->FileOffset, {}};
  for (uint16_t i = 0; i < count; i++) {
    const size_t at = 32 + size_t{32} * i;
    // The table stores item offsets relative to the region. Adding the region's own offset makes
    // them absolute, so later reads need no base: offset 65544 in a region at 2097152 becomes
    // 2162696.
    region.Items.push_back({IDText(std::string_view(*table).substr(at, 16)),
                            {found->FileOffset + Get32(*table, at + 16), Get32(*table, at + 20)}});
  }
  return region;
}

base::Result<MetadataItem> findMetadataEntry(const MetadataRegion& region, std::string_view id) {
  for (const auto& [text, item] : region.Items) {
    if (text == id) return item;
  }
  return base::Errorf("invalid metadata region: cannot find entry %s", id);
}

}  // namespace format

std::string IdentifierText(const Identifier& id) {
  return format::IDText(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

namespace {

base::Result<uint64_t> readVirtualDiskSize(const ReadAt& read, const format::MetadataRegion& region) {
  auto item = format::findMetadataEntry(region, format::kVirtualDiskSizeID);
  if (!item.ok()) return item.error();
  // The length is checked before the read, so Get64 below covers exactly the item and a damaged
  // length can't set the size of the read.
  if (item->Length != 8) return base::Errorf("expected size to be 8 bytes long, it was %d", item->Length);
  auto bytes = format::readExact(read, item->FileOffset, 8);
  if (!bytes.ok()) return bytes.error();
  return format::Get64(*bytes, 0);
}

base::Result<Identifier> readVirtualDiskID(const ReadAt& read, const format::MetadataRegion& region) {
  auto item = format::findMetadataEntry(region, format::kVirtualDiskIDID);
  if (!item.ok()) return item.error();
  if (item->Length != 16) return base::Errorf("expected size to be 16 bytes long, it was %d", item->Length);
  auto bytes = format::readExact(read, item->FileOffset, 16);
  if (!bytes.ok()) return bytes.error();
  Identifier id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// Gives every parsing failure the same message while the detail stays reachable through Unwrap or
// a cast to invalidVhdxError.
base::Error invalid(const base::Error& detail) { return base::Error(std::make_shared<invalidVhdxError>(detail)); }

}  // namespace

base::Result<DiskMetadata> readVirtualDiskInfo(const ReadAt& read) {
  auto ident = format::readExact(read, 0, 8);
  if (!ident.ok()) return invalid(ident.error());
  // The eight bytes found are printed as one little-endian number, so their order looks reversed:
  // "qcow2 fi" shows as 69662032776f6371.
  if (*ident != "vhdxfile") return invalid(base::Errorf("file identifier mismatch; found: %x", format::Get64(*ident, 0)));
  auto region = format::getMetadataRegion(read);
  if (!region.ok()) return invalid(region.error());
  auto size = readVirtualDiskSize(read, *region);
  if (!size.ok()) return invalid(size.error());
  auto id = readVirtualDiskID(read, *region);
  if (!id.ok()) return invalid(id.error());
  return DiskMetadata{*id, *size};
}

base::Result<DiskMetadata> Metadata(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An open failure is not wrapped as an invalid file, so callers can still test it for
  // ErrNotExist.
  if (fd < 0) return base::Errorf("getting metadata for virtual disk %s: %w", path, base::PathErrno("open", path, errno));
  // Collects short reads and retries interrupted ones. At the end of the file it returns what it
  // has, and readExact turns the shortage into an error.
  ReadAt read = [fd](uint64_t offset, size_t n) -> base::Result<std::string> {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errno(errno);
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
  };
  auto info = readVirtualDiskInfo(read);
  // The descriptor is closed before the result is looked at, so success and failure share one
  // close. The callback holds the bare number and must not be used after this.
  close(fd);
  if (!info.ok()) return base::Errorf("getting metadata for virtual disk %s: %w", path, info.error());
  return info;
}

base::Error Create(const std::string& path, uint64_t size) {
  // The comparison is case-sensitive: "disk.VHDX" is refused.
  if (!base::HasSuffix(path, ".vhdx")) {
    return base::Errorf("creating virtual disk: %s does not point to a .vhdx file", path);
  }
  if (size < kMinimumDiskSize) {
    return base::Errorf("creating virtual disk: minimum disk size is %d bytes; request size is %d bytes",
                        kMinimumDiskSize, size);
  }
  struct stat st;
  // lstat doesn't follow links, so a symbolic link with a missing target also counts as existing.
  // A name taken after this check is still refused when CreateVirtualDisk links the new file into
  // place.
  if (lstat(path.c_str(), &st) == 0) return base::Errorf("creating virtual disk: %w", base::ErrExist);
  virtdisk::Handle h;
  if (uint32_t code = virtdisk::CreateVirtualDisk(path, {size, 1048576}, &h)) {
    return base::Wrap(platform::winfs::NewWinError(code), "creating virtual disk");
  }
  // Creation hands back an open handle; closing it here lets a close failure reach the caller.
  return h.Close();
}

namespace {

// "<what>: %w (%d)" around the kind the code stands for.
base::Error apiError(std::string_view what, uint32_t code) {
  if (code == 2 || code == 3) return base::Errorf("%s: %w (%d)", what, base::ErrNotExist, code);
  // Both ends of the range belong to it. Other codes, apart from 2 and 3 above, keep the kind that
  // NewWinError gives them.
  if (code >= 1300 && code <= 1399) {
    return base::Errorf("%s: %w (%d) (is the vhdx open in another process?)", what, base::ErrPermission, code);
  }
  return base::Errorf("%s: %w (%d)", what, platform::winfs::NewWinError(code), code);
}

// Opens the disk for metadata operations; the context is looked at first.
base::Result<virtdisk::Handle> openVirtualDisk(const base::Context& ctx, const std::string& path, std::string_view what) {
  // A context that ends later doesn't stop the work: the operations take no context and run to
  // their end once the disk is open.
  if (ctx.IsDone()) return base::Errorf("%s: %w", what, ctx.Err());
  std::error_code ec;
  // The overload with an error code reports failure through ec instead of throwing.
  const std::string abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Errorf("%s: %w", what, base::Errorf("getting absolute path: %w", base::Errno(ec.value())));
  virtdisk::Handle h;
  if (uint32_t code = virtdisk::OpenVirtualDisk(abs, &h)) {
    return base::Errorf("%s: %w", what, apiError("opening virtual disk", code));
  }
  return h;
}

// Runs op on the open disk; op's failure wins over the close's.
base::Error withDisk(const base::Context& ctx, const std::string& path, std::string_view what,
                     const std::function<uint32_t(const virtdisk::Handle&)>& op) {
  auto h = openVirtualDisk(ctx, path, what);
  if (!h.ok()) return h.error();
  const uint32_t code = op(*h);
  // The close comes before the code is examined, so the disk is released on both paths. Close also
  // empties the handle, which leaves nothing for its destructor to do.
  base::Error closed = h->Close();
  if (code) return base::Errorf("%s: %w (%d)", what, platform::winfs::NewWinError(code), code);
  return closed;
}

}  // namespace

base::Error Compact(const base::Context& ctx, const std::string& path) {
  return withDisk(ctx, path, "compacting virtual disk", virtdisk::CompactVirtualDisk);
}

base::Error SetIdentifier(const base::Context& ctx, const std::string& path, const Identifier& id) {
  return withDisk(ctx, path, "setting virtual disk identifier",
                  [&](const virtdisk::Handle& h) { return virtdisk::SetVirtualDiskIdentifier(h, id); });
}

base::Result<std::string> ResetIdentifier(const base::Context& ctx, const std::string& path) {
  Identifier id;
  // A short count is refused as well, so an identifier is never partly left unset.
  if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    return base::Errorf("generating new UUID: %w", base::Errno(errno));
  }
  // Version 4, variant 1: bytes in the order the text shows them.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  // Keeps the low six bits and sets the top two to 10, so 0xff becomes 0xbf and the first digit of
  // the fourth group is 8, 9, a or b.
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  if (auto err = SetIdentifier(ctx, path, id)) return base::Errorf("setting new UUID: %w", err);
  return IdentifierText(id);
}

}  // namespace norvak::windows::vhdx
