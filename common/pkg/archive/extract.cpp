/*
 * Writes the entries of a tar stream below a destination folder and keeps them from landing
 * anywhere else. Untar decompresses and hands over to Unpack, which runs one Extractor over the
 * stream, entry by entry and in archive order. Each name is first checked as text, then its parent
 * folder is opened beneath the root descriptor, and the entry is made relative to that parent.
 * Directory times wait until the stream has ended, because creating files inside a directory
 * changes them. The first error stops the run and leaves what was already extracted in place.
 */
#include "common/pkg/archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/archive/archive.h"
#include "common/pkg/archive/tar_reader.h"
#include "common/pkg/logger/logger.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/filepath.h"

namespace norvak::archive {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("archive");
  return log;
}

// A type of its own lets IsBreakoutError pick this kind out by type instead of by message text.
struct BreakoutError : base::ErrorImpl {
  std::string text;
  explicit BreakoutError(std::string t) : text(std::move(t)) {}
  std::string Message() const override { return text; }
};

base::Error Breakout(std::string text) { return base::Error(std::make_shared<BreakoutError>(std::move(text))); }

using platform::Fd;

// Times are kept within what 64-bit nanoseconds since the epoch can hold; any other time
// becomes the epoch.
timespec boundTime(int64_t sec, int64_t nsec) {
  // Together these make up the largest signed 64-bit count of nanoseconds, 9223372036854775807. A
  // time of 9223372036 s and 854775807 ns is kept; one nanosecond more, or any negative second,
  // gives the epoch.
  constexpr int64_t kMaxSec = 9223372036, kMaxNsec = 854775807;
  if (sec < 0 || sec > kMaxSec || (sec == kMaxSec && nsec > kMaxNsec)) return timespec{0, 0};
  return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The access and modification times an entry's file gets.
std::pair<timespec, timespec> entryTimes(const TarHeader& h) {
  timespec mtime{static_cast<time_t>(h.mtime), static_cast<long>(h.mtimeNsec)};
  // An entry without an access time has Go's zero time, before any modification time.
  timespec atime = h.hasAtime ? timespec{static_cast<time_t>(h.atime), static_cast<long>(h.atimeNsec)} : mtime;
  // The access time never starts out older than the modification time: 100 and 200 become 200 and
  // 200. The comparison uses the raw values, before either is bounded.
  if (before(atime, mtime)) atime = mtime;
  return {boundTime(atime.tv_sec, atime.tv_nsec), boundTime(mtime.tv_sec, mtime.tv_nsec)};
}

// Expects a cleaned relative path, where steps upwards can only stand at the front. The separator
// matters: "../x" is outside, but a file named "..data" is not.
bool isOutside(const std::string& rel) { return rel == ".." || rel.starts_with("../"); }

class Extractor {
 public:
  // The options are held by reference and must outlive the extractor.
  Extractor(std::string dest, const TarOptions& options) : dest_(std::move(dest)), options_(options) {}

  base::Error Run(httpclient::ReadCloser& in) {
    TarReader tr(in);
    for (;;) {
      auto h = tr.Next();
      if (!h.ok()) {
        if (base::Is(h.error(), base::ErrEOF)) break;
        return h.error();
      }
      if (auto err = entry(tr, *h)) return err;
    }
    // Files written into a directory changed its times; they are set again at the end.
    for (const auto& [rel, h] : dirs_) {
      if (auto err = setTimes(rel, h)) return err;
    }
    return {};
  }

 private:
  base::Error entry(TarReader& tr, TarHeader& h) {
    h.name = platform::Clean(h.name);
    for (const auto& prefix : options_.ExcludePatterns) {
      // This is a plain text prefix, not a path match: "tmp" skips "tmp/a" and "tmpfile" alike,
      // and an empty pattern skips everything.
      if (h.name.starts_with(prefix)) return {};
    }
    const std::string path = platform::Join(dest_, h.name);
    auto relr = Rel(dest_, path);
    if (!relr.ok()) return relr.error();
    const std::string rel = *relr;
    // With dest "/out", the name "a/../../etc/x" cleans to "../etc/x" and is refused, while
    // "/etc/x" is joined below and becomes "/out/etc/x". This looks at the text only; links on
    // disk are caught when the parent is opened.
    if (isOutside(rel)) return Breakout(base::Sprintf("%q is outside of %q", h.name, dest_));
    // The root is opened at the first entry that gets this far, so a stream without entries does
    // not create the destination.
    if (auto err = openRoot()) return err;

    if (rel == ".") {
      // The destination itself: it is never replaced, only given the entry's metadata.
      if (h.Type() != kTypeDir) return base::Errorf("cannot overwrite directory %q with non-directory %q", path, dest_);
      if (auto err = remapIDs(h)) return err;
      dirs_.emplace_back(rel, h);
      return {};
    }

    auto parent = openDir(platform::Dir(rel), path, true);
    if (!parent.ok()) return parent.error();
    // The descriptor is borrowed from parent, which has to stay alive until the entry is finished.
    // Working from it means the path is not walked again for each call.
    const int pfd = parent->get();
    const std::string base = platform::Base(rel);

    struct stat st;
    // The last component is not followed, so a link standing in the entry's place is itself what
    // gets compared and replaced, not what it points to.
    if (::fstatat(pfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const bool existingDir = S_ISDIR(st.st_mode), entryDir = h.Type() == kTypeDir;
      if (options_.NoOverwriteDirNonDir && existingDir && !entryDir)
        return base::Errorf("cannot overwrite directory %q with non-directory %q", path, dest_);
      if (options_.NoOverwriteDirNonDir && !existingDir && entryDir)
        return base::Errorf("cannot overwrite non-directory %q with directory %q", path, dest_);
      // Two directories are merged and keep their contents. Every other pairing removes what is
      // there, so a later entry of the same name replaces an earlier one.
      if (!(existingDir && entryDir)) {
        if (auto err = platform::RemoveAllAt(pfd, base, path)) return err;
      }
    } else if (errno != ENOENT) {
      return base::PathErrno("lstat", path, errno);
    }

    if (auto err = remapIDs(h)) return err;
    if (auto err = create(tr, h, pfd, base, path)) return err;
    if (h.Type() == kTypeDir) dirs_.emplace_back(rel, h);
    return {};
  }

  base::Error openRoot() {
    if (root_.ok()) return {};
    // Opened for reading rather than with O_PATH, because setTimes calls futimens on this
    // descriptor and that fails on an O_PATH one. A destination that is itself a link to a
    // directory is followed.
    root_ = Fd(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.ok()) return {};
    if (errno != ENOENT) return base::PathErrno("open", dest_, errno);
    if (auto err = platform::MkdirAll(dest_, 0755)) return err;
    root_ = Fd(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.ok()) return base::PathErrno("open", dest_, errno);
    return {};
  }

  // The folder rel below the root, made with the folders above it when create is set and it
  // does not exist yet. shown names the entry in errors.
  base::Result<Fd> openDir(const std::string& rel, const std::string& shown, bool create) {
    Fd fd(platform::OpenBeneath(root_.get(), rel, O_PATH | O_DIRECTORY));
    if (fd.ok()) return fd;
    if (errno == EXDEV) return Breakout(base::Sprintf("%q is outside of %q", shown, dest_));
    if (errno != ENOENT || !create) return base::PathErrno("open", platform::Join(dest_, rel), errno);
    std::string sofar;
    // Walks down from the top and makes what is missing. For "a/b/c" with only "a" present, "a"
    // opens, "b" is made inside "a", then "c" inside "a/b".
    for (const auto& part : base::Split(rel, "/")) {
      sofar = sofar.empty() ? std::string(part) : sofar + "/" + std::string(part);
      Fd step(platform::OpenBeneath(root_.get(), sofar, O_PATH | O_DIRECTORY));
      if (step.ok()) continue;
      if (errno == EXDEV) return Breakout(base::Sprintf("%q is outside of %q", shown, dest_));
      if (errno != ENOENT) return base::PathErrno("mkdir", platform::Join(dest_, sofar), errno);
      // With create off this call cannot reach the loop again, so the recursion stays one level
      // deep. Reopening the parent beneath the root keeps the new folder inside it.
      auto up = openDir(platform::Dir(sofar), shown, false);
      if (!up.ok()) return up.error();
      const std::string name = platform::Base(sofar);
      // EEXIST is tolerated because something may have taken the name since the check, or a
      // dangling link may hold it; a later open decides whether it is usable.
      if (::mkdirat(up->get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return base::PathErrno("mkdir", platform::Join(dest_, sofar), errno);
    }
    fd = Fd(platform::OpenBeneath(root_.get(), rel, O_PATH | O_DIRECTORY));
    if (fd.ok()) return fd;
    if (errno == EXDEV) return Breakout(base::Sprintf("%q is outside of %q", shown, dest_));
    return base::PathErrno("open", platform::Join(dest_, rel), errno);
  }

  base::Error remapIDs(TarHeader& h) {
    // An owner the mapping rejects ends the extraction before the entry is created.
    auto mapped = options_.IDMap.ToHost(Identity{static_cast<int>(h.uid), static_cast<int>(h.gid), ""});
    if (!mapped.ok()) return mapped.error();
    h.uid = mapped->UID;
    h.gid = mapped->GID;
    return {};
  }

  base::Error create(TarReader& tr, const TarHeader& h, int pfd, const std::string& base, const std::string& path) {
    // For example, 04755 becomes 0755.
    const mode_t perm = h.mode & 0777;  // never set-user-ID, set-group-ID or sticky
    switch (h.Type()) {
      case kTypeDir:
        // EEXIST is the merge case: entry leaves an existing directory standing when the archive
        // holds one of the same name.
        if (::mkdirat(pfd, base.c_str(), perm) != 0 && errno != EEXIST) return base::PathErrno("mkdir", path, errno);
        if (auto err = chmodDir(pfd, base, path, perm)) return err;
        break;
      case kTypeReg:
        if (auto err = writeFile(tr, h, pfd, base, path, perm)) return err;
        break;
      case kTypeLink: {
        // A hard link's target counts from the root of the archive, not from the link's folder:
        // with dest "/out", "templates/a" means "/out/templates/a" wherever the link is.
        const std::string target = platform::Join(dest_, h.linkname);
        auto trel = Rel(dest_, target);
        if (!trel.ok()) return trel.error();
        if (isOutside(*trel)) return Breakout(base::Sprintf("invalid hardlink %q -> %q", target, h.linkname));
        // The target's folder is not created here, as a hard link needs a file that already
        // exists.
        auto tparent = openDir(platform::Dir(*trel), target, false);
        if (!tparent.ok()) {
          if (IsBreakoutError(tparent.error()))
            return Breakout(base::Sprintf("invalid hardlink %q -> %q", target, h.linkname));
          return tparent.error();
        }
        const std::string tbase = platform::Base(*trel);
        if (::linkat(tparent->get(), tbase.c_str(), pfd, base.c_str(), 0) != 0)
          return base::NewPathError("link", target + " " + path, base::Errno(errno));
        struct stat st;
        // With flags 0, linkat links a symbolic link itself rather than its target. Such an entry
        // is done at this point and skips the time setting below.
        if (::fstatat(tparent->get(), tbase.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return {};
        break;
      }
      case kTypeSymlink: {
        // Unlike a hard link, this target counts from the link's own folder. For "/out/a/l",
        // "../x" gives "/out/x" and passes, while "../../x" gives "/x" and is refused. The link
        // text is stored unchanged.
        const std::string target = platform::Join(platform::Dir(path), h.linkname);
        auto trel = Rel(dest_, target);
        if (!trel.ok()) return trel.error();
        if (isOutside(*trel)) return Breakout(base::Sprintf("invalid symlink %q -> %q", path, h.linkname));
        if (::symlinkat(h.linkname.c_str(), pfd, base.c_str()) != 0)
          return base::NewPathError("symlink", h.linkname + " " + path, base::Errno(errno));
        return {};
      }
      case kTypeChar:
      case kTypeBlock:
        // Device nodes from an archive are never made: whoever extracts it would own a door
        // to a device of this machine.
        if (options_.InUserNS) {
          Log().WithField("path", path).WithField("type", std::string(1, h.Type())).Debug("skipping device nodes in a userns");
        } else {
          Log().WithField("path", path).WithField("type", std::string(1, h.Type())).Debug("skipping device node");
        }
        return {};
      case kTypeFifo:
        if (::mkfifoat(pfd, base.c_str(), perm) != 0) return base::PathErrno("mkfifo", path, errno);
        break;
      default:
        return base::Errorf("unhandled tar header type %d", static_cast<int>(static_cast<unsigned char>(h.Type())));
    }
    auto [atime, mtime] = entryTimes(h);
    timespec times[2] = {atime, mtime};
    // Directories get their times here too, but files added later can change them, hence the
    // second pass in Run. For a hard link this sets the times of the file it shares.
    if (::utimensat(pfd, base.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return base::PathErrno("chtimes", path, errno);
    return {};
  }

  // The mode given to mkdirat is cut by the umask and ignored for an existing directory, so it is
  // set again on the open descriptor. With umask 022, 0775 would otherwise end up as 0755.
  base::Error chmodDir(int pfd, const std::string& base, const std::string& path, mode_t perm) {
    Fd dir(::openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return base::PathErrno("open", path, errno);
    if (::fchmod(dir.get(), perm) != 0) return base::PathErrno("chmod", path, errno);
    return {};
  }

  base::Error writeFile(TarReader& tr, const TarHeader& h, int pfd, const std::string& base, const std::string& path,
                        mode_t perm) {
    Fd f(::openat(pfd, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
    if (!f.ok()) return base::PathErrno("open", path, errno);
    ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    int64_t pos = 0;
    for (;;) {
      auto b = tr.ReadBlock();
      if (!b.ok()) {
        if (base::Is(b.error(), base::ErrEOF)) break;
        return b.error();
      }
      // pos is where the next write would land. After 4096 bytes, a block at offset 1048576 moves
      // the position there, and the gap is never written.
      if (b->offset != pos) {
        // A hole of a sparse file stays a hole.
        if (::lseek(f.get(), b->offset, SEEK_SET) < 0) return base::PathErrno("seek", path, errno);
        pos = b->offset;
      }
      std::string_view data = b->data;
      while (!data.empty()) {
        ssize_t n = ::write(f.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::PathErrno("write", path, errno);
        // write may take only part of the data, so the rest is offered again until nothing is
        // left.
        data.remove_prefix(static_cast<size_t>(n));
        pos += n;
      }
    }
    // A hole at the end has no block after it to seek to, so the file is stretched to the size in
    // the header.
    if (pos < h.size && ::ftruncate(f.get(), h.size) != 0) return base::PathErrno("truncate", path, errno);
    if (::fchmod(f.get(), perm) != 0) return base::PathErrno("chmod", path, errno);
    // Closing can report a write error that had been held back, so its result counts as part of
    // the extraction.
    if (f.Close() != 0) return base::PathErrno("close", path, errno);
    return {};
  }

  base::Error setTimes(const std::string& rel, const TarHeader& h) {
    auto [atime, mtime] = entryTimes(h);
    timespec times[2] = {atime, mtime};
    const std::string path = platform::Join(dest_, rel);
    if (rel == ".") {
      if (::futimens(root_.get(), times) != 0) return base::PathErrno("chtimes", path, errno);
      return {};
    }
    // The folder was made during the run, so it is looked up again instead of holding a descriptor
    // open for each directory.
    auto parent = openDir(platform::Dir(rel), path, false);
    if (!parent.ok()) return parent.error();
    if (::utimensat(parent->get(), platform::Base(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return base::PathErrno("chtimes", path, errno);
    return {};
  }

  const std::string dest_;
  const TarOptions& options_;
  Fd root_;
  // Directory entries seen so far, by path relative to the root, with "." for the root itself. The
  // header is a copy because the reader's own moves on to the next entry.
  std::vector<std::pair<std::string, TarHeader>> dirs_;
};

}  // namespace

bool IsBreakoutError(const base::Error& err) { return base::As<BreakoutError>(err) != nullptr; }

base::Error Unpack(httpclient::ReadCloser& decompressedArchive, std::string_view dest, const TarOptions& options) {
  // Names are joined to dest and then measured against it again, so it is cleaned first to give
  // both steps the same form.
  Extractor x(platform::Clean(dest), options);
  return x.Run(decompressedArchive);
}

base::Error Untar(httpclient::Body archive, std::string_view dest, const TarOptions* options) {
  if (!archive) return base::Error::New("Empty archive");
  static const TarOptions kNone;
  auto plain = DecompressStream(std::move(archive));
  if (!plain.ok()) return plain.error();
  // Null options mean the defaults, under which a file may replace a directory and the reverse.
  base::Error err = Unpack(**plain, dest, options ? *options : kNone);
  (*plain)->Close().IgnoreError();  // the extraction's own result is what counts
  return err;
}

}  // namespace norvak::archive
