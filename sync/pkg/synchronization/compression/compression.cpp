/*
 * Compresses and decompresses a connection's byte stream with one of three algorithms and
 * negotiates which one is used. Compress and Decompress pick a class behind a common interface,
 * and each class borrows its reader or writer. The DEFLATE and Zstandard compressors may hold
 * input back until Flush or Close, while their decompressors ask the source for more only when the
 * decoder yields nothing. These four keep a failure in err_ and return it from later reads, writes
 * and flushes. The handshake belongs before them: it refuses what SupportStatus rules out, where
 * Compress and Decompress throw a panic.
 */
#include "sync/pkg/synchronization/compression/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

#include "base/panic.h"
#include "base/task.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::compression {

const base::Error ErrAlgorithmUnsupported = base::Error::New("algorithm unsupported");

namespace {

constexpr size_t kBufferSize = 1 << 16;

bool IsAgent() { return syncwright::CurrentSide() == syncwright::Side::Agent; }

class NoneCompressor final : public stream::WriteFlushCloser {
 public:
  explicit NoneCompressor(stream::Writer* w) : w_(w) {}
  stream::IOResult Write(const uint8_t* p, size_t n) override { return w_->Write(p, n); }
  // Write passes everything straight on, so there is nothing to flush or to end.
  base::Error Flush() override { return {}; }
  base::Error Close() override { return {}; }

 private:
  stream::Writer* w_;
};

class NoneDecompressor final : public Decompressor {
 public:
  explicit NoneDecompressor(stream::Reader* r) : r_(r) {}
  stream::IOResult Read(uint8_t* p, size_t n) override { return r_->Read(p, n); }
  base::Error Close() override { return {}; }
  bool Pending() const override { return false; }

 private:
  stream::Reader* r_;
};

// Raw DEFLATE at the default level. Large stretches of input are cut into pieces that are
// compressed side by side, each primed with the 32 KiB before it and ended with a sync
// flush, so that their outputs joined in order are one valid stream (references reach back
// into earlier pieces exactly as the decoder's window holds them). A batch of pieces is
// compressed while the output of the batch before it is written, so the peer's reading and
// our compressing overlap. What is flushed in small amounts goes through one ordinary
// compressor, primed with the same history.
class DeflateCompressor final : public stream::WriteFlushCloser {
 public:
  explicit DeflateCompressor(stream::Writer* w) : w_(w), out_(kBufferSize) {
    if (!Init(z_)) base::ThrowPanic("DEFLATE compressor construction failed");
  }
  // Workers are joined before deflateEnd because they still use the z_streams of the pieces. Input
  // that was never flushed is dropped here, not written; only Close ends the stream.
  ~DeflateCompressor() override {
    for (auto& b : batches_) {
      b.worker.Join();
      for (auto& piece : b.pieces) deflateEnd(&piece->z);
    }
    deflateEnd(&z_);
  }

  stream::IOResult Write(const uint8_t* p, size_t n) override {
    if (err_) return {0, err_};
    // Input only collects here until 512 KiB (4 pieces of 128 KiB) are waiting or a flush comes.
    pending_.insert(pending_.end(), p, p + n);
    // A large write is cut into batches in place; what they took goes from the front once.
    size_t taken = 0;
    base::Error err;
    while (!err && pending_.size() - taken >= kPiece * kPieces) {
      err = StartBatch(pending_.data() + taken, kPiece * kPieces);
      taken += kPiece * kPieces;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(taken));
    if (err) return {0, err};
    return {n, {}};
  }
  base::Error Flush() override { return err_ ? err_ : CompressPending(Z_SYNC_FLUSH); }
  base::Error Close() override {
    if (closed_) return {};
    // Set before the work, so that a second Close cannot write another end to the stream.
    closed_ = true;
    return err_ ? err_ : CompressPending(Z_FINISH);
  }

 private:
  // Must not be smaller than kWindow: each piece after the first takes its dictionary from the
  // tail of the piece before it.
  static constexpr size_t kPiece = 128 << 10;
  static constexpr size_t kPieces = 4;
  static constexpr size_t kWindow = 32 << 10;

  struct Piece {
    // A z_stream must not move once initialised, since zlib's state points back to it. Batch
    // therefore holds each Piece behind a unique_ptr, and its vector can grow.
    z_stream z{};
    std::vector<uint8_t> out;
    // Set on a compressing thread in place of err_, which only the calling side touches;
    // FinishBatch reads it after the join.
    bool failed = false;
  };
  // One batch of input: the window before it and its pieces, compressed on a worker.
  struct Batch {
    std::vector<uint8_t> in;  // the window before the batch, then the batch
    size_t window = 0;
    size_t count = 0;
    std::vector<std::unique_ptr<Piece>> pieces;
    base::Task worker;
    bool active = false;
  };

