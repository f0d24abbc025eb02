// Byte-stream interfaces of the synchronisation engine and the small adapters every layer
// composes around them. Reads and writes report a count together with an error, because a
// writer may accept part of a buffer before failing and a reader may return data together
// with the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::sync::stream {

struct IOResult {
  size_t n = 0;
  base::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; n == 0 with base::ErrEOF at the end of the stream.
  virtual IOResult Read(uint8_t* p, size_t n) = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<uint8_t> ReadByte() = 0;
};

// A reader with both bulk and single-byte reads (frame lengths and the delta engine's
// window read one byte at a time).
class DualModeReader : public Reader, public ByteReader {};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or reports how many were accepted before the failure.
  virtual IOResult Write(const uint8_t* p, size_t n) = 0;
  IOResult Write(std::string_view s) { return Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; the result is the new offset.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual base::Error Flush() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};
class ReadSeekCloser : public Reader, public Seeker, public Closer {};
class WriteFlushCloser : public Writer, public Flusher, public Closer {};

// A running digest (SHA-1, SHA-256, XXH128 and the like).
class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Write(const uint8_t* p, size_t n) = 0;
  // Appends the digest of everything written since the last reset to out; does not reset.
  virtual void Sum(std::vector<uint8_t>& out) = 0;
  virtual void Reset() = 0;
  virtual size_t Size() const = 0;
  virtual size_t BlockSize() const = 0;
  std::vector<uint8_t> Sum() {
    std::vector<uint8_t> out;
    Sum(out);
    return out;
  }
};

// Reads exactly n bytes: ErrEOF when nothing was read, ErrUnexpectedEOF when the stream
// ended part way.
IOResult ReadFull(Reader& r, uint8_t* p, size_t n);
// Writes to w until every byte is accepted or a write fails (a writer that accepts nothing
// without an error is reported as a short write).
IOResult WriteAll(Writer& w, const uint8_t* p, size_t n);

// An in-memory reader over bytes it does not own.
class BytesReader final : public DualModeReader, public Seeker {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  IOResult Read(uint8_t* p, size_t n) override;
  base::Result<uint8_t> ReadByte() override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// An in-memory writer that appends to its own buffer.
class BytesWriter final : public Writer {
 public:
  IOResult Write(const uint8_t* p, size_t n) override {
    bytes.insert(bytes.end(), p, p + n);
    return {n, {}};
  }
  using Writer::Write;
  std::vector<uint8_t> bytes;
};

// A writer that accepts and drops everything.
Writer& Discard();

// A buffering reader with single-byte reads. Reads larger than the buffer bypass it.
class BufferedReader final : public DualModeReader {
 public:
  BufferedReader(Reader* r, size_t size) : r_(r), buf_(size) {}
  IOResult Read(uint8_t* p, size_t n) override;
  base::Result<uint8_t> ReadByte() override;
  // Points the reader at another source and drops what was buffered.
  void Reset(Reader* r) {
    r_ = r;
    begin_ = end_ = 0;
    err_ = {};
  }
  size_t Buffered() const { return end_ - begin_; }

 private:
  bool Fill();
  Reader* r_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
  base::Error err_;
};

// A buffering writer; Flush hands the buffered bytes on. After a failed write every later
// call reports the same failure.
class BufferedWriter final : public Writer, public Flusher {
 public:
  BufferedWriter(Writer* w, size_t size) : w_(w), buf_(size) {}
  IOResult Write(const uint8_t* p, size_t n) override;
  using Writer::Write;
  base::Error Flush() override;
  void Reset(Writer* w) {
    w_ = w;
    used_ = 0;
    err_ = {};
  }

 private:
  Writer* w_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  base::Error err_;
};

}  // namespace norvak::sync::stream
