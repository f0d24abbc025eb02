/*
 * Keeps copies of files at entries/name/digest below a root, each with a ".hash" file beside it
 * that holds the digest. Copy first asks present, which goes by that mark and doesn't hash the
 * copy again. On a miss, add copies the source, syncs it, hashes the result and writes the mark
 * last, so a copy left by an interrupted run has no mark and is made anew. No lock is taken here
 * between callers.
 */
#include "osmason/pkg/common/isocache/isocache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "platform/atomicwriter.h"
#include "platform/filepath.h"

namespace norvak::osmason::common::isocache {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("isocache");
  return l;
}

constexpr size_t kBufferSize = 1 << 20;

// A descriptor closed on destruction unless Close took it.
class File {
 public:
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  base::Error Close() {
    // Cleared before closing, so the destructor can't close the same number again, even after a
    // failure. Linux has released the descriptor when close reports EINTR, so that is neither
    // retried nor returned.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return base::PathErrno("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

base::Result<std::unique_ptr<File>> openFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return base::PathErrno("open", path, errno);
  return std::make_unique<File>(fd, path);
}

base::Result<std::string> readFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read((*f)->fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErrno("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::PathErrno("remove", path, errno);
  return {};
}

// False on any stat failure, not just for a missing file.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Copies the rest of in to out: in the kernel where both file systems allow it, else
// through a buffer.
base::Error copyAll(int in, int out, const std::string& src, const std::string& dst) {
  for (;;) {
    // With null offsets the call moves both descriptors' own positions, so the buffer loop below
    // carries on where this one stopped. One call asks for at most 64 MiB and may copy less, hence
    // the loop until 0.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kBufferSize * 64, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These errors mean that this pair of files or this kernel can't do it, so the copy falls back
    // to the buffer; others, such as a full disk, end it.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return base::PathErrno("copy_file_range", dst, errno);
  }
  auto buf = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErrno("read", src, errno);
    if (n == 0) return {};
    // A write may take fewer bytes than offered, so the rest is offered again from off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::PathErrno("write", dst, errno);
      off += w;
    }
  }
}

// The SHA-256 of the whole file as lower-case hexadecimal.
base::Result<std::string> hash(const std::string& path) {
  auto f = openFile(path, O_RDONLY);
  if (!f.ok()) return f.error();
  ::posix_fadvise((*f)->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Errorf("sha256 of %s: %w", path, base::Error::New("cannot set up the digest"));
  }
  auto buf = std::make_unique<unsigned char[]>(kBufferSize);
  for (;;) {
    ssize_t n = ::read((*f)->fd(), buf.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("sha256 of %s: %w", path, base::PathErrno("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    // High half first: the byte 0x9f becomes "9f".
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xf];
  }
  return out;
}

// A name or digest is one element of the cache's paths: never a way out of the entry's folder.
bool pathElement(const std::string& s) {
  // A zero byte is refused because it would end the path early in the system calls, which would
  // then name another file.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// Where one copy lives: root "/c", name "a.iso" and digest "12ab" give "/c/entries/a.iso/12ab" and
// the mark "/c/entries/a.iso/12ab.hash".
struct entry {
  std::string root, name, digest;

  std::string String() const { return name; }
  std::string dir() const { return platform::Join(root, "entries", name); }
  std::string path() const { return platform::Join(root, "entries", name, digest); }
  std::string hashPath() const { return path() + ".hash"; }
};

// True when the mark holds exactly the digest and the copy exists. A missing or different mark
// gives false; an error means that the mark couldn't be read or a wrong one couldn't be removed.
base::Result<bool> present(const entry& e) {
  auto content = readFile(e.hashPath());
  if (!content.ok()) {
    if (base::IsNotExist(content.error())) return false;
    return content.error();
  }
  if (*content != e.digest) {
    log().Infof("cached file with digest %s has been modified, new digest is %s", e.digest, *content);
    // A copy that can't be removed is just a warning, since add truncates and rewrites it. The
    // mark has to go, so a failure there ends the call.
    if (auto err = removeFile(e.path()); err && !base::IsNotExist(err)) logger::MaybeWarn(log(), err);
    if (auto err = removeFile(e.hashPath())) return err;
    return false;
  }
  // The mark may have outlived its copy, in which case the file is copied again.
  return exists(e.path());
}

base::Error copy(int src, const std::string& srcPath, const std::string& dst) {
  auto out = openFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out.ok()) return base::Errorf("creating %s: %w", dst, out.error());
  if (auto err = copyAll(src, (*out)->fd(), srcPath, dst)) {
    logger::Close(log(), *out);
    return err;
  }
  // The data is forced to disk before the mark is written, so the mark doesn't survive a crash
  // that loses the copy's contents.
  if (::fsync((*out)->fd()) != 0) return base::PathErrno("sync", dst, errno);
  return (*out)->Close();
}

// Hashes the copy rather than the source, which catches both a source with other contents and
// damage done while copying.
base::Error verify(const entry& e) {
  auto actual = hash(e.path());
  if (!actual.ok()) return base::Errorf("reading digest %s: %w", e.path(), actual.error());
  if (*actual != e.digest) return base::Errorf("expected digest %s actual digest %s", e.digest, *actual);
  return {};
}

base::Result<std::string> add(const entry& e, int src, const std::string& srcPath) {
  std::error_code ec;
  std::filesystem::create_directories(e.dir(), ec);
  if (ec) return base::Errorf("mkdir -p %s: %w", e.dir(), base::PathErrno("mkdir", e.dir(), ec.value()));
  ::chmod(e.dir().c_str(), 0755);
  if (auto err = copy(src, srcPath, e.path())) {
    // Removes the partial copy; a failure to do so is logged and the copy's own error is returned.
    logger::MaybeWarn(log(), removeFile(e.path()));
    return err;
  }
  if (auto err = verify(e)) {
    logger::MaybeWarn(log(), removeFile(e.path()));
    return err;
  }
  // Written whole or not at all: a ".hash" cut short would not match and only cost a copy,
  // but a whole one is what tells the next start the copy is good.
  if (auto err = platform::atomicwriter::WriteFile(e.hashPath(), e.digest, 0755)) return err;
  return e.path();
}

}  // namespace

base::Result<std::string> Cache::Copy(const std::string& source, const std::string& digest) const {
  // The name is the last element of source, so files of the same name in different folders share
  // an entry if the digest is the same.
  entry e{root_, platform::Base(source), digest};
  if (!pathElement(e.name)) return base::Errorf("invalid ISO file name %q", e.name);
  if (!pathElement(e.digest)) return base::Errorf("invalid digest %q", e.digest);
  auto ok = present(e);
  if (!ok.ok()) return ok.error();
  if (*ok) {
    log().Infof("%s is present in the cache", e.String());
    return e.path();
  }
  // The source is opened on a miss alone, so a cached copy is returned even when the source no
  // longer exists.
  auto src = openFile(source, O_RDONLY);
  if (!src.ok()) return src.error();
  auto out = add(e, (*src)->fd(), source);
  // The source was only read and the copy has been checked on its own, so a failed close here
  // doesn't change the result.
  if (auto err = (*src)->Close()) logger::MaybeWarn(log(), err);
  return out;
}

}  // namespace norvak::osmason::common::isocache
