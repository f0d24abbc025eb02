#include "osmason/pkg/common/volume-contents/volumecontents.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/zipstream/writer.h"
#include "platform/beneath.h"
#include "platform/filepath.h"

NORVAK_JSON_INSTANTIATE(norvak::osmason::common::volumecontents::VolumeContents);
NORVAK_JSON_INSTANTIATE(norvak::osmason::common::volumecontents::VolumeFileContent);
NORVAK_JSON_INSTANTIATE(norvak::osmason::common::volumecontents::editVolumeFileReq);
NORVAK_JSON_INSTANTIATE(norvak::osmason::common::volumecontents::Metrics);

namespace norvak::osmason::common::volumecontents {
namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("volume-contents"));
  return *log;
}

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The refusal of a path that a link or a mount leads out of the volume's data.
struct outsideError : base::ErrorImpl {
  std::string path;
  explicit outsideError(std::string p) : path(std::move(p)) {}
  std::string Message() const override { return base::Sprintf("%s leads outside the volume", path); }
};

// The error of a failed open beneath a folder: a step out of it is the caller's fault.
base::Error openError(const std::string& op, const std::string& path, int code) {
  if (code == EXDEV || code == ELOOP) return base::Error(std::make_shared<outsideError>(path));
  return base::PathErrno(op, path, code);
}

bool isOutside(const base::Error& err) { return base::As<outsideError>(err) != nullptr; }

// Answers err with 400 when the path rules refused it, else with 500 and its message.
base::Error fail(ipc::Session& s, base::Error err) {
  if (isOutside(err)) return s.BadRequest(std::move(err));
  return s.InternalError(std::move(err));
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// Go's RFC 3339 text of a time in the VM's own zone, as its JSON form writes it.
std::string localRFC3339Nano(const struct statx_timestamp& ts) {
  time_t sec = ts.tv_sec;
  struct tm tm {};
  ::localtime_r(&sec, &tm);
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ts.tv_nsec != 0) {
    std::string frac = base::Sprintf("%09d", static_cast<int>(ts.tv_nsec));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + base::Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>(off / 60 % 60));
}

// The entries of an open folder, in name order (without "." and "..").
base::Result<std::vector<std::string>> readNames(int dirfd, const std::string& path) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::PathErrno("open", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int code = errno;
    ::close(dup);
    return base::PathErrno("readdirent", path, code);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::PathErrno("readdirent", path, errno);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes of everything below a folder that is not a folder, never following a link: the
// walk opens each step with O_NOFOLLOW relative to its parent, so a swap cannot redirect it.
base::Result<int64_t> treeSize(int dirfd, const std::string& path) {
  auto names = readNames(dirfd, path);
  if (!names.ok()) return names.error();
  int64_t total = 0;
  for (const std::string& n : *names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErrno("lstat", join(path, n), errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      total += st.st_size;
      continue;
    }
    Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) continue;
      return base::PathErrno("open", join(path, n), errno);
    }
    auto size = treeSize(sub.get(), join(path, n));
    if (!size.ok()) return size.error();
    total += *size;
  }
  return total;
}

// What a request works beneath: the volumes root, or one volume's data folder.
struct Base {
  Fd fd;
  std::string path;
};

