/*
 * Turns a folder or a single file into a tar stream that is written while the caller reads it.
 * TarWithOptions checks the patterns and the compression, then gives a Tarballer to a TaskBody,
 * which runs its Do with the writing end of a pipe. The walk decides for each path whether it
 * becomes an entry; an entry's bytes then pass through the TarWriter, a CompressWriter and Gather
 * into the pipe. These stages must be closed in that same order. A failure on one entry is logged
 * and the walk goes on, unless the pipe is closed.
 */
#include "common/pkg/archive/folder_tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "base/format.h"
#include "common/pkg/archive/archive.h"
#include "common/pkg/archive/buffer_pool.h"
#include "common/pkg/archive/task_body.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/patternmatcher/patternmatcher.h"
#include "platform/fd.h"
#include "platform/filepath.h"

namespace norvak::archive {
namespace {

using platform::Fd;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("archive");
  return log;
}

std::string extension(Compression c) {
  switch (c) {
    case Compression::Uncompressed: return "tar";
    case Compression::Bzip2: return "tar.bz2";
    case Compression::Gzip: return "tar.gz";
    case Compression::Xz: return "tar.xz";
    case Compression::Zstd: return "tar.zst";
  }
  // Reached by a value that is not one of the enumerators, such as one cast from an integer.
  return "";
}

class PlainWriter : public CompressWriter {
 public:
  explicit PlainWriter(TarWriter::Sink dest) : dest_(std::move(dest)) {}
  base::Error Write(std::string_view data) override { return dest_(data); }
  base::Error Close() override { return {}; }