  static bool Init(z_stream& z) {
    // -15 selects raw DEFLATE with a 32 KiB window, matching kWindow and the decompressor. With no
    // header or checksum around each output, the outputs of separate compressors can be joined.
    return deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }

  void Remember(const uint8_t* p, size_t n) {
    // Keeps the last 32 KiB of input. A long input replaces the history outright; a short one is
    // appended and the oldest bytes go, so 32,768 kept plus 1,000 new drops the first 1,000.
    if (n >= kWindow) {
      history_.assign(p + n - kWindow, p + n);
      return;
    }
    history_.insert(history_.end(), p, p + n);
    if (history_.size() > kWindow) history_.erase(history_.begin(), history_.end() - kWindow);
  }

  base::Error CompressPending(int flush) {
    // Write leaves less than 512 KiB, so this batch has at most 4 pieces. Under 256 KiB there are
    // not two full pieces to share out, and the ordinary compressor takes it all.
    if (pending_.size() >= 2 * kPiece) {
      base::Error err = StartBatch(pending_.data(), pending_.size());
      pending_.clear();
      if (err) return err;
    }
    // StartBatch flips next_, so 1 - next_ is the batch started last. Its output must be written
    // before the ordinary compressor adds to the stream.
    NORVAK_RETURN_IF_ERROR(FinishBatch(batches_[1 - next_]));
    // The ordinary compressor continues after the pieces with their history as its window.
    if (primeOrdinary_) {
      // A batch leaves z_ with an outdated window, so z_ starts afresh from the last 32 KiB. The
      // reset loses no output, as the run before it ended in a sync flush.
      primeOrdinary_ = false;
      if (deflateReset(&z_) != Z_OK ||
          deflateSetDictionary(&z_, history_.data(), static_cast<uInt>(history_.size())) != Z_OK)
        return err_ = base::Error::New("flate: compressor state broken");
    }
    // Runs even when a batch took all the input: pieces never carry DEFLATE's final block, so on
    // Close it has to come from here.
    z_.next_in = pending_.data();
    z_.avail_in = static_cast<uInt>(pending_.size());
    base::Error err = Run(flush);
    // z_ has its own window, but the first piece of a later batch needs these bytes as its
    // dictionary.
    Remember(pending_.data(), pending_.size());
    pending_.clear();
    return err;
  }

  static void CompressPiece(Piece& piece, const uint8_t* dict, size_t dictSize, const uint8_t* in, size_t n) {
    z_stream& z = piece.z;
    if (deflateReset(&z) != Z_OK || (dictSize > 0 && deflateSetDictionary(&z, dict, static_cast<uInt>(dictSize)) != Z_OK)) {
      piece.failed = true;
      return;
    }
    piece.out.resize(deflateBound(&z, n) + 64);
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = piece.out.data();
    z.avail_out = static_cast<uInt>(piece.out.size());
    // The bound leaves room for everything, the sync flush's marker included.
    if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0 || z.avail_out == 0) {
      piece.failed = true;
      return;
    }
    piece.out.resize(piece.out.size() - z.avail_out);
  }