base::Result<Base> openRoot(const Options& opts) {
  Fd fd(::open(opts.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathErrno("open", opts.root, errno);
  return Base{std::move(fd), opts.root};
}

base::Result<Base> openData(const Options& opts, const Target& t) {
  auto root = openRoot(opts);
  if (!root.ok()) return root.error();
  const std::string data = t.volume + "/_data";
  Fd fd(platform::OpenBeneath(root->fd.get(), data, O_PATH | O_DIRECTORY));
  if (!fd) return openError("open", opts.root + "/" + data, errno);
  return Base{std::move(fd), opts.root + "/" + data};
}

// Lists the folder rel beneath b; links among the entries are followed only beneath b.
base::Result<VolumeContents> volumeContents(const Base& b, const std::string& rel) {
  const std::string folder = join(b.path, rel);
  Log().Infof("reading : %s", folder);
  VolumeContents out;
  Fd dir(rel.empty() ? ::openat(b.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : platform::OpenBeneath(b.fd.get(), rel, O_RDONLY | O_DIRECTORY));
  if (!dir) {
    if (errno == ENOENT) return out;
    return openError("open", folder, errno);
  }
  auto names = readNames(dir.get(), folder);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    const std::string path = join(folder, n);
    struct stat st {};
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErrno("lstat", path, errno);
    }
    VolumeInfo info;
    info.Name = n;
    int64_t bytes = st.st_size;
    if (S_ISDIR(st.st_mode)) {
      info.Type = "directory";
      Fd sub(::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ENOENT) continue;
        return base::PathErrno("open", path, errno);
      }
      auto size = treeSize(sub.get(), path);
      if (!size.ok()) return size.error();
      bytes = *size;
    } else {
      info.Type = "file";
    }
    info.Size = static_cast<double>(bytes) / 1024;
    // The times and mode of what a link leads to, when it leads somewhere beneath b; otherwise
    // the link's own times and no mode.
    Fd followed(platform::OpenBeneath(b.fd.get(), join(rel, n), O_PATH));
    struct statx sx {};
    bool timed = followed && ::statx(followed.get(), "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME, &sx) == 0;
    if (!timed && ::statx(dir.get(), n.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ATIME | STATX_MTIME, &sx) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErrno("statx", path, errno);
    }
    info.ATime = localRFC3339Nano(sx.stx_atime);
    info.MTime = localRFC3339Nano(sx.stx_mtime);
    struct stat target {};
    if (followed && ::fstat(followed.get(), &target) == 0) {
      info.Mode = ModeString(target.st_mode);
    } else {
      Log().Warnf("stats : %v", followed ? base::PathErrno("stat", path, errno) : openError("stat", path, errno));
    }
    out.Contents.push_back(std::move(info));
  }
  return out;
}

// Removes rel beneath b and everything below it; a missing target is no error. The parent is
// resolved beneath b, the last step is never followed: removing a link removes only the link.
base::Error removeContents(const Base& b, const std::string& rel) {
  const std::string parent = platform::Dir(rel) == "." ? "" : platform::Dir(rel);
  const std::string name = platform::Base(rel);
  Fd dir(parent.empty() ? ::openat(b.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : platform::OpenBeneath(b.fd.get(), parent, O_RDONLY | O_DIRECTORY));
  if (!dir) {
    if (errno == ENOENT) return {};
    return openError("open", join(b.path, parent), errno);
  }
  return platform::RemoveAllAt(dir.get(), name, join(b.path, rel));
}

// Bytes that are not UTF-8 become U+FFFD, as a Go string conversion to runes does.
std::string validUTF8(std::string s) {
  if (base::ValidUTF8(s)) return s;
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  while (!rest.empty()) {
    auto r = base::DecodeRune(rest);
    base::AppendRune(out, r.rune);
    rest.remove_prefix(r.size);
  }
  return out;
}

struct fileTooLarge : base::ErrorImpl {
  std::string path;
  int64_t limit;
  fileTooLarge(std::string p, int64_t l) : path(std::move(p)), limit(l) {}
  std::string Message() const override {
    return base::Sprintf("%s is larger than the %d bytes that can be shown", path, limit);
  }
};

base::Result<VolumeFileContent> getVolumeFileContent(const Base& b, const std::string& rel, int64_t limit) {
  const std::string path = join(b.path, rel);
  Fd fd(rel.empty() ? ::openat(b.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : platform::OpenBeneath(b.fd.get(), rel, O_RDONLY));
  if (!fd) return openError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErrno("stat", path, errno);
  VolumeFileContent out;
  if (S_ISDIR(st.st_mode)) return out;
  // Bounded by what is read, not by the size fstat gave: the file may grow meanwhile.
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<int64_t>(data.size()) + n > limit) return base::Error(std::make_shared<fileTooLarge>(path, limit));
    data.append(buf, static_cast<size_t>(n));
  }
  out.Contents = validUTF8(std::move(data));
  return out;
}

base::Error editVolumeFileContent(const Base& b, const std::string& rel, const std::string& contents) {
  const std::string path = join(b.path, rel);
  Fd fd(platform::OpenBeneath(b.fd.get(), rel.empty() ? "." : rel, O_RDWR | O_CREAT | O_TRUNC, 0666));
  if (!fd) return openError("open", path, errno);
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("write", path, errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return base::PathErrno("close", path, errno);
  return {};
}

base::Result<int64_t> volumeMetrics(const Options& opts) {
  auto root = openRoot(opts);
  if (!root.ok()) return root.error();
  Fd dir(::openat(root->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::PathErrno("open", opts.root, errno);
  auto names = readNames(dir.get(), opts.root);
  if (!names.ok()) return names.error();
  return static_cast<int64_t>(std::count_if(names->begin(), names->end(), [](const std::string& n) {
    return n != "backingFsBlockDev" && n != "metadata.db";
  }));
}

// Adds every entry below the open folder dirfd (named prefix in the archive) that is not a
// folder, in lexical order. Links are followed only to files beneath the volume's data.
base::Error zipFolder(zipstream::Writer& zip, const Base& b, int dirfd, const std::string& rel,
                      const std::string& prefix) {
  auto names = readNames(dirfd, join(b.path, rel));
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErrno("lstat", join(join(b.path, rel), n), errno);
    }
    const std::string name = prefix.empty() ? n : prefix + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ENOENT) continue;
        return base::PathErrno("open", join(join(b.path, rel), n), errno);
      }
      if (auto err = zipFolder(zip, b, sub.get(), join(rel, n), name)) return err;
      continue;
    }
    Fd in(S_ISLNK(st.st_mode) ? platform::OpenBeneath(b.fd.get(), join(rel, n), O_RDONLY)
                              : ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
      // A link leading out of the volume, or to something gone, is left out.
      if (S_ISLNK(st.st_mode) || errno == ENOENT) continue;
      return base::PathErrno("open", join(join(b.path, rel), n), errno);
    }
    struct stat target {};
    if (::fstat(in.get(), &target) != 0 || S_ISDIR(target.st_mode)) continue;
    // No modification time: the archive says nothing of when its entries changed.
    if (auto err = zip.Create(name, std::chrono::system_clock::time_point{})) return err;
    char buf[64 * 1024];
    for (;;) {
      ssize_t got = ::read(in.get(), buf, sizeof(buf));
      if (got < 0) {
        if (errno == EINTR) continue;
        return base::PathErrno("read", join(join(b.path, rel), n), errno);
      }
      if (got == 0) break;
      if (auto err = zip.Write(std::string_view(buf, static_cast<size_t>(got)))) return err;
    }
  }
  return {};
}

