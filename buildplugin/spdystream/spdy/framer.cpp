/*
 * Turns SPDY/3 frames into bytes and back, over a read and a write callback. ReadFrame takes the
 * 8-byte head, picks the frame type and fills a new frame; WriteFrame goes through the frame's own
 * Write to the matching write method, which ends in writeControl or WriteData. All header blocks
 * of one direction share one zlib stream, so each depends on those before it, and blocks must be
 * read and written in wire order. The buffers and zlib states are shared between calls without a
 * lock, so neither two reads nor two writes may overlap.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/url.h"
#include "buildplugin/spdystream/spdy/spdy.h"

namespace norvak::buildplugin::spdystream::spdy {

namespace {

// Reads from the connection go through a buffer of this size: a frame's 8-byte head and small
// bodies then cost no call of their own.
constexpr size_t kReadBuffer = 64 * 1024;
// A DATA frame up to this size goes out in one write with its head.
constexpr size_t kGatherLimit = 32 * 1024;

void putU32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

uint32_t getU32(const uint8_t* p) {
  // Each byte is widened before the shift, since a plain uint8_t would become a signed int and a
  // top byte of 0x80 or more would not fit in it after a shift by 24.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, so the result doesn't depend on the locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Finds headers that describe a single connection and have no place in a frame. Host is refused in
// requests only. The lookup is exact and relies on readHeaderBlock storing names in canonical
// form.
bool invalidHeader(const Header& h, bool request) {
  static const char* const kNames[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Host"};
  for (const char* name : kNames) {
    if (!request && std::strcmp(name, "Host") == 0) continue;
    if (h.count(name)) return true;
  }
  return false;
}

base::Error zlibError(int code, const z_stream& z) {
  if (code == Z_MEM_ERROR) return base::Error::New("zlib: out of memory");
  // zlib doesn't set a message for every failure, hence the fallback text.
  return base::Error::New(std::string("zlib: ") + (z.msg ? z.msg : "invalid stream"));
}

}  // namespace

void AddHeader(Header& h, std::string_view name, std::string value) {
  // The canonical key puts names that differ only in case into one entry, with their values in the
  // order added.
  h[base::CanonicalHeaderKey(name)].push_back(std::move(value));
}

base::Error NewError(ErrorCode code, StreamId id) { return base::Error(std::make_shared<Error>(code, id)); }

// The zeroed z_stream selects zlib's default allocator and lets the destructor run even after a
// failed init. zlib's state points back at its z_stream, so this lives on the heap and is not
// moved.
struct Framer::Compressor {
  z_stream z{};
  ~Compressor() { deflateEnd(&z); }
};

struct Framer::Decompressor {
  z_stream z{};
  // Compressed input waiting for inflate; next_in points into it between calls, so it must not be
  // resized.
  std::vector<uint8_t> in = std::vector<uint8_t>(4096);
  // Set once the peer's zlib stream is finished, after which inflate is not called again.
  bool ended = false;
  ~Decompressor() { inflateEnd(&z); }
};

Framer::Framer(WriteFn w, ReadFn r) : w_(std::move(w)), r_(std::move(r)), readBuf_(kReadBuffer) {}
Framer::~Framer() = default;

base::Result<std::unique_ptr<Framer>> Framer::NewFramer(WriteFn w, ReadFn r) {
  std::unique_ptr<Framer> f(new Framer(std::move(w), std::move(r)));
  auto c = std::make_unique<Compressor>();
  int rc = deflateInit2(&c->z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError(rc, c->z);
  auto dict = HeaderDictionary();
  // Must come after the init and before the first deflate. The stream's header then names the
  // dictionary by checksum, which makes the reading side ask for it.
  rc = deflateSetDictionary(&c->z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  if (rc != Z_OK) return zlibError(rc, c->z);
  f->headerCompressor_ = std::move(c);
  return f;
}

// ---- reading ----

base::Error Framer::readFull(void* dst, size_t n) {
  // Fills dst with exactly n bytes or fails. Buffered bytes go first, and the connection is read
  // only when none are left, which keeps the bytes in order.
  auto* out = static_cast<uint8_t*>(dst);
  size_t got = 0;
  while (got < n) {
    if (readPos_ < readEnd_) {
      size_t k = std::min(n - got, readEnd_ - readPos_);
      std::memcpy(out + got, readBuf_.data() + readPos_, k);
      readPos_ += k;
      got += k;
      continue;
    }
    // A large payload skips the buffer.
    bool direct = n - got >= readBuf_.size();
    // With 10 KiB buffered and 100 KiB wanted, 10 are copied and 90 are read straight into dst. If
    // that read brings only 60, the last 30 go through the buffer.
    auto r = direct ? r_(out + got, n - got) : r_(readBuf_.data(), readBuf_.size());
    if (!r.ok()) {
      // An end before the first byte stays ErrEOF, which Serve treats as a normal close; an end
      // after some of the n bytes is unexpected.
      if (got > 0 && base::Is(r.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
      return r.error();
    }
    if (direct) {
      got += *r;
    } else {
      readPos_ = 0;
      readEnd_ = *r;
    }
  }
  return {};
}

base::Result<uint32_t> Framer::readU32() {
  uint8_t b[4];
  NORVAK_RETURN_IF_ERROR(readFull(b, 4));
  return getU32(b);
}

base::Result<size_t> Framer::readCompressed(void* dst, size_t n) {
  // The end of the header block, not of the connection. headerN_ counts the block's compressed
  // bytes still to be read.
  if (headerN_ == 0) return base::ErrEOF;
  n = std::min<size_t>(n, headerN_);
  if (readPos_ == readEnd_) {
    auto r = r_(readBuf_.data(), readBuf_.size());
    if (!r.ok()) return r.error();
    readPos_ = 0;
    readEnd_ = *r;
  }
  // May return less than asked, but nothing past the block. With 4096 asked, 300 left in the block
  // and 120 buffered, it returns 120 and leaves headerN_ at 180.
  n = std::min(n, readEnd_ - readPos_);
  std::memcpy(dst, readBuf_.data() + readPos_, n);
  readPos_ += n;
  headerN_ -= static_cast<uint32_t>(n);
  return n;
}

base::Result<Header> Framer::readHeaderBlock(uint32_t compressedSize, StreamId id) {
  headerN_ = compressedSize;
  // Made for the first block and kept, since later blocks refer back to text of earlier ones.
  if (!headerDecompressor_) {
    auto d = std::make_unique<Decompressor>();
    int rc = inflateInit(&d->z);
    if (rc != Z_OK) return zlibError(rc, d->z);
    headerDecompressor_ = std::move(d);
  }
  Decompressor& d = *headerDecompressor_;
  // Decompressed bytes of this block, as many as asked or an error (EOF: the block ended).
  auto inflateFull = [&](void* dst, size_t n) -> base::Error {
    d.z.next_out = static_cast<Bytef*>(dst);
    d.z.avail_out = static_cast<uInt>(n);
    while (d.z.avail_out > 0) {
      if (d.ended) return d.z.avail_out == n ? base::ErrEOF : base::ErrUnexpectedEOF;
      if (d.z.avail_in == 0) {
        auto r = readCompressed(d.in.data(), d.in.size());
        if (!r.ok()) {
          // Running out is a plain ErrEOF only if none of the n bytes were produced; a value cut
          // short is unexpected.
          if (base::Is(r.error(), base::ErrEOF) && d.z.avail_out != n) return base::ErrUnexpectedEOF;
          return r.error();
        }
        d.z.next_in = d.in.data();
        d.z.avail_in = static_cast<uInt>(*r);
      }
      // Stops at block ends, so that the block's end is seen where it is (below).
      int rc = inflate(&d.z, Z_BLOCK);
      // Happens at the start of the stream. zlib rejects the dictionary if its checksum isn't the
      // one the peer named; otherwise inflating goes on with the same input.
      if (rc == Z_NEED_DICT) {
        auto dict = HeaderDictionary();
        rc = inflateSetDictionary(&d.z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
        if (rc != Z_OK) return zlibError(rc, d.z);
        continue;
      }
      if (rc == Z_STREAM_END) {
        d.ended = true;
        continue;
      }
      // Z_BUF_ERROR only says that no progress was possible; the next round fetches more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return zlibError(rc, d.z);
    }
    return {};
  };
  auto readU32z = [&](uint32_t* v) -> base::Error {
    uint8_t b[4];
    NORVAK_RETURN_IF_ERROR(inflateFull(b, 4));
    *v = getU32(b);
    return {};
  };

  Header h;
  // A bad name doesn't stop the loop. The remaining pairs are still inflated, and the last such
  // error is the one returned.
  base::Error recorded;
  base::Error parseErr = [&]() -> base::Error {
    uint32_t n = 0;
    NORVAK_RETURN_IF_ERROR(readU32z(&n));
    size_t budget = kMaxHeaderBlockBytes;
    // Each pair needs at least two 4-byte lengths, so a count above an eighth of the budget can't
    // be genuine. With a budget of 800 bytes, 100 pairs would pass and 101 would not.
    if (n > budget / 8) return NewError(HeaderBlockTooLarge, id);
    std::string name, value;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t len = 0;
      NORVAK_RETURN_IF_ERROR(readU32z(&len));
      if (len > budget) return NewError(HeaderBlockTooLarge, id);
      // One budget covers all names and values together. The test before it keeps the subtraction
      // from wrapping and bounds the resize, however far a small block would expand.
      budget -= len;
      name.resize(len);
      NORVAK_RETURN_IF_ERROR(inflateFull(name.data(), len));
      NORVAK_RETURN_IF_ERROR(readU32z(&len));
      if (len > budget) return NewError(HeaderBlockTooLarge, id);
      budget -= len;
      value.resize(len);
      NORVAK_RETURN_IF_ERROR(inflateFull(value.data(), len));
      std::string lowered = lower(name);
      if (lowered != name) recorded = NewError(UnlowercasedHeaderName, id);
      std::string key = base::CanonicalHeaderKey(lowered);
      if (h.count(key)) recorded = NewError(DuplicateHeader, id);
      auto& values = h[key];
      size_t start = 0;
      while (true) {
        // A zero byte separates several values of one name: a, zero, b gives two values. An empty
        // text gives one empty value.
        size_t nul = value.find('\0', start);
        if (nul == std::string::npos) {
          values.push_back(value.substr(start));
          break;
        }
        values.push_back(value.substr(start, nul - start));
        start = nul + 1;
      }
    }
    return recorded;
  }();

  bool eof = parseErr && (base::Is(parseErr, base::ErrEOF) || base::Is(parseErr, base::ErrUnexpectedEOF));
  if (!parseErr) {
    // What follows the pairs in the block (the sync flush's empty block) must decode to nothing
    // and end on a block boundary, or the next block would be read from inside this one.
    // (A call that makes no progress does not report the boundary it waits at.)
    uint8_t extra = 0;
    // inflate sets bit 128 of data_type when it has just stopped at the end of a deflate block.
    bool atBoundary = (d.z.data_type & 128) != 0;
    while (true) {
      if (d.z.avail_in == 0 && headerN_ > 0) {
        auto r = readCompressed(d.in.data(), d.in.size());
        if (!r.ok()) return r.error();
        d.z.next_in = d.in.data();
        d.z.avail_in = static_cast<uInt>(*r);
      }
      d.z.next_out = &extra;
      // Room for a single byte is enough to notice that the block decodes to more than its pairs.
      d.z.avail_out = 1;
      int rc = d.ended ? Z_STREAM_END : inflate(&d.z, Z_BLOCK);
      if (rc == Z_STREAM_END) d.ended = true;
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return zlibError(rc, d.z);
      if (rc == Z_OK) atBoundary = (d.z.data_type & 128) != 0;
      if (d.z.avail_out == 0) return NewError(WrongCompressedPayloadSize, 0);
      const bool drained = d.z.avail_in == 0 && headerN_ == 0;
      if (d.ended && !drained) return NewError(WrongCompressedPayloadSize, 0);
      // Leaves only when all input is used and inflate has nothing more to do, as it may still
      // hold bits it took in earlier.
      if (drained && (rc == Z_BUF_ERROR || d.ended)) break;
    }
    if (!d.ended && !atBoundary) return NewError(WrongCompressedPayloadSize, 0);
    return h;
  }
  // The whole block was used up, so its own lengths promised more than it held. If the connection
  // broke off inside the block, the read error is returned as it is.
  if (eof && headerN_ == 0 && d.z.avail_in == 0) return NewError(WrongCompressedPayloadSize, 0);
  return parseErr;
}

base::Result<std::unique_ptr<Frame>> Framer::ReadFrame() {
  auto first = readU32();
  if (!first.ok()) return first.error();
  auto second = readU32();
  if (!second.ok()) return second.error();
  const uint32_t w1 = *first, w2 = *second;
  // The second word holds the flags in its top byte and the length in the other 24 bits:
  // 0x0100000A means flags 1 and length 10.
  const uint8_t flags = static_cast<uint8_t>(w2 >> 24);
  const uint32_t length = w2 & 0xffffff;

  // The top bit of the first word is clear for data frames and set for control frames.
  if ((w1 & 0x80000000u) == 0) {
    auto f = std::make_unique<DataFrame>();
    f->streamId = w1 & 0x7fffffff;
    f->Flags = flags;
    // May hand in a used buffer; the resize sets its size to the payload's and readFull overwrites
    // all of it.
    if (takeBuffer_) f->Data = takeBuffer_();
    f->Data.resize(length);
    NORVAK_RETURN_IF_ERROR(readFull(f->Data.data(), length));
    // Tested after the payload is read, so the next call starts at a frame head.
    if (f->streamId == 0) return NewError(ZeroStreamId, 0);
    return std::unique_ptr<Frame>(std::move(f));
  }

  ControlFrameHeader cf;
  cf.version = static_cast<uint16_t>((w1 >> 16) & 0x7fff);
  cf.frameType = static_cast<ControlFrameType>(w1 & 0xffff);
  cf.Flags = flags;
  cf.length = length;

  switch (cf.frameType) {
    case TypeSynStream: {
      // A length short of the fixed fields would make the block reach into the next frame.
      if (length < 10) return NewError(InvalidControlFrame, 0);
      auto f = std::make_unique<SynStreamFrame>();
      f->CFHeader = cf;
      uint8_t fixed[10];
      NORVAK_RETURN_IF_ERROR(readFull(fixed, sizeof fixed));
      f->streamId = getU32(fixed);
      f->AssociatedToStreamId = getU32(fixed + 4);
      // The priority is in the top three bits: 0xE0 gives 7.
      f->Priority = static_cast<uint8_t>(fixed[8] >> 5);
      f->Slot = fixed[9];
      auto h = readHeaderBlock(length - 10, f->streamId);
      if (!h.ok()) return h.error();
      f->Headers = std::move(*h);
      // Header and id are tested after the block has been inflated, which keeps the shared zlib
      // stream in step with the peer.
      if (invalidHeader(f->Headers, true)) return NewError(InvalidHeaderPresent, f->streamId);
      if (f->streamId == 0) return NewError(ZeroStreamId, 0);
      return std::unique_ptr<Frame>(std::move(f));
    }
    case TypeSynReply:
    case TypeHeaders: {
      if (length < 4) return NewError(InvalidControlFrame, 0);
      auto id = readU32();
      if (!id.ok()) return id.error();
      auto h = readHeaderBlock(length - 4, *id);
      if (!h.ok()) return h.error();
      // Of HEADERS, an even (server-opened) stream's carry request headers.
      bool request = cf.frameType == TypeHeaders && (*id & 1) == 0;
      if (invalidHeader(*h, request)) return NewError(InvalidHeaderPresent, *id);
      if (*id == 0) return NewError(ZeroStreamId, 0);
      if (cf.frameType == TypeSynReply) {
        auto f = std::make_unique<SynReplyFrame>();
        f->CFHeader = cf;
        f->streamId = *id;
        f->Headers = std::move(*h);
        return std::unique_ptr<Frame>(std::move(f));
      }
      auto f = std::make_unique<HeadersFrame>();
      f->CFHeader = cf;
      f->streamId = *id;
      f->Headers = std::move(*h);
      return std::unique_ptr<Frame>(std::move(f));
    }
    case TypeRstStream: {
      auto f = std::make_unique<RstStreamFrame>();
      f->CFHeader = cf;
      uint8_t b[8];
      NORVAK_RETURN_IF_ERROR(readFull(b, 8));
      f->streamId = getU32(b);
      f->Status = getU32(b + 4);
      if (f->Status == 0) return NewError(InvalidControlFrame, f->streamId);
      if (f->streamId == 0) return NewError(ZeroStreamId, 0);
      return std::unique_ptr<Frame>(std::move(f));
    }
    case TypeSettings: {
      auto f = std::make_unique<SettingsFrame>();
      f->CFHeader = cf;
      auto n = readU32();
      if (!n.ok()) return n.error();
      // The entries must fit in the frame.
      if (length < 4 || *n > (length - 4) / 8) return NewError(InvalidControlFrame, 0);
      f->FlagIdValues.resize(*n);
      for (auto& e : f->FlagIdValues) {
        uint8_t b[8];
        NORVAK_RETURN_IF_ERROR(readFull(b, 8));
        uint32_t word = getU32(b);
        e.Flag = static_cast<SettingsFlag>(word >> 24);
        e.Id = word & 0xffffff;
        e.Value = getU32(b + 4);
      }
      return std::unique_ptr<Frame>(std::move(f));
    }
    case TypePing: {
      auto f = std::make_unique<PingFrame>();
      f->CFHeader = cf;
      auto id = readU32();
      if (!id.ok()) return id.error();
      f->Id = *id;
      if (f->Id == 0) return NewError(ZeroStreamId, 0);
      if (cf.Flags != 0) return NewError(InvalidControlFrame, f->Id);
      return std::unique_ptr<Frame>(std::move(f));
    }
    case TypeGoAway:
    case TypeWindowUpdate: {
      auto id = readU32();
      if (!id.ok()) return id.error();
      // Both frame types are exactly two words long and carry no flags.
      if (cf.Flags != 0 || cf.length != 8) return NewError(InvalidControlFrame, *id);
      auto second = readU32();
      if (!second.ok()) return second.error();
      if (cf.frameType == TypeGoAway) {
        auto f = std::make_unique<GoAwayFrame>();
        f->CFHeader = cf;
        f->LastGoodStreamId = *id;
        f->Status = *second;
        return std::unique_ptr<Frame>(std::move(f));
      }
      auto f = std::make_unique<WindowUpdateFrame>();
      f->CFHeader = cf;
      f->streamId = *id;
      f->DeltaWindowSize = *second;
      return std::unique_ptr<Frame>(std::move(f));
    }
    default:
      return NewError(InvalidControlFrame, 0);
  }
}

// ---- writing ----

base::Error Framer::WriteFrame(Frame& frame) { return frame.Write(*this); }

base::Error Framer::writeHeaderBlock(const Header* h) {
  // Builds the block as a pair count, then a length and text for each name and value, and leaves
  // it compressed in headerBuf_ for writeControl to append. A null header gives a count of zero.
  std::vector<uint8_t> plain;
  putU32(plain, h ? static_cast<uint32_t>(h->size()) : 0);
  if (h) {
    for (const auto& [name, values] : *h) {
      std::string lowered = lower(name);
      // The joined length includes one zero byte between values: a and bc take 1 + 1 + 2 = 4
      // bytes.
      size_t joined = values.empty() ? 0 : values.size() - 1;
      for (const auto& v : values) joined += v.size();
      putU32(plain, static_cast<uint32_t>(lowered.size()));
      plain.insert(plain.end(), lowered.begin(), lowered.end());
      putU32(plain, static_cast<uint32_t>(joined));
      for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) plain.push_back(0);
        plain.insert(plain.end(), values[i].begin(), values[i].end());
      }
    }
  }
  z_stream& z = headerCompressor_->z;
  z.next_in = plain.data();
  z.avail_in = static_cast<uInt>(plain.size());
  headerBuf_.clear();
  uint8_t out[4096];
  do {
    z.next_out = out;
    z.avail_out = sizeof out;
    // A sync flush brings out everything given so far, ending on a byte boundary, and keeps the
    // window for the next block.
    int rc = deflate(&z, Z_SYNC_FLUSH);
    // Z_BUF_ERROR is expected when the round before filled out exactly and nothing was left to
    // write.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return zlibError(rc, z);
    headerBuf_.insert(headerBuf_.end(), out, out + (sizeof out - z.avail_out));
  } while (z.avail_out == 0);
  return {};
}

base::Error Framer::writeControl(ControlFrameHeader& cf, ControlFrameType type, ControlFlags flags,
                                 const std::vector<uint8_t>& body) {
  size_t length = body.size() + headerBuf_.size();
  // Longer would run into the flags byte.
  if (length > MaxDataLength) {
    // Emptied on this path as well, or the next control frame would carry this block.
    headerBuf_.clear();
    return NewError(InvalidControlFrame, 0);
  }
  // The caller's frame is updated too, so that its header shows what was sent.
  cf.version = Version;
  cf.frameType = type;
  cf.Flags = flags;
  cf.length = static_cast<uint32_t>(length);
  writeBuf_.clear();
  putU32(writeBuf_, 0x80000000u | (uint32_t{Version} << 16) | type);
  putU32(writeBuf_, (uint32_t{flags} << 24) | cf.length);
  writeBuf_.insert(writeBuf_.end(), body.begin(), body.end());
  writeBuf_.insert(writeBuf_.end(), headerBuf_.begin(), headerBuf_.end());
  // Frames without a header block, such as pings, also pass through here and must find this empty.
  headerBuf_.clear();
  auto r = w_(writeBuf_.data(), writeBuf_.size());
  return r.ok() ? base::Error{} : r.error();
}

base::Error Framer::writeSynStream(SynStreamFrame& f) {
  // Tested before compressing: a block that went into the zlib stream but was never sent would
  // leave the peer unable to decode later ones.
  if (f.streamId == 0) return NewError(ZeroStreamId, 0);
  NORVAK_RETURN_IF_ERROR(writeHeaderBlock(&f.Headers));
  std::vector<uint8_t> body;
  putU32(body, f.streamId);
  putU32(body, f.AssociatedToStreamId);
  // Only the low three bits are kept and moved to the top: priority 5 becomes 0xA0.
  body.push_back(static_cast<uint8_t>((f.Priority & 7) << 5));
  body.push_back(f.Slot);
  return writeControl(f.CFHeader, TypeSynStream, f.CFHeader.Flags, body);
}

base::Error Framer::writeSynReply(SynReplyFrame& f) {
  if (f.streamId == 0) return NewError(ZeroStreamId, 0);
  NORVAK_RETURN_IF_ERROR(writeHeaderBlock(&f.Headers));
  std::vector<uint8_t> body;
  putU32(body, f.streamId);
  return writeControl(f.CFHeader, TypeSynReply, f.CFHeader.Flags, body);
}

base::Error Framer::writeHeaders(HeadersFrame& f) {
  if (f.streamId == 0) return NewError(ZeroStreamId, 0);
  NORVAK_RETURN_IF_ERROR(writeHeaderBlock(&f.Headers));
  std::vector<uint8_t> body;
  putU32(body, f.streamId);
  return writeControl(f.CFHeader, TypeHeaders, f.CFHeader.Flags, body);
}

base::Error Framer::writeRstStream(RstStreamFrame& f) {
  if (f.streamId == 0) return NewError(ZeroStreamId, 0);
  if (f.Status == 0) return NewError(InvalidControlFrame, f.streamId);
  std::vector<uint8_t> body;
  putU32(body, f.streamId);
  putU32(body, f.Status);
  // The flags are written as 0, whatever the frame's header says.
  return writeControl(f.CFHeader, TypeRstStream, 0, body);
}

base::Error Framer::writeSettings(SettingsFrame& f) {
  std::vector<uint8_t> body;
  putU32(body, static_cast<uint32_t>(f.FlagIdValues.size()));
  for (const auto& e : f.FlagIdValues) {
    // The mask keeps an id wider than 24 bits out of the flag byte.
    putU32(body, (uint32_t{e.Flag} << 24) | (e.Id & 0xffffff));
    putU32(body, e.Value);
  }
  return writeControl(f.CFHeader, TypeSettings, f.CFHeader.Flags, body);
}

base::Error Framer::writePing(PingFrame& f) {
  if (f.Id == 0) return NewError(ZeroStreamId, 0);
  std::vector<uint8_t> body;
  putU32(body, f.Id);
  return writeControl(f.CFHeader, TypePing, 0, body);
}

base::Error Framer::writeGoAway(GoAwayFrame& f) {
  std::vector<uint8_t> body;
  putU32(body, f.LastGoodStreamId);
  putU32(body, f.Status);
  return writeControl(f.CFHeader, TypeGoAway, 0, body);
}

base::Error Framer::writeWindowUpdate(WindowUpdateFrame& f) {
  std::vector<uint8_t> body;
  putU32(body, f.streamId);
  putU32(body, f.DeltaWindowSize);
  return writeControl(f.CFHeader, TypeWindowUpdate, 0, body);
}

base::Error Framer::writeData(DataFrame& f) { return WriteData(f.streamId, f.Flags, f.Data.data(), f.Data.size()); }

base::Error Framer::WriteData(StreamId id, DataFlags flags, const void* data, size_t n) {
  if (id == 0) return NewError(ZeroStreamId, 0);
  // An id with the top bit set would read as a control frame, and a longer payload would spill
  // into the flags byte.
  if ((id & 0x80000000u) != 0 || n > MaxDataLength) return NewError(InvalidDataFrame, id);
  uint8_t head[8];
  // Stream 5 with flags 1 and 3 bytes of data gets the head 00 00 00 05 01 00 00 03.
  const uint32_t w2 = (uint32_t{flags} << 24) | static_cast<uint32_t>(n);
  for (int i = 0; i < 4; i++) {
    head[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    head[4 + i] = static_cast<uint8_t>(w2 >> (24 - 8 * i));
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (n <= kGatherLimit) {
    writeBuf_.assign(head, head + 8);
    writeBuf_.insert(writeBuf_.end(), bytes, bytes + n);
    auto r = w_(writeBuf_.data(), writeBuf_.size());
    return r.ok() ? base::Error{} : r.error();
  }
  auto r = w_(head, 8);
  if (!r.ok()) return r.error();
  // A large payload goes out without being copied, but as a second write; another write between
  // the two would break the frame apart.
  r = w_(bytes, n);
  return r.ok() ? base::Error{} : r.error();
}

// Each override passes itself to the write method for its type, which lets WriteFrame work without
// testing types.
base::Error SynStreamFrame::Write(Framer& f) { return f.writeSynStream(*this); }
base::Error SynReplyFrame::Write(Framer& f) { return f.writeSynReply(*this); }
base::Error RstStreamFrame::Write(Framer& f) { return f.writeRstStream(*this); }
base::Error SettingsFrame::Write(Framer& f) { return f.writeSettings(*this); }
base::Error PingFrame::Write(Framer& f) { return f.writePing(*this); }
base::Error GoAwayFrame::Write(Framer& f) { return f.writeGoAway(*this); }
base::Error HeadersFrame::Write(Framer& f) { return f.writeHeaders(*this); }
base::Error WindowUpdateFrame::Write(Framer& f) { return f.writeWindowUpdate(*this); }
base::Error DataFrame::Write(Framer& f) { return f.writeData(*this); }

}  // namespace norvak::buildplugin::spdystream::spdy