  static void CompressBatch(Batch& b) {
    const size_t bytes = b.in.size() - b.window;
    auto run = [&b, bytes](size_t i) {
      const uint8_t* in = b.in.data() + b.window + i * kPiece;
      const size_t n = std::min(kPiece, bytes - i * kPiece);
      // Later pieces look back into the batch itself. That is plain input, available before the
      // previous piece is compressed, which lets them all run at once. Piece 0 uses the stored
      // window, which is empty at the start of the stream.
      const size_t dict = i == 0 ? b.window : kWindow;
      CompressPiece(*b.pieces[i], in - dict, dict, in, n);
    };
    // The jthreads join when this vector goes out of scope, so the worker ends only after its
    // pieces are done. Piece 0 runs on the worker itself.
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < b.count; i++) helpers.emplace_back(run, i);
    run(0);
  }

  // Hands input to a batch, then writes the batch before it while this one compresses.
  base::Error StartBatch(const uint8_t* input, size_t bytes) {
    Batch& b = batches_[next_];
    NORVAK_RETURN_IF_ERROR(FinishBatch(b));  // two batches ago: written already, unless flushed
    // Rounds up: 300,000 bytes make 3 pieces, of 131,072, 131,072 and 37,856 bytes.
    b.count = (bytes + kPiece - 1) / kPiece;
    while (b.pieces.size() < b.count) {
      auto piece = std::make_unique<Piece>();
      if (!Init(piece->z)) return err_ = base::Error::New("flate: compressor state broken");
      b.pieces.push_back(std::move(piece));
    }
    // The window is copied before Remember changes the history. The input is copied as well,
    // because the caller erases it from pending_ while the worker still reads.
    b.window = history_.size();
    b.in.assign(history_.begin(), history_.end());
    b.in.insert(b.in.end(), input, input + bytes);
    Remember(input, bytes);
    primeOrdinary_ = true;
    b.active = true;
    b.worker = base::Task("compress", [&b] { CompressBatch(b); });
    // From here next_ names the other slot, which holds the batch before this one; finishing it
    // now keeps the output in input order.
    next_ = 1 - next_;
    return FinishBatch(batches_[next_]);
  }

  // Waits for a batch and writes its output in order.
  base::Error FinishBatch(Batch& b) {
    // An idle slot still reports an earlier failure, so StartBatch and CompressPending stop on it.
    if (!b.active) return err_;
    b.active = false;
    // Joined before err_ is looked at: after a failure the worker must still stop using b, but its
    // output is no longer written.
    b.worker.Join();
    if (err_) return err_;
    for (size_t i = 0; i < b.count; i++) {
      if (b.pieces[i]->failed) return err_ = base::Error::New("flate: compressor state broken");
      if (auto res = stream::WriteAll(*w_, b.pieces[i]->out.data(), b.pieces[i]->out.size()); res.err)
        return err_ = res.err;
    }
    return {};
  }

  base::Error Run(int flush) {
    while (true) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      // Other codes are no failure here: a second flush without new input gives Z_BUF_ERROR and no
      // output, and the loop then ends below.
      if (rc == Z_STREAM_ERROR) return err_ = base::Error::New("flate: compressor state broken");
      size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) {
        if (auto res = stream::WriteAll(*w_, out_.data(), produced); res.err) return err_ = res.err;
      }
      // Done when the input is consumed and deflate had room to spare (nothing pending).
      if (z_.avail_in == 0 && z_.avail_out != 0) return {};
      // When the end of the stream fills out_ to the last byte, the test above does not hold and
      // this one stops the loop.
      if (flush == Z_FINISH && rc == Z_STREAM_END) return {};
    }
  }

  stream::Writer* w_;
  z_stream z_{};
  std::vector<uint8_t> out_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> history_;
  Batch batches_[2];
  int next_ = 0;
  bool primeOrdinary_ = false;
  base::Error err_;
  bool closed_ = false;
};

class DeflateDecompressor final : public Decompressor {
 public:
  explicit DeflateDecompressor(stream::Reader* r) : r_(r), in_(kBufferSize) {
    if (inflateInit2(&z_, -15) != Z_OK) base::ThrowPanic("DEFLATE decompressor construction failed");
  }
  ~DeflateDecompressor() override { inflateEnd(&z_); }

  stream::IOResult Read(uint8_t* p, size_t n) override {
    if (n == 0) return {0, {}};
    if (err_) return {0, err_};
    while (true) {
      z_.next_out = p;
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
      int rc = inflate(&z_, Z_SYNC_FLUSH);
      size_t produced = std::min<size_t>(n, UINT32_MAX) - z_.avail_out;
      // A full output may leave a match's tail inside the decoder, with no input left.
      outFilled_ = z_.avail_out == 0;
      // An end or failure found together with output is kept for the next call, so the bytes
      // before it still reach the caller. Z_BUF_ERROR is not listed, since it only means that
      // inflate could not go on without more input or room.
      if (rc == Z_STREAM_END) err_ = base::ErrEOF;
      else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        err_ = base::Error::New(std::string("flate: corrupt input: ") + (z_.msg ? z_.msg : "invalid data"));
      if (produced > 0) return {produced, {}};
      if (err_) return {0, err_};
      // Only ask the source for more when the decoder made nothing from what it has.
      if (z_.avail_in == 0) {
        stream::IOResult res = r_->Read(in_.data(), in_.size());
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(res.n);
        if (res.n == 0 && res.err) {
          // DEFLATE marks its own end, so a source that stops before Z_STREAM_END was cut short.
          err_ = base::Is(res.err, base::ErrEOF) ? base::ErrUnexpectedEOF : res.err;
          return {0, err_};
        }
      }
    }
  }
  base::Error Close() override { return {}; }
  // An error is pending too: the next Read reports it without waiting.
  bool Pending() const override { return err_ || z_.avail_in > 0 || outFilled_; }