// Answers a folder as a zip archive of the files below it, written by a task of its own into
// a pipe whose other end the answer streams. The archive is always finished, so a failed
// walk still gives a well-formed archive of what was written; its error only reaches the log.
base::Error saveFolder(ipc::Session& s, const Base& b, const std::string& rel, Fd folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return s.InternalError(base::Errno(errno));
  Fd readEnd(fds[0]);
  auto writeEnd = std::make_shared<Fd>(fds[1]);
  base::Error walked;
  base::Task archiver("volume zip", [&b, &rel, &walked, writeEnd, dirfd = std::make_shared<Fd>(std::move(folder))] {
    // A client gone makes the next write fail with EPIPE; the signal stays pending on this
    // task alone and ends with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    zipstream::FdSink sink(writeEnd->get());
    // A download is waited for by its user, unlike a diagnostics bundle: zlib's default level
    // (as zip's), handed to the pipe in blocks of its size rather than a page at a time.
    zipstream::Options options;
    options.level = 6;
    options.bufferSize = 64 << 10;
    zipstream::Writer zip(sink, options);
    walked = zipFolder(zip, b, dirfd->get(), rel, "");
    if (auto err = zip.Close(); err && !walked) walked = err;
    *writeEnd = Fd();
  });
  base::Error streamed = s.Stream([&readEnd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(readEnd.get(), buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return base::ErrEOF;
      if (errno != EINTR) return base::Errno(errno);
    }
  });
  // A client that stops reading: the archiver fails at its next write into the closed pipe.
  readEnd = Fd();
  archiver.Join();
  if (walked) Log().Warnf("downloading %s: %v", join(b.path, rel), walked);
  return streamed;
}

// The request's volume and path, or the 400 answer of the path rules.
base::Result<Target> target(ipc::Session& s, const std::string& volume, const std::string& path) {
  auto t = volumePath(volume, path);
  if (!t.ok()) {
    s.BadRequest(t.error()).IgnoreError();  // the path's error is the one returned
    return t.error();
  }
  return t;
}

}  // namespace

base::Result<Target> volumePath(std::string_view volume, std::string_view path) {
  if (base::Contains(volume, "/") || base::Contains(volume, "..")) {
    return base::Errorf("volume name must not contain / or ..");
  }
  if (base::Contains(path, "..")) return base::Errorf("volume path must not contain ..");
  std::string rel = platform::Clean("/" + std::string(path)).substr(1);
  return Target{std::string(volume), std::move(rel)};
}

