/*
 * Reads a tar archive from a forward-only stream, one entry at a time. Next skips whatever is left
 * of the previous entry, then takes 512-byte blocks, storing long names and pax records until an
 * ordinary header arrives, and returns that header with the stored values applied. Read then hands
 * out the entry's data. The two share remaining_ and padding_, which say how far the stream is
 * from the next header, so a caller may leave data unread but must not read from the stream
 * itself.
 */
#include "common/pkg/tarcache/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace norvak::tarcache {
namespace {

constexpr size_t kBlock = 512;
// Long names and extended headers larger than this are refused rather than buffered.
constexpr int64_t kMaxMetaSize = 1 << 20;

const base::Error ErrHeader = base::Error::New("archive/tar: invalid tar header");

// A name that fills its field has no NUL at the end, so the length is bounded by the field.
std::string CString(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// A numeric field: octal text (blanks and NULs around it), or base-256 when the first byte
// has its high bit set.
base::Result<int64_t> Number(const char* p, size_t n) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] & 0x80) {
    if (u[0] & 0x40) return ErrHeader;  // negative
    int64_t v = u[0] & 0x3f;
    for (size_t i = 1; i < n; i++) {
      // Checked before the shift, so that a value beyond 63 bits is refused instead of
      // overflowing.
      if (v > (INT64_MAX >> 8)) return ErrHeader;
      v = (v << 8) | u[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) i++;
  int64_t v = 0;
  bool digits = false;
  // For example "0000644" followed by a NUL gives 6*64 + 4*8 + 4 = 420.
  for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) {
    if (v > (INT64_MAX >> 3)) return ErrHeader;
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  // Only padding may follow the digits: "64 4" and "648" are both refused.
  for (; i < n; i++)
    if (p[i] != ' ' && p[i] != '\0') return ErrHeader;
  // A field left blank counts as 0, not as an error.
  if (!digits) return int64_t{0};
  return v;
}

// The sum is taken with the checksum field itself, bytes 148 to 155, read as blanks. Some old
// writers added up signed chars, so either sum is accepted; they differ only when a byte is above
// 127.
bool ChecksumOK(const char* b) {
  auto cs = Number(b + 148, 8);
  if (!cs.ok()) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kBlock; i++) {
    char c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *cs == unsignedSum || *cs == signedSum;
}

// Applies the "path" and "linkpath" records of a pax extended header.
base::Error ParsePax(std::string_view data, std::string* path, std::string* linkpath) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return ErrHeader;
    size_t len = 0;
    for (size_t i = 0; i < sp; i++) {
      if (data[i] < '0' || data[i] > '9') return ErrHeader;
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    // The length counts the whole record, its own digits and the newline included. "12 path=a/b"
    // plus newline is 12 bytes: sp is 2, and the 12 - 2 - 2 = 8 bytes from offset 3 are
    // "path=a/b".
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return ErrHeader;
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return ErrHeader;
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") *path = std::string(value);
    if (key == "linkpath") *linkpath = std::string(value);
  }
  return {};
}

}  // namespace

// Gives ErrEOF only when the stream ends before the first byte; an end further in is
// ErrUnexpectedEOF. Next relies on this to tell a finished archive from a cut one.
base::Error Reader::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = in_.Read(buf + got, n - got);
    if (!r.ok()) return got > 0 && base::Is(r.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : r.error();
    got += *r;
  }
  return {};
}

base::Error Reader::Skip(int64_t n) {
  char buf[4096];
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    // These bytes were announced by a header, so even a clean end of the stream means a truncated
    // archive.
    if (auto err = ReadFull(buf, k)) return base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
    n -= static_cast<int64_t>(k);
  }
  return {};
}