 private:
  TarWriter::Sink dest_;
};

class GzipWriter : public CompressWriter {
 public:
  explicit GzipWriter(TarWriter::Sink dest) : dest_(std::move(dest)), out_(GetPoolBuffer()) {
    // Zeroed allocator fields make zlib use its own malloc and free; deflateInit2 reads them.
    std::memset(&z_, 0, sizeof z_);
    // 15 is the largest window, 32 KiB; adding 16 asks zlib for a gzip header and trailer instead
    // of its own format.
    deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~GzipWriter() override { deflateEnd(&z_); }
  base::Error Write(std::string_view data) override { return deflateAll(data, Z_NO_FLUSH); }
  base::Error Close() override {
    // Finishing twice would call deflate on an ended stream. The flag is set before the attempt,
    // so a failed finish is not tried again.
    if (closed_) return {};
    closed_ = true;
    return deflateAll({}, Z_FINISH);
  }

 private:
  base::Error deflateAll(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.get());
      z_.avail_out = kPoolBufferSize;
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it only means that no progress was possible, as after an empty
      // write, and the test at the end of the loop then returns.
      if (rc == Z_STREAM_ERROR) return base::Error::New("gzip: deflate failed");
      size_t n = kPoolBufferSize - z_.avail_out;
      if (n > 0) {
        if (auto err = dest_(std::string_view(out_.get(), n))) return err;
      }
      // A full output buffer may hide more pending output even when all input is taken, so the
      // loop runs again until deflate leaves room. When finishing, only Z_STREAM_END proves that
      // the trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  TarWriter::Sink dest_;
  PoolBuffer out_;
  z_stream z_;
  bool closed_ = false;
};

// Gathers the tar writer's many small writes into pieces of one buffer before they reach the
// pipe, where each write waits for the reader: a piece of a few hundred KiB hands a folder of
// small files over in a few thousand steps instead of a few hundred thousand.
class Gather {
 public:
  static constexpr size_t kSize = 256 * 1024;
  explicit Gather(httpclient::PipeWriter& out) : out_(out), buf_(new char[kSize]) {}
  base::Error Write(std::string_view data) {
    // What is held goes out first, so the bytes keep their order. With 200 KiB held, a write of
    // 100 KiB flushes the 200 and keeps the 100; a write of 256 KiB or more that does not fit is
    // sent directly after the flush, without a copy.
    if (used_ + data.size() > kSize) {
      if (auto err = Flush()) return err;
      if (data.size() >= kSize) return send(data);
    }
    std::memcpy(buf_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  base::Error Flush() {
    if (used_ == 0) return {};
    base::Error err = send(std::string_view(buf_.get(), used_));
    // Reset even when sending failed, so the same piece is not sent again by a later Flush.
    used_ = 0;
    return err;
  }

 private:
  base::Error send(std::string_view data) {
    auto n = out_.Write(data);
    return n.ok() ? base::Error() : n.error();
  }

  httpclient::PipeWriter& out_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
};

// Recognises the two marks for a deleted file in layered file systems: the 0/0 character device of
// overlayfs and the ".wh." name prefix. addTarFile leaves the owner of such entries unmapped,
// though ChownOpts still applies.
bool isWhiteout(const TarHeader& h) {
  if (h.Type() == kTypeChar && h.devmajor == 0 && h.devminor == 0) return true;
  return platform::Base(h.name).starts_with(".wh.");
}

class Tarballer {
 public:
  Tarballer(std::string srcPath, TarOptions options, patternmatcher::PatternMatcher pm)
      : srcPath_(std::move(srcPath)), options_(std::move(options)), pm_(std::move(pm)) {}

  // Builds the chain from the pipe inwards. The compressor's sink and tw_ refer to locals of this
  // call, so entries can be written only while it runs. compressWriter_ outlives gather, so the
  // destructor of a CompressWriter must not write to its sink.
  base::Error Do(httpclient::PipeWriter& out) {
    Gather gather(out);
    auto compress = CompressStream([&gather](std::string_view b) { return gather.Write(b); }, options_.Compression);
    if (!compress.ok()) return compress.error();  // checked before the task started
    compressWriter_ = std::move(*compress);
    TarWriter tw([this](std::string_view b) { return compressWriter_->Write(b); });
    tw_ = &tw;
    walkAll();
    // Each close may still produce bytes for the next stage: the tar end goes into the compressor,
    // the gzip trailer into gather, and the last partial piece into the pipe. Flushing earlier
    // would cut the archive short.
    if (auto err = tw.Close()) Log().Errorf("Can't close tar writer: %s", err.Message());
    if (auto err = compressWriter_->Close()) Log().Errorf("Can't close compress writer: %s", err.Message());
    if (auto err = gather.Flush()) Log().Errorf("Can't close pipe writer: %s", err.Message());
    return {};
  }

 private:
  void walkAll() {
    struct stat st;
    if (::lstat(srcPath_.c_str(), &st) != 0) return;  // the archive holds only its end
    // A single file is archived as an include of its parent: "/s/a" becomes source "/s" with
    // include "a", in place of the caller's includes. As lstat was used, a link is archived as a
    // link.
    if (!S_ISDIR(st.st_mode)) {
      if (!options_.IncludeFiles.empty()) Log().Warn("Tar: Can't archive a file with includes");
      auto [dir, base] = SplitPathDirEntry(srcPath_);
      srcPath_ = dir;
      options_.IncludeFiles = {base};
    }
    if (options_.IncludeFiles.empty()) options_.IncludeFiles = {"."};
    for (const auto& include : options_.IncludeFiles) {
      auto it = options_.RebaseNames.find(include);
      rebaseName_ = it == options_.RebaseNames.end() ? "" : it->second;
      include_ = include;
      // Parent results belong to one include's walk and are dropped here; seen_ is kept, since it
      // has to span the includes.
      parentDirs_.clear();
      parentInfos_.clear();
      const std::string root = platform::Join(srcPath_, include);
      struct stat rst;
      if (::lstat(root.c_str(), &rst) != 0) {
        Log().Errorf("Tar: Can't stat file %s to tar: %s", srcPath_, base::PathErrno("lstat", root, errno).Message());
        continue;
      }
      auto rel = Rel(srcPath_, root);
      if (!rel.ok()) continue;
      walk(AT_FDCWD, root, root, *rel, rst);
    }
  }

  // Visits path (the entry name of the folder dirfd) and, for a folder, its entries in lexical
  // order; false ends this include. Every step is made relative to the folder's descriptor, so
  // no path is looked up again from the root.
  bool walk(int dirfd, const std::string& name, const std::string& path, const std::string& rel,
            const struct stat& st) {
    auto v = visit(dirfd, name, path, rel, st);
    if (v == Visit::Stop) return false;
    if (!S_ISDIR(st.st_mode) || v == Visit::SkipDir) return true;
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link since its stat, so the
    // walk does not leave the tree.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      Log().Errorf("Tar: Can't stat file %s to tar: %s", srcPath_, base::PathErrno("open", path, errno).Message());
      // fdopendir takes over the descriptor only on success, when closedir closes it; here it must
      // be closed by hand.
      if (fd >= 0) ::close(fd);
      return true;
    }
    // All names are read before the first is visited, because readdir gives no fixed order. The
    // folder stays open during the recursion, which costs one descriptor per level of depth.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    bool goOn = true;
    for (const auto& child : names) {
      struct stat cst;
      const std::string childPath = path + "/" + child;
      if (::fstatat(::dirfd(d), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        Log().Errorf("Tar: Can't stat file %s to tar: %s", srcPath_,
                     base::PathErrno("lstat", childPath, errno).Message());
        continue;
      }
      if (!walk(::dirfd(d), child, childPath, rel == "." ? child : rel + "/" + child, cst)) {
        // Leaves the loop rather than the function, so that the folder is still closed.
        goOn = false;
        break;
      }
    }
    ::closedir(d);
    return goOn;
  }

  // Go continues the walk even when the entry itself was left out, so a folder's children are
  // still visited; SkipDir passes over the children, and Stop ends the include.
  enum class Visit { Go, SkipDir, Stop };

  // rel: path relative to the source.
  Visit visit(int dirfd, const std::string& name, const std::string& path, std::string rel, const struct stat& st) {
    const bool isDir = S_ISDIR(st.st_mode);
    if (!options_.IncludeSourceDir && rel == "." && isDir) return Visit::Go;
    if (options_.IncludeSourceDir && include_ == "." && rel != ".") rel = "./" + rel;

    // The path the caller named as include is not matched, but what lies below it is: with "sub"
    // both included and excluded, the archive holds "sub/" and not "sub/b".
    bool skip = false;
    // Without patterns nothing is excluded, and no parent's results need keeping.
    if (rel != include_ && !pm_.Patterns().empty()) {
      // Drops the folders that are not above rel, leaving its nearest parent last. Going from
      // "a/b/c" to "a/d" removes "a/b" and keeps "a"; the added slash stops "a" from counting as a
      // parent of "ab".
      while (!parentDirs_.empty() && !rel.starts_with(parentDirs_.back() + "/")) {
        parentDirs_.pop_back();
        parentInfos_.pop_back();
      }
      static const patternmatcher::MatchInfo kNothing;
      auto m = pm_.MatchesUsingParentResults(rel, parentInfos_.empty() ? kNothing : parentInfos_.back());
      if (!m.ok()) {
        Log().Errorf("Error matching %s: %v", rel, m.error());
        return Visit::Stop;
      }
      skip = m->first;
      // Pushed for an excluded folder as well, since the walk may still go into it and its
      // children need its result.
      if (isDir) {
        parentDirs_.push_back(rel);
        parentInfos_.push_back(std::move(m->second));
      }
    }
    if (skip) {
      if (!isDir) return Visit::Go;
      // Without exclusions nothing below can be taken back, so the whole folder is passed over
      // unread.
      if (!pm_.Exclusions()) return Visit::SkipDir;
      // An exclusion below the folder keeps the walk going into it, without its own entry.
      const std::string dirSlash = rel + "/";
      for (const auto& p : pm_.Patterns()) {
        // For "sub" with the patterns "sub" and "!sub/b", "sub/b/" starts with "sub/" and the walk
        // goes in. The slashes keep "!subway" from opening "sub". The comparison is plain text, so
        // wildcards are not expanded here.
        if (p.Exclusion() && (p.String() + "/").starts_with(dirSlash)) return Visit::Go;
      }
      return Visit::SkipDir;
    }
    // One include cannot meet an entry twice; only overlapping includes need the table.
    if (options_.IncludeFiles.size() > 1 && !seen_.insert(rel).second) return Visit::Go;
    if (!rebaseName_.empty()) {
      const std::string replacement = rebaseName_ == "/" ? "" : rebaseName_;
      // With "sub" rebased to "new", "sub/b" becomes "new/b"; rebased to "/", it becomes "/b".
      // Matching and the table of seen paths use the name from before this change.
      if (auto at = rel.find(include_); at != std::string::npos) rel.replace(at, include_.size(), replacement);
    }
    if (auto err = addTarFile(dirfd, name, path, rel, st)) {
      Log().Errorf("Can't add file %s to tar: %s", path, err.Message());
      if (base::Is(err, httpclient::ErrClosedPipe)) return Visit::Stop;
    }
    return Visit::Go;
  }

  base::Error addTarFile(int dirfd, const std::string& entry, const std::string& path, const std::string& name,
                         const struct stat& st) {
    std::string link;
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      // readlinkat writes no terminating zero, so the length must come from n.
      ssize_t n = ::readlinkat(dirfd, entry.c_str(), buf, sizeof buf);
      if (n < 0) return base::PathErrno("readlink", path, errno);
      link.assign(buf, static_cast<size_t>(n));
    }
    auto hdr = FileInfoHeader(name, st, link);
    if (!hdr.ok()) return hdr.error();
    if (!isWhiteout(*hdr) && !options_.IDMap.Empty()) {
      // Files of this machine are archived as owned by user 0 and group 0.
      auto mapped = options_.IDMap.ToContainer(Identity{0, 0, ""});
      if (!mapped.ok()) return mapped.error();
      hdr->uid = mapped->UID;
      hdr->gid = mapped->GID;
    }
    // Applied after the mapping, so a fixed owner wins over a mapped one.
    if (options_.ChownOpts) {
      hdr->uid = options_.ChownOpts->UID;
      hdr->gid = options_.ChownOpts->GID;
    }
    Fd f;
    if (hdr->Type() == kTypeReg && hdr->size > 0) {
      // Opened before the header is written, so that a file that cannot be read leaves no
      // entry without its content.
      f = Fd(::openat(dirfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!f.ok()) return base::PathErrno("open", path, errno);
      // Read-ahead matters only beyond a few pages; the hint costs a call per file.
      if (hdr->size > static_cast<int64_t>(kPoolBufferSize)) ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (auto err = tw_->WriteHeader(*hdr)) return err;
    // f was opened only for a regular file with content; for everything else the header is the
    // whole entry.
    if (!f.ok()) return {};
    if (!copyBuf_) copyBuf_ = GetPoolBuffer();
    char* buf = copyBuf_.get();
    int64_t left = hdr->size;
    // The header has already promised hdr->size bytes. Bytes added to the file since its stat are
    // ignored, and a file that became shorter ends in ErrUnexpectedEOF.
    while (left > 0) {
      ssize_t n = ::read(f.get(), buf, static_cast<size_t>(std::min<int64_t>(left, kPoolBufferSize)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathErrno("read", path, errno);
      if (n == 0) return base::Errorf("archive/tar: %s: %w", path, base::ErrUnexpectedEOF);
      if (auto err = tw_->Write(std::string_view(buf, static_cast<size_t>(n)))) return err;
      left -= n;
    }
    return {};
  }

  std::string srcPath_;
  TarOptions options_;
  patternmatcher::PatternMatcher pm_;
  std::unique_ptr<CompressWriter> compressWriter_;
  TarWriter* tw_ = nullptr;
  std::string include_, rebaseName_;
  // Grows and shrinks together with parentInfos_: the same index means the same folder.
  std::vector<std::string> parentDirs_;
  std::vector<patternmatcher::MatchInfo> parentInfos_;
  // Paths met so far, filled only when there are several includes: after "sub", the include
  // "sub/b" finds its path here and adds no second entry.
  std::unordered_set<std::string> seen_;
  PoolBuffer copyBuf_;  // the one buffer every file's content goes through
};

}  // namespace

std::string CanonicalTarName(std::string_view name, bool isDir) {
  std::string out(name);
  if (isDir && !out.ends_with("/")) out += "/";
  return out;
}

base::Result<TarHeader> FileInfoHeader(std::string_view name, const struct stat& st, std::string_view link) {
  TarHeader h;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      h.typeflag = kTypeReg;
      h.size = st.st_size;
      break;
    case S_IFDIR: h.typeflag = kTypeDir; break;
    case S_IFLNK:
      h.typeflag = kTypeSymlink;
      h.linkname = link;
      break;
    case S_IFCHR: h.typeflag = kTypeChar; break;
    case S_IFBLK: h.typeflag = kTypeBlock; break;
    case S_IFIFO: h.typeflag = kTypeFifo; break;
    case S_IFSOCK: return base::Error::New("archive/tar: sockets not supported");
    default: return base::Errorf("archive/tar: unknown file mode %v", st.st_mode);
  }
  h.directory = h.typeflag == kTypeDir;
  // Group and other lose write and everyone gains execute: 0444 becomes 0555, 0700 becomes 0711
  // and 0777 becomes 0755. Set-ID and sticky bits fall away.
  h.mode = (st.st_mode & 0755) | 0111;
  h.mtime = st.st_mtim.tv_sec;
  h.name = CanonicalTarName(name, h.directory);
  return h;
}

base::Result<std::unique_ptr<CompressWriter>> CompressStream(TarWriter::Sink dest, Compression compression) {
  switch (compression) {
    case Compression::Uncompressed: return std::unique_ptr<CompressWriter>(std::make_unique<PlainWriter>(std::move(dest)));
    case Compression::Gzip: return std::unique_ptr<CompressWriter>(std::make_unique<GzipWriter>(std::move(dest)));
    default: {
      const int v = static_cast<int>(compression);
      const std::string ext = v == 1 || v == 3 || v == 4 ? extension(compression) : "";
      return base::Errorf("Unsupported compression format %s", ext);
    }
  }
}

base::Result<httpclient::Body> TarWithOptions(std::string_view source, TarOptions options) {
  auto pm = patternmatcher::PatternMatcher::New(options.ExcludePatterns);
  if (!pm.ok()) return pm.error();
  // A trial stream into a sink that drops its input, made only to report an unsupported
  // compression before the task exists. Do makes the real one.
  if (auto c = CompressStream([](std::string_view) { return base::Error(); }, options.Compression); !c.ok())
    return c.error();
  // options is moved from here, so both checks above have to read it first. The task's lambda
  // shares ownership of the Tarballer, which therefore lives as long as the task can call it. The
  // limit of four pieces comes to 1 MiB.
  auto t = std::make_shared<Tarballer>(std::string(source), std::move(options), std::move(*pm));
  // The walk goes on while the reader takes what it gathered: four pieces are held at most.
  return httpclient::Body(
      std::make_shared<TaskBody>([t](httpclient::PipeWriter& out) { return t->Do(out); }, 4 * Gather::kSize));
}

}  // namespace norvak::archive
