/*
 * Turns headers and content into a tar stream by driving libarchive, whose output callback passes
 * the bytes on to the sink. For each entry WriteHeader comes first and Write then supplies the
 * content; Close ends the stream, and the destructor calls it if nobody did. The sink's first
 * error is kept in sinkErr_ and takes precedence over libarchive's own text.
 */
#include "common/pkg/archive/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.h"

namespace norvak::archive {

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)), a_(archive_write_new()) {
  archive_write_set_format_pax_restricted(a_);
  // Bytes go to the sink as they come, with no padding of the end beyond the zero blocks.
  archive_write_set_bytes_per_block(a_, 0);
  archive_write_set_bytes_in_last_block(a_, 1);
  archive_write_open2(
      a_, this, nullptr,
      [](struct ::archive*, void* self, const void* p, size_t n) -> la_ssize_t {
        auto* w = static_cast<TarWriter*>(self);
        // After its first error the sink is not called again, not even for the closing blocks that
        // the destructor may cause to be written.
        if (w->sinkErr_) return -1;
        if ((w->sinkErr_ = w->sink_(std::string_view(static_cast<const char*>(p), n)))) return -1;
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
}

TarWriter::~TarWriter() {
  Close().IgnoreError();  // a destructor has nobody to tell
  archive_write_free(a_);
}

base::Error TarWriter::failure(const char* step) {
  if (sinkErr_) return sinkErr_;
  const char* text = archive_error_string(a_);
  return base::Errorf("tar: %s: %s", step, text ? text : "failed");
}

base::Error TarWriter::WriteHeader(const Header& h) {
  if (closed_) return base::Error::New("tar: write after close");
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  archive_entry_copy_pathname(e.get(), h.name.c_str());
  const char type = h.Type();
  switch (type) {
    case kTypeReg: archive_entry_set_filetype(e.get(), AE_IFREG); break;
    case kTypeLink:
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_copy_hardlink(e.get(), h.linkname.c_str());
      break;
    case kTypeSymlink:
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_copy_symlink(e.get(), h.linkname.c_str());
      break;
    case kTypeChar: archive_entry_set_filetype(e.get(), AE_IFCHR); break;
    case kTypeBlock: archive_entry_set_filetype(e.get(), AE_IFBLK); break;
    case kTypeDir: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
    case kTypeFifo: archive_entry_set_filetype(e.get(), AE_IFIFO); break;
    // Returned before libarchive sees the entry, so the stream is unchanged.
    default: return base::Errorf("tar: cannot write an entry of type %d", static_cast<int>(type));
  }
  archive_entry_set_perm(e.get(), h.mode);
  // Links, folders and devices have no content to follow, so a size set in their header is
  // dropped.
  archive_entry_set_size(e.get(), type == kTypeReg ? h.size : 0);
  archive_entry_set_mtime(e.get(), h.mtime, h.mtimeNsec);
  if (h.hasAtime) archive_entry_set_atime(e.get(), h.atime, h.atimeNsec);
  archive_entry_set_uid(e.get(), h.uid);
  archive_entry_set_gid(e.get(), h.gid);
  if (!h.uname.empty()) archive_entry_set_uname_utf8(e.get(), h.uname.c_str());
  if (!h.gname.empty()) archive_entry_set_gname_utf8(e.get(), h.gname.c_str());
  if (type == kTypeChar || type == kTypeBlock) {
    archive_entry_set_rdevmajor(e.get(), h.devmajor);
    archive_entry_set_rdevminor(e.get(), h.devminor);
  }
  // The codes fall as they get worse, so this lets a warning pass and stops at ARCHIVE_FAILED and
  // ARCHIVE_FATAL.
  if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return failure("writing header");
  return {};
}

base::Error TarWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    // A count of 0 would loop forever. It comes when more is written than the header declared: 12
    // bytes for a size of 10 take 10, then 0.
    if (n <= 0) return failure("writing content");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error TarWriter::WriteFile(std::string name, std::string_view contents, uint32_t mode, int64_t mtime) {
  if (auto err = WriteHeader({.name = std::move(name), .mode = mode, .size = static_cast<int64_t>(contents.size()), .mtime = mtime})) return err;
  return Write(contents);
}

base::Error TarWriter::Close() {
  if (closed_) return sinkErr_;
  // Set before the attempt, so a close that failed is not tried again by the destructor.
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return failure("closing");
  return {};
}

TarWriter::Sink FdSink(int fd) {
  return [fd](std::string_view bytes) -> base::Error {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno);
      // A pipe or socket may take only part of the bytes; the rest goes in the next round.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

}  // namespace norvak::archive
