/*
 * Reads tar entries by letting libarchive pull its input through readCallback into one reused
 * buffer. Next moves to an entry and resets the content state; ReadBlock then lends pieces of its
 * content, and Read builds a plain byte stream on top of ReadBlock. Only Read advances pos_, so
 * one entry is to be read through one of the two. An error of the input is kept in inErr_, since
 * libarchive carries just a number and a text.
 */
#include "common/pkg/archive/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>

#include "base/format.h"

namespace norvak::archive {
namespace {

// libarchive asks for input in pieces of this size at most; larger pieces cost fewer calls
// on the hot path of a layer's extraction.
constexpr size_t kInputBuffer = 128 * 1024;

// The hard link test comes first, as the file type does not tell a link. Other types give their
// bits shifted down: a socket, 0140000, becomes 12, which matches none of the type flags and which
// TarWriter refuses.
char TypeOf(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return kTypeLink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return kTypeReg;
    case AE_IFLNK: return kTypeSymlink;
    case AE_IFCHR: return kTypeChar;
    case AE_IFBLK: return kTypeBlock;
    case AE_IFDIR: return kTypeDir;
    case AE_IFIFO: return kTypeFifo;
    default: return static_cast<char>(archive_entry_filetype(e) >> 12);
  }
}

std::string Text(const char* mbs, const char* utf8) {
  if (mbs != nullptr) return mbs;
  return utf8 != nullptr ? utf8 : "";
}

}  // namespace

TarHeader HeaderOfEntry(archive_entry* e) {
  TarHeader h;
  h.typeflag = TypeOf(e);
  h.directory = h.typeflag == kTypeDir;
  h.name = Text(archive_entry_pathname(e), archive_entry_pathname_utf8(e));
  if (h.typeflag == kTypeLink) {
    h.linkname = Text(archive_entry_hardlink(e), archive_entry_hardlink_utf8(e));
  } else if (h.typeflag == kTypeSymlink) {
    h.linkname = Text(archive_entry_symlink(e), archive_entry_symlink_utf8(e));
  }
  h.mode = archive_entry_perm(e);
  h.size = archive_entry_size(e);
  h.mtime = archive_entry_mtime(e);
  h.mtimeNsec = archive_entry_mtime_nsec(e);
  if (archive_entry_atime_is_set(e)) {
    h.hasAtime = true;
    h.atime = archive_entry_atime(e);
    h.atimeNsec = archive_entry_atime_nsec(e);
  }
  h.uid = archive_entry_uid(e);
  h.gid = archive_entry_gid(e);
  h.uname = Text(archive_entry_uname(e), archive_entry_uname_utf8(e));
  h.gname = Text(archive_entry_gname(e), archive_entry_gname_utf8(e));
  h.devmajor = archive_entry_rdevmajor(e);
  h.devminor = archive_entry_rdevminor(e);
  return h;
}

TarReader::TarReader(httpclient::ReadCloser& in) : in_(in), a_(archive_read_new()), inBuf_(new char[kInputBuffer]) {
  archive_read_support_format_tar(a_);
  archive_read_support_format_empty(a_);
  // Opening may already call readCallback, so the buffer and the formats have to be in place
  // before it. With no close callback, in_ is left open.
  archive_read_open(a_, this, nullptr, &TarReader::readCallback, nullptr);
}

TarReader::~TarReader() {
  // Freed before the buffer, into which the archive may still point.
  archive_read_free(a_);
  delete[] inBuf_;
}

long TarReader::readCallback(struct ::archive* a, void* self, const void** buf) {
  auto* r = static_cast<TarReader*>(self);
  *buf = r->inBuf_;
  auto n = r->in_.Read(r->inBuf_, kInputBuffer);
  // libarchive reads an empty piece as the end of the input, which only ErrEOF is.
  while (n.ok() && *n == 0) n = r->in_.Read(r->inBuf_, kInputBuffer);
  if (n.ok()) return static_cast<long>(*n);
  if (base::Is(n.error(), base::ErrEOF)) return 0;
  r->inErr_ = n.error();
  archive_set_error(a, EIO, "%s", "reading the archive");
  return -1;
}

base::Error TarReader::failure(int rc) {
  if (inErr_) return inErr_;
  const char* text = archive_error_string(a_);
  if (rc == ARCHIVE_EOF) return base::ErrEOF;
  return base::Errorf("archive/tar: %s", text ? text : "invalid tar header");
}

base::Result<TarHeader> TarReader::Next() {
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return inErr_ ? inErr_ : base::ErrEOF;
  // A warning still comes with a usable entry.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failure(rc);
  pos_ = 0;
  size_ = archive_entry_size(e);
  pendingSet_ = false;
  dataEnd_ = false;
  return HeaderOfEntry(e);
}

base::Result<TarReader::Block> TarReader::ReadBlock() {
  // The kept piece points into libarchive's buffer, so it is handed out before another block is
  // asked for.
  if (pendingSet_) {
    pendingSet_ = false;
    return pending_;
  }
  if (dataEnd_) return base::ErrEOF;
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = archive_read_data_block(a_, &buf, &size, &offset);
  if (rc == ARCHIVE_EOF) {
    dataEnd_ = true;
    return base::ErrEOF;
  }
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failure(rc);
  return Block{std::string_view(static_cast<const char*>(buf), size), offset};
}

base::Result<size_t> TarReader::Read(char* buf, size_t n) {
  while (true) {
    auto b = ReadBlock();
    if (!b.ok()) {
      // A sparse file may end in a hole.
      if (!base::Is(b.error(), base::ErrEOF) || pos_ >= size_ || n == 0) return b.error();
      // With size_ 10000, pos_ 8000 and n 4096 this gives 2000 zeros, and the next call returns
      // ErrEOF.
      size_t zeros = static_cast<size_t>(std::min<int64_t>(size_ - pos_, static_cast<int64_t>(n)));
      std::memset(buf, 0, zeros);
      pos_ += static_cast<int64_t>(zeros);
      return zeros;
    }
    if (b->offset > pos_) {
      // A hole before this piece reads as zeros.
      size_t zeros = static_cast<size_t>(std::min<int64_t>(b->offset - pos_, static_cast<int64_t>(n)));
      std::memset(buf, 0, zeros);
      pos_ += static_cast<int64_t>(zeros);
      // The whole piece waits until the hole is filled: for one at offset 4096 and n 1000, four
      // calls give 1000 zeros, a fifth gives 96, and the sixth gets data.
      pending_ = *b;
      pendingSet_ = true;
      return zeros;
    }
    if (b->data.empty()) continue;
    size_t k = std::min(n, b->data.size());
    std::memcpy(buf, b->data.data(), k);
    pos_ += static_cast<int64_t>(k);
    if (k < b->data.size()) {
      // Of 512 bytes at offset 4096 with n 100, 412 remain at 4196, equal to pos_, so no hole is
      // seen.
      pending_ = {b->data.substr(k), b->offset + static_cast<int64_t>(k)};
      pendingSet_ = true;
    }
    return k;
  }
}

}  // namespace norvak::archive
