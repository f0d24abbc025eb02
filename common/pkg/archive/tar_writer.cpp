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
  archive_entry_set_pathname_utf8(e.get(), h.name.c_str());
  archive_entry_set_filetype(e.get(), h.directory ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), h.mode);
  archive_entry_set_size(e.get(), h.directory ? 0 : h.size);
  archive_entry_set_mtime(e.get(), h.mtime, 0);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return failure("writing header");
  return {};
}

base::Error TarWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n <= 0) return failure("writing content");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error TarWriter::WriteFile(std::string name, std::string_view contents, uint32_t mode, int64_t mtime) {
  if (auto err = WriteHeader({std::move(name), false, mode, static_cast<int64_t>(contents.size()), mtime})) return err;
  return Write(contents);
}

base::Error TarWriter::Close() {
  if (closed_) return sinkErr_;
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
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

}  // namespace norvak::archive
