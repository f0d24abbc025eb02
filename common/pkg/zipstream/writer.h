// A ZIP writer that makes one forward pass over its output: each entry is a local header,
// its raw Deflate data and a data descriptor, and Close writes the central directory. It
// never seeks, so the output can be a pipe, a socket or an HTTP body.
//
// Entries are compressed with raw Deflate at level 9 and carry the data-descriptor flag,
// the UTF-8 flag for names beyond ASCII and an extended timestamp (Unix seconds) beside the
// DOS date and time in local time. ZIP64 records are written where sizes, offsets or the
// number of entries need them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::zipstream {

// Where the archive's bytes go, in order. A failed write ends the archive: the writer
// returns the same error from then on.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own, retrying short writes and EINTR.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Appends to a string (archives built in memory, tests).
class StringSink final : public Sink {
 public:
  base::Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

struct Options {
  int level = 9;             // Deflate level, 0 to 9
  size_t bufferSize = 4096;  // output is handed to the sink in blocks of this size
  // Writes every entry and the end records in their ZIP64 forms, so readers can be tried
  // on them without gigabytes of data.
  bool forceZip64 = false;
};

// An entry's content compressed ahead of time (Deflate below), so that a writer shared by
// several producers holds its lock only while the bytes are copied out.
struct Deflated {
  std::string data;   // raw Deflate stream
  uint32_t crc = 0;   // CRC-32 of the uncompressed content
  uint64_t size = 0;  // uncompressed size
};
base::Result<Deflated> Deflate(std::string_view content, int level = 9);

// Not safe for concurrent use; callers that share one serialise their calls.
class Writer {
 public:
  explicit Writer(Sink& out, Options options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry named name (UTF-8, "/" as separator), finishing the previous one.
  // `large` announces content that may reach 4 GiB, so that the local header already
  // carries the ZIP64 field that readers of local headers look for; larger entries
  // written without it are still recorded correctly in the descriptor and the directory.
  base::Error Create(std::string_view name, std::chrono::system_clock::time_point modified,
                     bool large = false);
  // Appends to the current entry's content.
  base::Error Write(std::string_view data);
  // Adds a whole entry compressed by Deflate (at this writer's level or not).
  base::Error AddDeflated(std::string_view name, std::chrono::system_clock::time_point modified,
                          const Deflated& content);
  // Finishes the last entry, writes the central directory and end records and hands every
  // byte to the sink. The sink is not closed. Further calls fail.
  base::Error Close();

  // Bytes produced so far (handed to the sink or still buffered).
  uint64_t Offset() const { return offset_; }

 private:
  struct Record;
  base::Error Start(std::string_view name, std::chrono::system_clock::time_point modified, bool zip64Local);
  base::Error FinishEntry();
  base::Error Emit(std::string_view bytes);
  base::Error Flush();
  base::Error Check() const;

  Sink& out_;
  Options options_;
  std::string buffer_;
  uint64_t offset_ = 0;
  base::Error err_;  // sticky: the first failure of the sink or the encoder
  bool closed_ = false;
  std::vector<Record> records_;
  struct Stream;
  std::unique_ptr<Stream> stream_;  // the open entry's encoder, if any
};

// The error Create and Write return once the writer is closed.
inline const base::Error ErrClosed = base::Error::New("zip: writer closed");

}  // namespace norvak::zipstream
