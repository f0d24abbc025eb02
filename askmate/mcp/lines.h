// Lines from a peer's stream, each bounded: both ends of MCP over standard streams read them.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvak::askmate::mcp {

// "line too long": the line was longer than the reader's limit and was skipped to its end.
const base::Error& ErrLineTooLong();
// "stopped": the stop descriptor became readable before a whole line arrived.
const base::Error& ErrStopped();

class LineReader {
 public:
  // fd stays the caller's. Reads 4096 bytes at a time.
  LineReader(int fd, size_t maxLine) : fd_(fd), max_(maxLine) {}
  // The next line with its line feed. base::ErrEOF at the end of the stream (a last line
  // without a line feed is dropped); ErrLineTooLong for a line over the limit, which is skipped
  // so that the next call reads the line after it; ErrStopped once stopFd (when not -1) is
  // readable; a read error as a PathError-like error of "read".
  base::Result<std::string> ReadLine(int stopFd = -1);

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t scanned_ = 0;     // bytes of buf_ known to hold no line feed
  bool discarding_ = false;
};

}  // namespace norvak::askmate::mcp