 private:
  stream::Reader* r_;
  z_stream z_{};
  bool outFilled_ = false;
  std::vector<uint8_t> in_;
  base::Error err_;
};

class ZstandardCompressor final : public stream::WriteFlushCloser {
 public:
  explicit ZstandardCompressor(stream::Writer* w) : w_(w), ctx_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize()) {
    if (ctx_ == nullptr) base::ThrowPanic("Zstandard compressor construction failed");
  }
  ~ZstandardCompressor() override { ZSTD_freeCCtx(ctx_); }
  stream::IOResult Write(const uint8_t* p, size_t n) override {
    if (err_) return {0, err_};
    ZSTD_inBuffer in{p, n, 0};
    if (auto err = Run(in, ZSTD_e_continue)) return {0, err};
    return {n, {}};
  }
  base::Error Flush() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    return err_ ? err_ : Run(in, ZSTD_e_flush);
  }
  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    return err_ ? err_ : Run(in, ZSTD_e_end);
  }

 private:
  base::Error Run(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    while (true) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t remaining = ZSTD_compressStream2(ctx_, &out, &in, mode);
      if (ZSTD_isError(remaining))
        return err_ = base::Error::New(std::string("zstd: ") + ZSTD_getErrorName(remaining));
      if (out.pos > 0) {
        if (auto res = stream::WriteAll(*w_, out_.data(), out.pos); res.err) return err_ = res.err;
      }
      // A plain write is done when its input is consumed, though zstd may still hold part of it.
      // Flush and end go on until zstd reports nothing left to write, or the peer would wait for
      // the rest.
      if (mode == ZSTD_e_continue ? in.pos == in.size : remaining == 0) return {};
    }
  }
  stream::Writer* w_;
  ZSTD_CCtx* ctx_;
  std::vector<uint8_t> out_;
  base::Error err_;
  bool closed_ = false;
};

// Accepts windows up to 2^23 bytes, 8 MiB; a frame that asks for 128 MiB makes Read fail.
class ZstandardDecompressor final : public Decompressor {
 public:
  explicit ZstandardDecompressor(stream::Reader* r) : r_(r), ctx_(ZSTD_createDCtx()), in_(ZSTD_DStreamInSize()) {
    if (ctx_ == nullptr) base::ThrowPanic("Zstandard decompressor construction failed");
    // The peer's frame header names the window; a bound keeps it from choosing our memory.
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kZstandardWindowLogMax);
  }
  ~ZstandardDecompressor() override { ZSTD_freeDCtx(ctx_); }
  stream::IOResult Read(uint8_t* p, size_t n) override {
    if (n == 0) return {0, {}};
    if (err_) return {0, err_};
    while (true) {
      ZSTD_outBuffer out{p, n, 0};
      ZSTD_inBuffer in{in_.data(), inLen_, inPos_};
      size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      // The ZSTD_inBuffer is rebuilt on each round, so without this the same bytes would be
      // decoded twice.
      inPos_ = in.pos;
      outFilled_ = out.pos == out.size;
      if (ZSTD_isError(rc)) err_ = base::Error::New(std::string("zstd: corrupt input: ") + ZSTD_getErrorName(rc));
      else frameOpen_ = rc != 0;
      if (out.pos > 0) return {out.pos, {}};
      if (err_) return {0, err_};
      // The decoder may hold output it could not fit; ask the source only when it has none.
      if (inPos_ == inLen_) {
        stream::IOResult res = r_->Read(in_.data(), in_.size());
        inPos_ = 0;
        inLen_ = res.n;
        if (res.n == 0 && res.err) {
          // The last decoder call decides: it returns 0 once a frame is fully decoded and handed
          // out, and then the end of the source is ErrEOF, otherwise ErrUnexpectedEOF.
          if (base::Is(res.err, base::ErrEOF)) err_ = frameOpen_ ? base::ErrUnexpectedEOF : base::ErrEOF;
          else err_ = res.err;
          return {0, err_};
        }
      }
    }
  }
  base::Error Close() override { return {}; }
  bool Pending() const override { return err_ || inPos_ < inLen_ || outFilled_; }

 private:
  stream::Reader* r_;
  ZSTD_DCtx* ctx_;
  bool outFilled_ = false;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0, inLen_ = 0;
  bool frameOpen_ = false;
  base::Error err_;
};

}  // namespace

bool IsDefault(Algorithm a) { return a == AlgorithmDefault; }

