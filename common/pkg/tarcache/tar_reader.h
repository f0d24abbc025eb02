// A reader of the POSIX tar format (ustar, with GNU long names and pax extended headers).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::tarcache {

struct Header {
  std::string Name;
  std::string Linkname;
  char Typeflag = '0';
  int64_t Mode = 0;
  int64_t Size = 0;
};

// Reads the entries of an archive one after the other. Names and extended headers are
// bounded so that a hostile archive cannot make the reader hold more than a few MiB.
class Reader {
 public:
  explicit Reader(httpclient::ReadCloser& in) : in_(in) {}

  // The next entry's header, positioned at its data; ErrEOF at the end of the archive.
  base::Result<Header> Next();
  // Up to n bytes of the current entry's data; ErrEOF when it is exhausted.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  base::Error ReadFull(char* buf, size_t n);
  base::Error Skip(int64_t n);
  base::Result<std::string> ReadSmallData(int64_t size);

  httpclient::ReadCloser& in_;
  int64_t remaining_ = 0;  // data bytes of the current entry not yet read
  int64_t padding_ = 0;    // bytes after them up to the next 512-byte block
};

}  // namespace norvak::tarcache
