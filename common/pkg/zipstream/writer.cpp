/*
 * Writes a ZIP archive front to back into a sink, without ever seeking. An entry is either
 * streamed through Create and Write or added already compressed with AddDeflated; both write a
 * local header, the data and a descriptor with the sums, and leave a record in memory. Starting
 * another entry finishes the open one, and Close turns the records into the central directory.
 * Output passes through one block buffer while offset_ counts the archive's bytes, and a failed
 * sink write or compression stays in err_ and blocks later calls.
 */
#include "common/pkg/zipstream/writer.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace norvak::zipstream {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraID = 0x0001;
constexpr uint16_t kExtTimeExtraID = 0x5455;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
// The two maxima are also the values that send a reader to the ZIP64 fields, so a real value equal
// to one of them needs ZIP64 too; hence the >= in the tests below.
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;

// ZIP stores integers with the low byte first. Building them by shifts keeps this independent of
// the machine's byte order; Put32 of 0x04034b50 gives 50 4b 03 04.
void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v & 0xffff));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v & kMax32));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

// Readers that predate the flag take names as code page 437, which agrees with ASCII, so
// the flag is set only where it changes what a name means.
bool NeedsUTF8Flag(std::string_view name) {
  bool beyondASCII = false;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length of the sequence: 0xc3 >> 5 is 6, so two bytes. A stray
    // continuation byte gives 0 and, like a sequence cut off by the end of the name, makes the
    // name not UTF-8.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > name.size()) return false;  // not UTF-8: leave it unflagged
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) return false;
    }
    beyondASCII = beyondASCII || n > 1;
    i += n;
  }
  return beyondASCII;
}

// DOS time and date fields of a moment in local time; moments before 1980 (which the
// format cannot hold) become its first day.
void DOSTime(std::chrono::system_clock::time_point t, uint16_t& dosTime, uint16_t& dosDate) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  if (tm.tm_year < 80) {
    dosTime = 0;
    // Month 1 and day 1 with a year offset of 0: 1 January 1980.
    dosDate = (1 << 5) | 1;
    return;
  }
  // Seconds are stored halved to fit five bits, so odd ones are lost: 13:45:31 becomes 13, 45, 15,
  // or 0x6daf. The date packs years since 1980, month and day: 9 March 2024 is 44, 3, 9, or
  // 0x5869.
  dosTime = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  dosDate = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

// Moments before 1970 become 0, since a negative count would turn into a large unsigned one.
uint32_t UnixSeconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint32_t>(s);
}

// Adds the time in whole seconds since 1970, which the DOS fields cannot give: they hold local
// time in steps of two seconds. The length 5 is one flag byte plus four bytes of seconds.
std::string ExtTimeExtra(uint32_t unixSeconds) {
  std::string b;
  Put16(b, kExtTimeExtraID);
  Put16(b, 5);
  b.push_back(1);  // only the modification time follows
  Put32(b, unixSeconds);
  return b;
}

// The data descriptor after an entry's data; ZIP64 form when wide.
std::string Descriptor(uint32_t crc, uint64_t compressed, uint64_t size, bool wide) {
  std::string d;
  Put32(d, kDescriptorSig);
  Put32(d, crc);
  if (wide) {
    Put64(d, compressed);
    Put64(d, size);
  } else {
    Put32(d, static_cast<uint32_t>(compressed));
    Put32(d, static_cast<uint32_t>(size));
  }
  return d;
}

base::Error ZlibError(const char* what, int rc) {
  return base::Error::New(std::string("zip: ") + what + ": zlib error " + std::to_string(rc));
}

}  // namespace

// What the central directory repeats about an entry. It is filled in two steps: Start sets the
// name, times and offset, and the sums follow once the data is written.
struct Writer::Record {
  std::string name;
  uint16_t flags = 0;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t unixTime = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool zip64Local = false;  // the local header carried a ZIP64 field
};

// The open entry: Deflate state and the running sums its descriptor needs.
struct Writer::Stream {
  // zlib keeps a pointer back to this struct, so it must not move after initialisation; the Stream
  // therefore lives on the heap and only its unique_ptr is moved. ready keeps the destructor from
  // ending a state that was never set up.
  z_stream z{};
  bool ready = false;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t compressed = 0;
  ~Stream() {
    if (ready) deflateEnd(&z);
  }
};

