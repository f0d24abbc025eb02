// An in-memory pipe between a writer and a body reader, without a buffer: each write waits until
// the reader has taken all of its bytes, so a producer never runs ahead of its consumer.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::httpclient {

// A write after the reader closed, or a read or write after one's own close.
inline const base::Error ErrClosedPipe = base::Error::New("io: read/write on closed pipe");

class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Waits until the reader has taken every byte; the reader's close error (ErrClosedPipe by
  // default) when it closed first.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // The reader then sees err after the bytes written before, or ErrEOF when err is none. Only the
  // first close counts.
  virtual void CloseWithError(base::Error err) = 0;
  void Close() { CloseWithError({}); }
};

// The reading end (a body whose Close makes further writes fail) and the writing end.
std::pair<Body, std::shared_ptr<PipeWriter>> Pipe();

// The same with a buffer of `capacity` bytes between the two: a write copies its bytes into it
// and waits only while it is full, so that a producer goes on while its consumer is busy with
// what it read. A write returns once all its bytes are in the buffer; once the reader closed,
// the rest of the buffer is dropped and writes fail.
std::pair<Body, std::shared_ptr<PipeWriter>> BufferedPipe(size_t capacity);

}  // namespace norvak::httpclient
