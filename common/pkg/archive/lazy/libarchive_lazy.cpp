// libarchive, loaded on first use. Linked as a needed library it brings a dozen more with it (the
// XML and Unicode libraries its xar format stands on, ACL, LZ4, the crypto library), and loading
// and relocating them was the largest part of a program's start before main that any program
// of ours could leave out: most runs never read or write an archive. Each function the tree
// calls is defined here with the header's own declaration, and calls the library's on first use;
// a call of one not defined here fails the link, and is added here.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace norvak::archive::lazyarchive {
namespace {

// A library opened at run time is not among a program's needed ones: the VM's image builder reads
// this section to carry it (and what it needs) into the image all the same.
[[gnu::used, gnu::retain, gnu::section(".norvak.dlopen")]] const char kOpenedAtRunTime[] = NORVAK_LIBARCHIVE_SONAME;

// The handle is made once, by the initializer of a function-local static, so callers arriving
// together on several threads wait for one load. The library is never closed, which keeps the
// function pointers cached by Real valid until the process ends.
void* library() {
  static void* const handle = [] {
    // RTLD_NOW binds the library's undefined functions here, so a missing one shows as this load
    // failing and not as a crash at some later call; RTLD_LOCAL keeps its names out of the lookups
    // of libraries loaded afterwards.
    void* h = ::dlopen(NORVAK_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      // The installation lacks a library it needs, as a loader would have said at the start.
      std::fprintf(stderr, "cannot load %s: %s\n", NORVAK_LIBARCHIVE_SONAME, ::dlerror());
      // The wrappers below have the header's fixed signatures and no common way to report a failed
      // load, so the program ends here and library() returns no null.
      std::abort();
    }
    return h;
  }();
  return handle;
}

void* symbol(const char* name) {
  // The search goes through the library's handle and not through the whole program, where the
  // wrapper of the same name could be found and would then call itself without end.
  void* fn = ::dlsym(library(), name);
  if (fn == nullptr) {
    std::fprintf(stderr, "%s has no %s\n", NORVAK_LIBARCHIVE_SONAME, name);
    std::abort();
  }
  return fn;
}

}  // namespace

// The library's function of the same name and type as Fn, looked up once.
template <auto Fn>
decltype(Fn) Real(const char* name) {
  // Fn is the address of the wrapper itself: it serves as the key that gives each function a
  // static of its own and as the source of the pointer's type, and is never called here. The name
  // is a plain string that the compiler does not compare with Fn, so both must name the same
  // function, or a call goes out with the wrong signature.
  static const auto fn = reinterpret_cast<decltype(Fn)>(symbol(name));
  return fn;
}

}  // namespace norvak::archive::lazyarchive

namespace lazyarchive = norvak::archive::lazyarchive;