base::Result<std::string> Reader::ReadSmallData(int64_t size) {
  // Tested before the buffer is allocated, as the size comes straight from the archive.
  if (size > kMaxMetaSize) return ErrHeader;
  std::string data(static_cast<size_t>(size), '\0');
  if (auto err = ReadFull(data.data(), data.size())) return base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
  // Moves on to the next block boundary: 100 bytes of data leave 412 to skip, 1024 leave none.
  if (auto err = Skip((kBlock - size % kBlock) % kBlock)) return err;
  return data;
}

base::Result<Header> Reader::Next() {
  if (auto err = Skip(remaining_ + padding_)) return err;
  remaining_ = padding_ = 0;
  std::string longName, longLink, paxPath, paxLink;
  bool haveLongName = false, haveLongLink = false;
  char b[kBlock];
  for (;;) {
    if (auto err = ReadFull(b, kBlock)) return err;
    if (std::all_of(b, b + kBlock, [](char c) { return c == '\0'; })) {
      // The end marker is two zero blocks; a lone one at the end of the stream also ends it.
      auto err = ReadFull(b, kBlock);
      if (err && !base::Is(err, base::ErrEOF)) return err;
      return base::ErrEOF;
    }
    // Must come after the test for zero blocks: such a block sums to 8 * 32 = 256 because of the
    // blanks, while its checksum field reads as 0.
    if (!ChecksumOK(b)) return ErrHeader;
    auto size = Number(b + 124, 12);
    auto mode = Number(b + 100, 8);
    if (!size.ok() || !mode.ok()) return ErrHeader;
    // Old archives mark a regular file with a NUL, which is reported as '0'.
    char flag = b[156] == '\0' ? '0' : b[156];
    if (flag == 'L' || flag == 'K') {
      auto data = ReadSmallData(*size);
      if (!data.ok()) return data.error();
      (flag == 'L' ? longName : longLink) = CString(data->data(), data->size());
      (flag == 'L' ? haveLongName : haveLongLink) = true;
      continue;
    }
    if (flag == 'x' || flag == 'g') {
      auto data = ReadSmallData(*size);
      if (!data.ok()) return data.error();
      // Global headers carry defaults this reader has no use for.
      if (flag == 'x')
        if (auto err = ParsePax(*data, &paxPath, &paxLink)) return err;
      continue;
    }
    Header h;
    h.Typeflag = flag;
    h.Mode = *mode;
    h.Size = *size;
    h.Name = CString(b, 100);
    h.Linkname = CString(b + 157, 100);
    // The length is given because the magic includes the NUL. GNU headers have a blank there and
    // use the prefix area for other things.
    if (std::string_view(b + 257, 6) == std::string_view("ustar\0", 6)) {
      std::string prefix = CString(b + 345, 155);
      if (!prefix.empty()) h.Name = prefix + "/" + h.Name;
    }
    // From here the later assignment wins: a pax path outranks a GNU long name, which outranks the
    // header's own fields.
    if (haveLongName) h.Name = longName;
    if (haveLongLink) h.Linkname = longLink;
    if (!paxPath.empty()) h.Name = paxPath;
    if (!paxLink.empty()) h.Linkname = paxLink;
    // Links, devices, FIFOs and folders carry no data whatever their size field says.
    int64_t data = (flag >= '1' && flag <= '6') ? 0 : h.Size;
    remaining_ = data;
    // A size of 700 leaves 188 bytes in the last block, hence 324 of padding; the outer remainder
    // turns 512 into 0 for exact multiples.
    padding_ = (static_cast<int64_t>(kBlock) - data % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
    return h;
  }
}

// May return fewer bytes than asked for and never goes past the entry's data. The padding is left
// for Next to skip.
base::Result<size_t> Reader::Read(char* buf, size_t n) {
  if (remaining_ == 0) return base::ErrEOF;
  size_t k = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  auto r = in_.Read(buf, k);
  if (!r.ok()) return base::Is(r.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : r.error();
  remaining_ -= static_cast<int64_t>(*r);
  return *r;
}

}  // namespace norvak::tarcache
