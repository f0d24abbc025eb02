// Reading a tar stream with libarchive: ustar, pax and GNU headers, long names and sparse
// files. The stream must be uncompressed (DecompressStream gives such a stream).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/archive/tar_header.h"
#include "common/pkg/httpclient/httpclient.h"

struct archive;
struct archive_entry;

namespace norvak::archive {

// The header of an entry that libarchive has read, for code that reads archives of other
// formats or compressions with libarchive itself and writes them with TarWriter.
TarHeader HeaderOfEntry(struct archive_entry* e);

class TarReader {
 public:
  // in stays the caller's and must outlive the reader.
  explicit TarReader(httpclient::ReadCloser& in);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, positioned at its content; base::ErrEOF after the last one. Pax global
  // headers are consumed here and never returned. A read error of the stream is returned as
  // the stream gave it.
  base::Result<TarHeader> Next();

  // A piece of the current entry's content at offset bytes into the file, valid until the
  // next call; base::ErrEOF once the content is exhausted. Offsets only grow; a gap between
  // two pieces is a hole of a sparse file.
  struct Block {
    std::string_view data;
    int64_t offset = 0;
  };
  base::Result<Block> ReadBlock();
  // The content as a byte stream (holes read as zeros).
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  base::Error failure(int rc);
  static long readCallback(struct ::archive*, void* self, const void** buf);

  httpclient::ReadCloser& in_;
  struct ::archive* a_ = nullptr;
  base::Error inErr_;
  char* inBuf_ = nullptr;
  // Read's position in the current entry and the piece not yet handed out.
  int64_t pos_ = 0;
  int64_t size_ = 0;
  Block pending_;
  bool pendingSet_ = false;
  bool dataEnd_ = false;
};

}  // namespace norvak::archive