std::string MarshalText(Algorithm a) {
  switch (a) {
    case AlgorithmDefault: return "";
    case AlgorithmNone: return "none";
    case AlgorithmDeflate: return "deflate";
    case AlgorithmZstandard: return "zstandard";
    default: return "unknown";
  }
}

// Matches exactly, case included, and leaves a unchanged on failure. The empty text that
// MarshalText gives for the default is refused, so the default does not round-trip.
base::Error UnmarshalText(std::string_view text, Algorithm& a) {
  if (text == "none") a = AlgorithmNone;
  else if (text == "deflate") a = AlgorithmDeflate;
  else if (text == "zstandard") a = AlgorithmZstandard;
  else return base::Error::New("unknown compression algorithm specification: " + std::string(text));
  return {};
}

std::string Description(Algorithm a) {
  switch (a) {
    case AlgorithmDefault: return "Default";
    case AlgorithmNone: return "None";
    case AlgorithmDeflate: return "DEFLATE";
    case AlgorithmZstandard: return "Zstandard";
    default: return "Unknown";
  }
}

// The default and unknown numbers count as unsupported, which is how the handshake turns away a
// byte outside the enumeration, such as 200.
AlgorithmSupportStatus SupportStatus(Algorithm a) {
  switch (a) {
    case AlgorithmNone:
    case AlgorithmDeflate: return AlgorithmSupportStatusSupported;
    case AlgorithmZstandard: return IsAgent() ? AlgorithmSupportStatusSupported : AlgorithmSupportStatusUnsupported;
    default: return AlgorithmSupportStatusUnsupported;
  }
}

std::unique_ptr<stream::WriteFlushCloser> Compress(Algorithm a, stream::Writer* w) {
  switch (a) {
    case AlgorithmNone: return std::make_unique<NoneCompressor>(w);
    case AlgorithmDeflate: return std::make_unique<DeflateCompressor>(w);
    case AlgorithmZstandard:
      // Thrown, not returned: the algorithm has to be settled before this call, as the handshake
      // does.
      if (!IsAgent()) base::ThrowPanic("Zstandard compression not supported");
      return std::make_unique<ZstandardCompressor>(w);
    default: base::ThrowPanic("default or unknown compression algorithm");
  }
}

std::unique_ptr<Decompressor> Decompress(Algorithm a, stream::Reader* r) {
  switch (a) {
    case AlgorithmNone: return std::make_unique<NoneDecompressor>(r);
    case AlgorithmDeflate: return std::make_unique<DeflateDecompressor>(r);
    case AlgorithmZstandard:
      if (!IsAgent()) base::ThrowPanic("Zstandard decompression not supported");
      return std::make_unique<ZstandardDecompressor>(r);
    default: base::ThrowPanic("default or unknown compression algorithm");
  }
}

base::Result<Algorithm> ServerHandshake(stream::Reader& r, stream::Writer& w) {
  uint8_t b = 0;
  if (auto res = stream::ReadFull(r, &b, 1); res.err)
    return base::Wrap(res.err, "unable to receive algorithm specification");
  auto algorithm = static_cast<Algorithm>(b);
  // On the wire 1 means supported, while the enumerator has the value 2, so the status is compared
  // and not sent as it is.
  uint8_t answer = SupportStatus(algorithm) == AlgorithmSupportStatusSupported ? 1 : 0;
  if (auto res = stream::WriteAll(w, &answer, 1); res.err) return base::Wrap(res.err, "unable to transmit response");
  // Fails only after the answer is sent, so the client learns of the refusal instead of waiting
  // for a byte.
  if (answer == 0) return ErrAlgorithmUnsupported;
  return algorithm;
}

base::Error ClientHandshake(stream::Reader& r, stream::Writer& w, int64_t algorithm) {
  // Checked before the narrowing cast, which would turn 256 into 0.
  if (algorithm < 0 || algorithm > 255) return base::Error::New("invalid algorithm value");
  auto b = static_cast<uint8_t>(algorithm);
  // The client writes first because ServerHandshake starts by reading; if both read first, both
  // would wait.
  if (auto res = stream::WriteAll(w, &b, 1); res.err)
    return base::Wrap(res.err, "unable to transmit algorithm specification");
  uint8_t answer = 0;
  if (auto res = stream::ReadFull(r, &answer, 1); res.err) return base::Wrap(res.err, "unable to receive response");
  if (answer == 0) return ErrAlgorithmUnsupported;
  if (answer != 1) return base::Error::New("invalid response from server");
  return {};
}

}  // namespace norvak::sync::compression
