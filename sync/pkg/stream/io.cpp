/*
 * Implements the helpers that move whole buffers, the in-memory reader, the discarding writer and
 * the buffering pair. The buffering classes keep the first error of their source or sink and
 * report it again until Reset. The reader hands out the bytes that came with an error before it
 * reports the error, and the writer sends its buffer on through WriteAll.
 */
#include "sync/pkg/stream/io.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/no_destructor.h"

namespace norvak::sync::stream {

namespace {
const base::Error kShortWrite = base::Error::New("short write");
const base::Error kNegativePosition = base::Error::New("negative position");
const base::Error kInvalidWhence = base::Error::New("invalid whence");

class DiscardWriter final : public Writer {
 public:
  IOResult Write(const uint8_t*, size_t n) override { return {n, {}}; }
};
}  // namespace

IOResult ReadFull(Reader& r, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    IOResult res = r.Read(p + got, n - got);
    got += res.n;
    if (res.err) {
      // An error that arrives with the last needed byte is dropped, because the request was met.
      if (got >= n) break;
      // With n = 8 and a stream that ends after 5 bytes, the result is 5 with ErrUnexpectedEOF.
      if (base::Is(res.err, base::ErrEOF)) return {got, got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF};
      return {got, res.err};
    }
  }
  return {got, {}};
}

IOResult WriteAll(Writer& w, const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    IOResult res = w.Write(p + done, n - done);
    done += res.n;
    if (res.err) return {done, res.err};
    // Without this check a writer that makes no progress would keep the loop running forever.
    if (res.n == 0) return {done, kShortWrite};
  }
  return {done, {}};
}

IOResult BytesReader::Read(uint8_t* p, size_t n) {
  if (pos_ >= data_.size()) return {0, base::ErrEOF};
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return {k, {}};
}

base::Result<uint8_t> BytesReader::ReadByte() {
  if (pos_ >= data_.size()) return base::ErrEOF;
  return data_[pos_++];
}

base::Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(pos_);
  else if (whence == SEEK_END) base = static_cast<int64_t>(data_.size());
  else if (whence != SEEK_SET) return kInvalidWhence;
  int64_t next = base + offset;
  // Rejected before pos_ is touched, so a failed seek leaves the position as it was.
  if (next < 0) return kNegativePosition;
  // Positions past the end are allowed and read as the end.
  pos_ = std::min<size_t>(static_cast<size_t>(next), data_.size());
  return next;
}

Writer& Discard() {
  // One shared instance serves all callers, which works because the writer has no state.
  static base::NoDestructor<DiscardWriter> discard;
  return *discard;
}

// Overwrites the buffer from its start, so callers come here only once it is drained.
bool BufferedReader::Fill() {
  if (err_) return false;
  begin_ = 0;
  end_ = 0;
  IOResult res = r_->Read(buf_.data(), buf_.size());
  end_ = res.n;
  // Kept even when bytes came along; the return value still lets the caller use those first.
  err_ = res.err;
  return end_ > 0;
}

IOResult BufferedReader::Read(uint8_t* p, size_t n) {
  if (n == 0) return {0, {}};
  if (begin_ == end_) {
    if (err_) return {0, err_};
    // A large read goes straight to the source rather than through the buffer.
    if (n >= buf_.size()) {
      IOResult res = r_->Read(p, n);
      // Remembered for the next call when this one returns data.
      if (res.err) err_ = res.err;
      if (res.n > 0) return {res.n, {}};
      return res;
    }
    if (!Fill()) return {0, err_};
  }
  size_t k = std::min(n, end_ - begin_);
  std::memcpy(p, buf_.data() + begin_, k);
  begin_ += k;
  return {k, {}};
}

base::Result<uint8_t> BufferedReader::ReadByte() {
  if (begin_ == end_ && !Fill()) return err_;
  return buf_[begin_++];
}

IOResult BufferedWriter::Write(const uint8_t* p, size_t n) {
  if (err_) return {0, err_};
  size_t done = 0;
  // Example with a buffer of 8 holding 6: a write of 20 copies 2 to fill it and flushes, then the
  // remaining 18 exceed the empty buffer and go straight to the sink. A write that exactly fills
  // the free room is only copied and waits for a later flush.
  while (n - done > buf_.size() - used_) {
    if (used_ == 0) {
      // Nothing buffered: a large write goes straight through.
      IOResult res = WriteAll(*w_, p + done, n - done);
      done += res.n;
      if (res.err) err_ = res.err;
      return {done, res.err};
    }
    size_t k = buf_.size() - used_;
    std::memcpy(buf_.data() + used_, p + done, k);
    used_ += k;
    done += k;
    if (auto err = Flush()) return {done, err};
  }
  std::memcpy(buf_.data() + used_, p + done, n - done);
  used_ += n - done;
  return {n, {}};
}

base::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return {};
  IOResult res = WriteAll(*w_, buf_.data(), used_);
  if (res.err) {
    // Keep what was not written so that the failure is not silently lossy.
    std::memmove(buf_.data(), buf_.data() + res.n, used_ - res.n);
    // If 3 of 8 bytes were accepted, the other 5 now sit at the front and used_ is 5.
    used_ -= res.n;
    err_ = res.err;
    return err_;
  }
  used_ = 0;
  return {};
}

}  // namespace norvak::sync::stream