extern "C" {

// clang-format off
time_t archive_entry_atime(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_atime>("archive_entry_atime")(a0); }
int archive_entry_atime_is_set(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_atime_is_set>("archive_entry_atime_is_set")(a0); }
long archive_entry_atime_nsec(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_atime_nsec>("archive_entry_atime_nsec")(a0); }
// The library copies the string, so the caller's may go once this returns. TarWriter sets this on
// an entry of regular type, as a hard link has no file type of its own.
void archive_entry_copy_hardlink(struct archive_entry *a0, const char *a1) { lazyarchive::Real<&archive_entry_copy_hardlink>("archive_entry_copy_hardlink")(a0, a1); }
void archive_entry_copy_pathname(struct archive_entry *a0, const char *a1) { lazyarchive::Real<&archive_entry_copy_pathname>("archive_entry_copy_pathname")(a0, a1); }
void archive_entry_copy_symlink(struct archive_entry *a0, const char *a1) { lazyarchive::Real<&archive_entry_copy_symlink>("archive_entry_copy_symlink")(a0, a1); }
__LA_MODE_T archive_entry_filetype(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_filetype>("archive_entry_filetype")(a0); }
// For entries made with archive_entry_new; the one archive_read_next_header gives belongs to the
// archive and must not come here.
void archive_entry_free(struct archive_entry *a0) { lazyarchive::Real<&archive_entry_free>("archive_entry_free")(a0); }
la_int64_t archive_entry_gid(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_gid>("archive_entry_gid")(a0); }
// Converted to the locale's character set and null where that fails, which is why the reader also
// asks for the _utf8 form.
const char *archive_entry_gname(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_gname>("archive_entry_gname")(a0); }
const char *archive_entry_gname_utf8(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_gname_utf8>("archive_entry_gname_utf8")(a0); }
const char *archive_entry_hardlink(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_hardlink>("archive_entry_hardlink")(a0); }
const char *archive_entry_hardlink_utf8(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_hardlink_utf8>("archive_entry_hardlink_utf8")(a0); }
time_t archive_entry_mtime(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_mtime>("archive_entry_mtime")(a0); }
long archive_entry_mtime_nsec(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_mtime_nsec>("archive_entry_mtime_nsec")(a0); }
struct archive_entry *archive_entry_new() { return lazyarchive::Real<&archive_entry_new>("archive_entry_new")(); }
// The text lives in the entry, so it must be copied before the entry is reused or freed, as Text
// does by returning a std::string.
const char *archive_entry_pathname(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_pathname>("archive_entry_pathname")(a0); }
const char *archive_entry_pathname_utf8(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_pathname_utf8>("archive_entry_pathname_utf8")(a0); }
__LA_MODE_T archive_entry_perm(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_perm>("archive_entry_perm")(a0); }
dev_t archive_entry_rdevmajor(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_rdevmajor>("archive_entry_rdevmajor")(a0); }
dev_t archive_entry_rdevminor(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_rdevminor>("archive_entry_rdevminor")(a0); }
void archive_entry_set_atime(struct archive_entry *a0, time_t a1, long a2) { lazyarchive::Real<&archive_entry_set_atime>("archive_entry_set_atime")(a0, a1, a2); }
// The type is an unsigned int here though the getter returns __LA_MODE_T: the definition has to
// repeat the header's declaration exactly, or the two conflict as C functions of one name.
void archive_entry_set_filetype(struct archive_entry *a0, unsigned int a1) { lazyarchive::Real<&archive_entry_set_filetype>("archive_entry_set_filetype")(a0, a1); }
void archive_entry_set_gid(struct archive_entry *a0, la_int64_t a1) { lazyarchive::Real<&archive_entry_set_gid>("archive_entry_set_gid")(a0, a1); }
void archive_entry_set_gname_utf8(struct archive_entry *a0, const char *a1) { lazyarchive::Real<&archive_entry_set_gname_utf8>("archive_entry_set_gname_utf8")(a0, a1); }
void archive_entry_set_mtime(struct archive_entry *a0, time_t a1, long a2) { lazyarchive::Real<&archive_entry_set_mtime>("archive_entry_set_mtime")(a0, a1, a2); }
void archive_entry_set_pathname(struct archive_entry *a0, const char *a1) { lazyarchive::Real<&archive_entry_set_pathname>("archive_entry_set_pathname")(a0, a1); }
void archive_entry_set_perm(struct archive_entry *a0, __LA_MODE_T a1) { lazyarchive::Real<&archive_entry_set_perm>("archive_entry_set_perm")(a0, a1); }
void archive_entry_set_rdevmajor(struct archive_entry *a0, dev_t a1) { lazyarchive::Real<&archive_entry_set_rdevmajor>("archive_entry_set_rdevmajor")(a0, a1); }
void archive_entry_set_rdevminor(struct archive_entry *a0, dev_t a1) { lazyarchive::Real<&archive_entry_set_rdevminor>("archive_entry_set_rdevminor")(a0, a1); }
// Has to be set before archive_write_header, for the tar header carries it and it bounds the
// content that is then accepted.
void archive_entry_set_size(struct archive_entry *a0, la_int64_t a1) { lazyarchive::Real<&archive_entry_set_size>("archive_entry_set_size")(a0, a1); }
void archive_entry_set_symlink(struct archive_entry *a0, const char *a1) { lazyarchive::Real<&archive_entry_set_symlink>("archive_entry_set_symlink")(a0, a1); }
void archive_entry_set_uid(struct archive_entry *a0, la_int64_t a1) { lazyarchive::Real<&archive_entry_set_uid>("archive_entry_set_uid")(a0, a1); }
void archive_entry_set_uname_utf8(struct archive_entry *a0, const char *a1) { lazyarchive::Real<&archive_entry_set_uname_utf8>("archive_entry_set_uname_utf8")(a0, a1); }
la_int64_t archive_entry_size(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_size>("archive_entry_size")(a0); }
const char *archive_entry_symlink(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_symlink>("archive_entry_symlink")(a0); }
const char *archive_entry_symlink_utf8(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_symlink_utf8>("archive_entry_symlink_utf8")(a0); }
la_int64_t archive_entry_uid(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_uid>("archive_entry_uid")(a0); }
const char *archive_entry_uname(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_uname>("archive_entry_uname")(a0); }
const char *archive_entry_uname_utf8(struct archive_entry *a0) { return lazyarchive::Real<&archive_entry_uname_utf8>("archive_entry_uname_utf8")(a0); }
// Can be null when the archive has recorded no error, so both failure methods keep a text of their
// own for that case.
const char *archive_error_string(struct archive *a0) { return lazyarchive::Real<&archive_error_string>("archive_error_string")(a0); }
la_ssize_t archive_read_data(struct archive *a0, void *a1, size_t a2) { return lazyarchive::Real<&archive_read_data>("archive_read_data")(a0, a1, a2); }
// Lends a pointer into the library's own buffer, good until the next read; the offset lets
// TarReader see the holes of a sparse file.
int archive_read_data_block(struct archive *a0, const void **a1, size_t *a2, la_int64_t *a3) { return lazyarchive::Real<&archive_read_data_block>("archive_read_data_block")(a0, a1, a2, a3); }
int archive_read_data_skip(struct archive *a0) { return lazyarchive::Real<&archive_read_data_skip>("archive_read_data_skip")(a0); }
int archive_read_free(struct archive *a0) { return lazyarchive::Real<&archive_read_free>("archive_read_free")(a0); }
struct archive *archive_read_new() { return lazyarchive::Real<&archive_read_new>("archive_read_new")(); }
// The entry stays the archive's and is filled anew by the next call, so TarReader copies it out
// with HeaderOfEntry at once.
int archive_read_next_header(struct archive *a0, struct archive_entry **a1) { return lazyarchive::Real<&archive_read_next_header>("archive_read_next_header")(a0, a1); }
// The callbacks go through as they are, and the library calls them back with a1 as their data; the
// open and close ones may be null, as TarReader leaves them.
int archive_read_open(struct archive *a0, void *a1, archive_open_callback *a2, archive_read_callback *a3, archive_close_callback *a4) { return lazyarchive::Real<&archive_read_open>("archive_read_open")(a0, a1, a2, a3, a4); }
int archive_read_open_fd(struct archive *a0, int a1, size_t a2) { return lazyarchive::Real<&archive_read_open_fd>("archive_read_open_fd")(a0, a1, a2); }
int archive_read_open_filename(struct archive *a0, const char *a1, size_t a2) { return lazyarchive::Real<&archive_read_open_filename>("archive_read_open_filename")(a0, a1, a2); }
// Filters have to be enabled before the archive is opened. TarReader enables none of these four,
// which is why its input has to be uncompressed.
int archive_read_support_filter_bzip2(struct archive *a0) { return lazyarchive::Real<&archive_read_support_filter_bzip2>("archive_read_support_filter_bzip2")(a0); }
int archive_read_support_filter_gzip(struct archive *a0) { return lazyarchive::Real<&archive_read_support_filter_gzip>("archive_read_support_filter_gzip")(a0); }
int archive_read_support_filter_xz(struct archive *a0) { return lazyarchive::Real<&archive_read_support_filter_xz>("archive_read_support_filter_xz")(a0); }
int archive_read_support_filter_zstd(struct archive *a0) { return lazyarchive::Real<&archive_read_support_filter_zstd>("archive_read_support_filter_zstd")(a0); }
// Without this format an input of no bytes is an unrecognised archive; with it, one that has no
// entries.
int archive_read_support_format_empty(struct archive *a0) { return lazyarchive::Real<&archive_read_support_format_empty>("archive_read_support_format_empty")(a0); }
int archive_read_support_format_tar(struct archive *a0) { return lazyarchive::Real<&archive_read_support_format_tar>("archive_read_support_format_tar")(a0); }
int archive_write_close(struct archive *a0) { return lazyarchive::Real<&archive_write_close>("archive_write_close")(a0); }
// May take fewer bytes than offered, down to 0 once the entry's declared size is reached, so
// TarWriter::Write loops on the count.
la_ssize_t archive_write_data(struct archive *a0, const void *a1, size_t a2) { return lazyarchive::Real<&archive_write_data>("archive_write_data")(a0, a1, a2); }
int archive_write_free(struct archive *a0) { return lazyarchive::Real<&archive_write_free>("archive_write_free")(a0); }
int archive_write_header(struct archive *a0, struct archive_entry *a1) { return lazyarchive::Real<&archive_write_header>("archive_write_header")(a0, a1); }
struct archive *archive_write_new() { return lazyarchive::Real<&archive_write_new>("archive_write_new")(); }
int archive_write_open(struct archive *a0, void *a1, archive_open_callback *a2, archive_write_callback *a3, archive_close_callback *a4) { return lazyarchive::Real<&archive_write_open>("archive_write_open")(a0, a1, a2, a3, a4); }
int archive_write_open2(struct archive *a0, void *a1, archive_open_callback *a2, archive_write_callback *a3, archive_close_callback *a4, archive_free_callback *a5) { return lazyarchive::Real<&archive_write_open2>("archive_write_open2")(a0, a1, a2, a3, a4, a5); }
int archive_write_set_bytes_in_last_block(struct archive *a0, int a1) { return lazyarchive::Real<&archive_write_set_bytes_in_last_block>("archive_write_set_bytes_in_last_block")(a0, a1); }
int archive_write_set_bytes_per_block(struct archive *a0, int a1) { return lazyarchive::Real<&archive_write_set_bytes_per_block>("archive_write_set_bytes_per_block")(a0, a1); }
int archive_write_set_format_pax_restricted(struct archive *a0) { return lazyarchive::Real<&archive_write_set_format_pax_restricted>("archive_write_set_format_pax_restricted")(a0); }
// clang-format on

// The library takes no list of arguments, so the text is made here.
void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The text is formatted twice, first to measure it and then to write it. The first pass uses up
  // args, so the second needs a copy taken before it.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // n leaves out the closing zero byte: "reading the archive" gives 19, a string of 19 and a limit
  // of 20 below, the last byte falling on the string's own terminator. A negative n, a formatting
  // failure, gives an empty text.
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  // The finished text goes as an argument of "%s", so a percent sign in it is not taken for a
  // format again.
  lazyarchive::Real<&archive_set_error>("archive_set_error")(a, err, "%s", text.c_str());
}

}  // extern "C"