base::Error FdSink::Write(std::string_view data) {
  // write may take only part of the data, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno).Wrap("zip: write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Compresses a whole content in memory without touching a Writer; the result goes to AddDeflated.
// The negative window size asks for raw deflate data without zlib's header and trailer, which is
// what a ZIP entry holds.
base::Result<Deflated> Deflate(std::string_view content, int level) {
  Deflated out;
  z_stream z{};
  int rc = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZlibError("deflate init", rc);
  // zlib counts in 32 bits, so input and output go through it in slices.
  constexpr size_t kSlice = 1 << 30;
  out.data.resize(std::min<size_t>(deflateBound(&z, content.size()), kSlice));
  size_t fed = 0;
  size_t produced = 0;
  uLong crc = crc32(0, nullptr, 0);
  do {
    // The next slice is fed only when the last is used up, and the checksum is taken over the
    // uncompressed bytes on the way: 2.5 GiB go in as 1, 1 and 0.5 GiB.
    if (z.avail_in == 0 && fed < content.size()) {
      const size_t n = std::min(content.size() - fed, kSlice);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      crc = crc32(crc, z.next_in, z.avail_in);
      fed += n;
    }
    // The first size is capped at one slice, so larger output grows here by 64 KiB each time the
    // space is used up.
    if (produced == out.data.size()) out.data.resize(out.data.size() + (1 << 16));
    const size_t room = std::min(out.data.size() - produced, kSlice);
    z.next_out = reinterpret_cast<Bytef*>(out.data.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    // Z_FINISH is given from the last slice on and repeated until zlib reports the end of the
    // stream. Empty content finishes from the first call.
    rc = deflate(&z, fed == content.size() ? Z_FINISH : Z_NO_FLUSH);
    produced += room - z.avail_out;
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return ZlibError("deflate", rc);
  out.data.resize(produced);
  out.crc = static_cast<uint32_t>(crc);
  out.size = content.size();
  return out;
}

Writer::Writer(Sink& out, Options options) : out_(out), options_(options) {
  // Emit takes a remainder by this size, so it must not be 0.
  if (options_.bufferSize == 0) options_.bufferSize = 1;
  buffer_.reserve(options_.bufferSize);
}

// Defined here, where Stream and Record are complete types. It does not call Close, so without an
// earlier Close the archive has no directory and buffered bytes are lost.
Writer::~Writer() = default;

base::Error Writer::Check() const {
  if (err_) return err_;
  if (closed_) return ErrClosed;
  return {};
}

// offset_ grows before anything reaches the sink, so it is the position in the archive and not the
// amount written. On success the buffer is left holding less than one block.
base::Error Writer::Emit(std::string_view bytes) {
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() < options_.bufferSize) {
    buffer_.append(bytes);
    return {};
  }
  // Fill the block, hand it over, and pass whole blocks through without copying.
  const size_t fill = options_.bufferSize - buffer_.size();
  // With blocks of 8, 5 bytes buffered and 20 arriving, 3 fill the block, 16 go straight to the
  // sink and 1 stays in the buffer.
  buffer_.append(bytes.substr(0, fill));
  bytes.remove_prefix(fill);
  if (auto err = Flush()) return err;
  const size_t whole = bytes.size() - bytes.size() % options_.bufferSize;
  if (whole > 0) {
    if (auto err = out_.Write(bytes.substr(0, whole))) return err_ = err;
    bytes.remove_prefix(whole);
  }
  buffer_.append(bytes);
  return {};
}

base::Error Writer::Flush() {
  if (buffer_.empty()) return {};
  auto err = out_.Write(buffer_);
  // Cleared even after a failure; err_ then keeps the public calls from writing on after the gap.
  buffer_.clear();
  if (err) err_ = err;
  return err;
}

base::Error Writer::Start(std::string_view name, std::chrono::system_clock::time_point modified, bool zip64Local) {
  // The previous entry must end first: its sums go into the last record, and its remaining bytes
  // move the offset stored for this one.
  if (auto err = FinishEntry()) return err;
  // The name's length field has 16 bits. The refusal comes before any byte of this entry and does
  // not set err_, so the writer stays usable.
  if (name.size() > kMax16) return base::Error::New("zip: FileHeader.Name too long");
  Record r;
  r.name = std::string(name);
  r.flags = kFlagDescriptor | (NeedsUTF8Flag(name) ? kFlagUTF8 : 0);
  DOSTime(modified, r.dosTime, r.dosDate);
  r.unixTime = UnixSeconds(modified);
  r.offset = offset_;
  // Has to be settled now, because the header leaves before the sizes are known and cannot be
  // changed afterwards.
  r.zip64Local = zip64Local || options_.forceZip64;

  std::string h;
  Put32(h, kLocalHeaderSig);
  Put16(h, r.zip64Local ? kVersion45 : kVersion20);
  Put16(h, r.flags);
  Put16(h, kMethodDeflate);
  Put16(h, r.dosTime);
  Put16(h, r.dosDate);
  Put32(h, 0);  // CRC-32 and sizes follow the data
  // With ZIP64 the 32-bit sizes are all ones and point to the extra field, whose two 8-byte sizes
  // (length 16) are zero until the descriptor gives them.
  Put32(h, r.zip64Local ? kMax32 : 0);
  Put32(h, r.zip64Local ? kMax32 : 0);
  std::string extra;
  if (r.zip64Local) {
    Put16(extra, kZip64ExtraID);
    Put16(extra, 16);
    Put64(extra, 0);
    Put64(extra, 0);
  }
  extra += ExtTimeExtra(r.unixTime);
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, static_cast<uint16_t>(extra.size()));
  h.append(name);
  h.append(extra);
  if (auto err = Emit(h)) return err;
  records_.push_back(std::move(r));
  return {};
}

base::Error Writer::Create(std::string_view name, std::chrono::system_clock::time_point modified, bool large) {
  if (auto err = Check()) return err;
  if (auto err = Start(name, modified, large)) return err;
  auto s = std::make_unique<Stream>();
  const int rc = deflateInit2(&s->z, options_.level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // The local header is already out at this point, so the failure is kept in err_ and ends the use
  // of the writer.
  if (rc != Z_OK) return err_ = ZlibError("deflate init", rc);
  s->ready = true;
  s->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  stream_ = std::move(s);
  return {};
}

base::Error Writer::Write(std::string_view data) {
  if (auto err = Check()) return err;
  if (!stream_) return base::Error::New("zip: no entry to write to");
  Stream& s = *stream_;
  char out[16384];
  while (!data.empty()) {
    // Slices of 1 MiB keep the length within zlib's 32-bit counter. Each slice is consumed before
    // the next, so the caller's data is not needed after the return.
    const size_t slice = std::min<size_t>(data.size(), 1 << 20);
    s.crc = static_cast<uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(slice)));
    s.size += slice;
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.z.avail_in = static_cast<uInt>(slice);
    data.remove_prefix(slice);
    while (s.z.avail_in > 0) {
      s.z.next_out = reinterpret_cast<Bytef*>(out);
      s.z.avail_out = sizeof out;
      const int rc = deflate(&s.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return err_ = ZlibError("deflate", rc);
      const size_t n = sizeof out - s.z.avail_out;
      // zlib may hold input back and produce nothing, so n can be 0; the rest comes out in
      // FinishEntry.
      s.compressed += n;
      if (auto err = Emit(std::string_view(out, n))) return err;
    }
  }
  return {};
}

base::Error Writer::FinishEntry() {
  if (!stream_) return {};
  // Taken out of stream_ first, so the entry is no longer open on any way out and the destructor
  // releases the zlib state.
  std::unique_ptr<Stream> s = std::move(stream_);
  char out[16384];
  int rc;
  // One call may not have room for everything still held back, so Z_FINISH is repeated with an
  // empty output buffer until the stream ends.
  do {
    s->z.next_in = nullptr;
    s->z.avail_in = 0;
    s->z.next_out = reinterpret_cast<Bytef*>(out);
    s->z.avail_out = sizeof out;
    rc = deflate(&s->z, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return err_ = ZlibError("deflate", rc);
    const size_t n = sizeof out - s->z.avail_out;
    s->compressed += n;
    if (auto err = Emit(std::string_view(out, n))) return err;
  } while (rc != Z_STREAM_END);
  Record& r = records_.back();
  r.crc = s->crc;
  r.size = s->size;
  r.compressed = s->compressed;
  return Emit(Descriptor(r.crc, r.compressed, r.size, r.zip64Local || r.size >= kMax32 || r.compressed >= kMax32));
}

// The sizes are known beforehand, so they decide on ZIP64 themselves. The header and descriptor
// keep the layout of a streamed entry, but no stream is opened: a following Write is refused.
base::Error Writer::AddDeflated(std::string_view name, std::chrono::system_clock::time_point modified,
                                const Deflated& content) {
  if (auto err = Check()) return err;
  const bool large = content.size >= kMax32 || content.data.size() >= kMax32;
  if (auto err = Start(name, modified, large)) return err;
  if (auto err = Emit(content.data)) return err;
  Record& r = records_.back();
  r.crc = content.crc;
  r.size = content.size;
  r.compressed = content.data.size();
  return Emit(Descriptor(r.crc, r.compressed, r.size, r.zip64Local));
}

base::Error Writer::Close() {
  if (auto err = Check()) return err;
  if (auto err = FinishEntry()) return err;
  // Set before the directory is written, so a second Close gives ErrClosed, or the stored error if
  // writing failed.
  closed_ = true;
  const uint64_t dirStart = offset_;
  for (const Record& r : records_) {
    // The offset counts as well: an entry of 10 bytes that starts beyond 4 GiB needs ZIP64 here,
    // though its local header did not.
    const bool zip64 = options_.forceZip64 || r.size >= kMax32 || r.compressed >= kMax32 || r.offset >= kMax32;
    std::string extra;
    if (zip64) {
      // Every field is given, so the 32-bit fields can all say "see ZIP64".
      Put16(extra, kZip64ExtraID);
      // Three values of 8 bytes each.
      Put16(extra, 24);
      Put64(extra, r.size);
      Put64(extra, r.compressed);
      Put64(extra, r.offset);
    }
    extra += ExtTimeExtra(r.unixTime);
    std::string h;
    Put32(h, kCentralHeaderSig);
    Put16(h, zip64 ? kVersion45 : kVersion20);  // made by: MS-DOS attributes, no permissions
    // An entry announced as large may turn out small; its directory fields then stay 32-bit, but
    // the version needed still matches the local header.
    Put16(h, zip64 || r.zip64Local ? kVersion45 : kVersion20);
    Put16(h, r.flags);
    Put16(h, kMethodDeflate);
    Put16(h, r.dosTime);
    Put16(h, r.dosDate);
    Put32(h, r.crc);
    Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(r.compressed));
    Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(r.size));
    Put16(h, static_cast<uint16_t>(r.name.size()));
    Put16(h, static_cast<uint16_t>(extra.size()));
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    Put32(h, 0);  // external attributes
    Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(r.offset));
    h.append(r.name);
    h.append(extra);
    if (auto err = Emit(h)) return err;
  }
  const uint64_t dirEnd = offset_;
  const uint64_t dirSize = dirEnd - dirStart;
  const uint64_t count = records_.size();
  // Only the end of the archive is judged here: 65535 small entries need the ZIP64 end record
  // although none of them needs ZIP64 itself.
  const bool zip64End = options_.forceZip64 || count >= kMax16 || dirSize >= kMax32 || dirStart >= kMax32;
  std::string e;
  if (zip64End) {
    Put32(e, kZip64EndSig);
    // Leaves out the signature and this field: 2 + 2 + 4 + 4 + 4 times 8 = 44.
    Put64(e, 44);  // size of the rest of this record
    Put16(e, kVersion45);
    Put16(e, kVersion45);
    Put32(e, 0);  // this disk
    Put32(e, 0);  // disk of the directory
    Put64(e, count);
    Put64(e, count);
    Put64(e, dirSize);
    Put64(e, dirStart);
    // The locator has a fixed size and sits directly before the end record, so a reader coming
    // from the end of the archive finds it and, through it, the ZIP64 record.
    Put32(e, kZip64LocatorSig);
    Put32(e, 0);
    Put64(e, dirEnd);  // where the ZIP64 end record starts
    Put32(e, 1);       // number of disks
  }
  // Written in both cases; with ZIP64 its counts, size and offset are all ones and refer to the
  // record above.
  Put32(e, kEndSig);
  Put16(e, 0);
  Put16(e, 0);
  Put16(e, zip64End ? kMax16 : static_cast<uint16_t>(count));
  Put16(e, zip64End ? kMax16 : static_cast<uint16_t>(count));
  Put32(e, zip64End ? kMax32 : static_cast<uint32_t>(dirSize));
  Put32(e, zip64End ? kMax32 : static_cast<uint32_t>(dirStart));
  Put16(e, 0);  // comment
  if (auto err = Emit(e)) return err;
  // Hands over the last, partly filled block; without it the end of the directory would stay in
  // memory.
  return Flush();
}

}  // namespace norvak::zipstream