std::string ModeString(uint32_t m) {
  std::string out;
  auto type = m & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

base::Result<std::unique_ptr<ipc::Server>> NewServer(Options opts) {
  auto o = std::make_shared<const Options>(std::move(opts));
  auto server = ipc::NewServer("volume-contents", "volume-contents");
  server->GET("/volumes", [o](ipc::Session& s) -> base::Error {
    auto root = openRoot(*o);
    // The engine makes the root with its first volume: until then there are none.
    if (!root.ok() && base::ErrnoOf(root.error()) == ENOENT) return s.JsonResponse(VolumeContents{});
    if (!root.ok()) return fail(s, root.error());
    auto c = volumeContents(*root, "");
    if (!c.ok()) return fail(s, c.error());
    return s.JsonResponse(*c);
  });
  server->GET("/volume-contents", [o](ipc::Session& s) -> base::Error {
    auto t = target(s, s.QueryParam("volume"), s.QueryParam("directory"));
    if (!t.ok()) return t.error();
    auto data = openData(*o, *t);
    if (!data.ok()) {
      if (base::ErrnoOf(data.error()) == ENOENT) return s.JsonResponse(VolumeContents{});
      return fail(s, data.error());
    }
    auto c = volumeContents(*data, t->rel);
    if (!c.ok()) return fail(s, c.error());
    return s.JsonResponse(*c);
  });
  server->DELETE("/volume-contents", [o](ipc::Session& s) -> base::Error {
    auto t = target(s, s.QueryParam("volume"), s.QueryParam("name"));
    if (!t.ok()) return t.error();
    // The volume's data folder itself is what the engine mounts: removing it would leave the
    // volume broken rather than empty.
    if (t->rel.empty()) return s.BadRequestf("refusing to delete the volume's data folder");
    auto data = openData(*o, *t);
    if (!data.ok()) return base::ErrnoOf(data.error()) == ENOENT ? s.OK() : fail(s, data.error());
    if (auto err = removeContents(*data, t->rel)) return fail(s, err);
    return s.OK();
  });
  server->GET("/save-content", [o](ipc::Session& s) -> base::Error {
    auto t = target(s, s.QueryParam("volume"), s.QueryParam("name"));
    if (!t.ok()) return t.error();
    auto data = openData(*o, *t);
    if (!data.ok()) return fail(s, data.error());
    const std::string path = join(data->path, t->rel);
    Fd fd(t->rel.empty() ? ::openat(data->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : platform::OpenBeneath(data->fd.get(), t->rel, O_RDONLY));
    if (!fd) return fail(s, openError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(s, base::PathErrno("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return saveFolder(s, *data, t->rel, std::move(fd));
    // Streamed from the descriptor opened beneath the volume, never reopened by its name.
    return s.Stream([&fd, path](char* buf, size_t n) -> base::Result<size_t> {
      for (;;) {
        ssize_t got = ::read(fd.get(), buf, n);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) return base::ErrEOF;
        if (errno != EINTR) return base::PathErrno("read", path, errno);
      }
    });
  });
  server->GET("/volume-file-content", [o](ipc::Session& s) -> base::Error {
    auto t = target(s, s.QueryParam("volumeId"), s.QueryParam("targetPath"));
    if (!t.ok()) return t.error();
    auto data = openData(*o, *t);
    if (!data.ok()) return fail(s, data.error());
    auto c = getVolumeFileContent(*data, t->rel, o->maxFileBytes);
    if (!c.ok()) {
      if (base::As<fileTooLarge>(c.error()) != nullptr) return s.BadRequest(c.error());
      return fail(s, c.error());
    }
    return s.JsonResponse(*c);
  });
  server->POST("/volume-file-content", [o](ipc::Session& s) -> base::Error {
    editVolumeFileReq req;
    if (auto err = s.Bind(req)) return err;
    auto t = target(s, req.VolumeId, req.TargetPath);
    if (!t.ok()) return t.error();
    auto data = openData(*o, *t);
    if (!data.ok()) return fail(s, data.error());
    if (auto err = editVolumeFileContent(*data, t->rel, req.Contents)) return fail(s, err);
    return s.JsonResponse(req.Contents);
  });
  server->GET("/metrics", [o](ipc::Session& s) -> base::Error {
    auto n = volumeMetrics(*o);
    if (!n.ok()) return fail(s, n.error());
    return s.JsonResponse(Metrics{*n});
  });
  return server;
}

base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, Options opts) {
  auto server = NewServer(opts);
  if (!server.ok()) return server.error();
  return (*server)->Run(ctx, listener);
}

}  // namespace norvak::osmason::common::volumecontents
