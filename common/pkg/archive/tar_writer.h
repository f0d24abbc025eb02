// Writing a tar stream, with libarchive: ustar headers, and pax records before an entry whose
// name or numbers do not fit them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/archive/tar_header.h"

struct archive;

namespace norvak::archive {

class TarWriter {
 public:
  // Receives the stream's bytes in order; an error ends the stream.
  using Sink = std::function<base::Error(std::string_view bytes)>;
  explicit TarWriter(Sink sink);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Of a regular file, size is the bytes that Write then gives; of any other entry it is 0.
  using Header = TarHeader;
  base::Error WriteHeader(const Header& h);
  // Part of the current file's contents.
  base::Error Write(std::string_view data);
  // A regular file whose contents are at hand.
  base::Error WriteFile(std::string name, std::string_view contents, uint32_t mode = 0644, int64_t mtime = 0);
  // Ends the stream with its two zero blocks; the first error of the stream, if any.
  base::Error Close();

 private:
  base::Error failure(const char* step);

  Sink sink_;
  base::Error sinkErr_;
  struct ::archive* a_ = nullptr;
  bool closed_ = false;
};

// A sink writing to descriptor fd, which stays the caller's.
TarWriter::Sink FdSink(int fd);

}  // namespace norvak::archive
