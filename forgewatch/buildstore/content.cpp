/*
 * Stores blobs as files named by their digest under one root directory. A write streams into a
 * uniquely named file in "ingest", hashing as it goes, and a rename moves it to
 * "blobs/<alg>/<hex>" once size and digest have been accepted. Reading, listing and deleting work
 * on those final names, so unfinished writes stay out of their view. All operations share one root
 * descriptor, opened on first use, and resolve their paths relative to it.
 */
#include "forgewatch/buildstore/content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/rand.h"
#include "forgewatch/api/api.h"
#include "forgewatch/errdefs/errdefs.h"
#include "platform/beneath.h"

namespace norvak::forgewatch::buildstore {

namespace {

// Null means the algorithm is not supported, which Write reports as an error. Walk lists the same
// three names, so a new algorithm has to be added in both places.
const EVP_MD* mdOf(const std::string& alg) {
  if (alg == "sha256") return EVP_sha256();
  if (alg == "sha384") return EVP_sha384();
  if (alg == "sha512") return EVP_sha512();
  return nullptr;
}

std::string hexOf(const unsigned char* p, unsigned n) {
  // Digits are lowercase, high half first, so byte 0xAF gives "af". Write compares an expected
  // digest with this text exactly, so uppercase digits would not match.
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; i++) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// "blobs/<alg>/<hex>" of a digest that ValidDigest accepted.
base::Result<std::string> blobPath(const std::string& digest) {
  // Checking first means the colon search below can rely on finding one, and that a rejected
  // digest never becomes part of a path.
  if (!api::ValidDigest(digest)) return base::Error::New("invalid digest " + digest);
  const size_t colon = digest.find(':');
  return "blobs/" + digest.substr(0, colon) + "/" + digest.substr(colon + 1);
}

base::Error mkdirAt(int dirfd, const char* name) {
  // An existing directory counts as success, which lets each Write ask for its directories again.
  if (::mkdirat(dirfd, name, 0755) != 0 && errno != EEXIST) return base::Errno(errno).Wrap("mkdir " + std::string(name));
  return {};
}

// Closes the descriptor on every way out of a scope. A copy would close the same descriptor a
// second time, so keep one closer for each.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Hashes data already in memory and gives the same text form that Write produces for sha256.
std::string DigestOf(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  return "sha256:" + hexOf(sum, n);
}

ContentStore::ContentStore(std::string root) : root_(std::move(root)) {}

ContentStore::~ContentStore() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<int> ContentStore::rootFd() const {
  // The mutex is static, so all stores share it. It keeps two threads from both opening the root
  // and leaking one descriptor. After a failure fd_ stays negative, and the next call tries again.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (fd_ >= 0) return fd_;
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return base::Error::New("creating " + root_ + ": " + ec.message());
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", root_, errno);
  fd_ = fd;
  return fd_;
}

// The callback fills the buffer and returns the number of bytes, with 0 meaning the end. An empty
// expect accepts whatever digest results. A blob of exactly limit bytes passes.
base::Result<BlobInfo> ContentStore::Write(const std::function<base::Result<size_t>(char*, size_t)>& read,
                                           const std::string& alg, const std::string& expect, int64_t limit) {
  const EVP_MD* md = mdOf(alg);
  if (!md) return base::Error::New("unsupported digest algorithm " + alg);
  auto root = rootFd();
  if (!root.ok()) return root.error();
  for (const char* d : {"ingest", "blobs"}) {
    if (auto err = mkdirAt(*root, d)) return err;
  }
  if (auto err = mkdirAt(*root, ("blobs/" + alg).c_str())) return err;
  const std::string tmp = "ingest/" + std::to_string(::getpid()) + "-" + std::to_string(base::RandomInt63());
  // O_EXCL makes a name clash fail instead of writing into another writer's file.
  const int fd = platform::OpenBeneath(*root, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644, 0);
  if (fd < 0) return base::PathErrno("create", tmp, errno);
  bool kept = false;
  // Closes the file and, unless the rename has succeeded, removes it. Each return from here on has
  // to run this first.
  auto cleanup = [&] {
    ::close(fd);
    if (!kept) ::unlinkat(*root, tmp.c_str(), 0);
  };
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  std::vector<char> buf(1 << 16);
  int64_t size = 0;
  base::Error failure;
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n.ok()) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    size += static_cast<int64_t>(*n);
    // Tested before the chunk is hashed or written, so the file on disk does not grow past the
    // limit.
    if (size > limit) {
      failure = base::Error::New("blob larger than " + std::to_string(limit) + " bytes");
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), *n);
    // write may take fewer bytes than offered, so the loop continues from where it stopped. The
    // break leaves just this inner loop; the failure test after it ends the outer one.
    for (size_t off = 0; off < *n;) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = base::Errno(errno).Wrap("writing blob");
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (failure) break;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned sumLen = 0;
  // Finalizing and freeing come before the failure test so that the context is released on both
  // paths.
  EVP_DigestFinal_ex(ctx, sum, &sumLen);
  EVP_MD_CTX_free(ctx);
  if (failure) {
    cleanup();
    return failure;
  }
  const std::string digest = alg + ":" + hexOf(sum, sumLen);
  if (!expect.empty() && expect != digest) {
    cleanup();
    return base::Error::New("blob " + expect + " has digest " + digest);
  }
  // Flushes the contents before the rename, so that the final name is not given to data still
  // waiting to be written.
  if (::fsync(fd) != 0) {
    cleanup();
    return base::Errno(errno).Wrap("syncing blob");
  }
  auto path = blobPath(digest);
  if (!path.ok()) {
    cleanup();
    return path.error();
  }
  // Both names lie under the same root, and the rename replaces an existing blob in one step.
  // Storing the same content twice therefore succeeds.
  if (::renameat(*root, tmp.c_str(), *root, path->c_str()) != 0) {
    const int e = errno;
    cleanup();
    return base::Errno(e).Wrap("storing blob " + digest);
  }
  kept = true;
  cleanup();
  return BlobInfo{digest, size};
}

// The caller owns the returned descriptor and has to close it. A missing blob gets its own
// message, apart from other open errors.
base::Result<int> ContentStore::Open(const std::string& digest) const {
  auto path = blobPath(digest);
  if (!path.ok()) return path.error();
  auto root = rootFd();
  if (!root.ok()) return root.error();
  const int fd = platform::OpenBeneath(*root, *path, O_RDONLY, 0, 0);
  if (fd < 0) {
    if (errno == ENOENT) return base::Error::New("content digest " + digest + ": not found");
    return base::PathErrno("open", *path, errno);
  }
  return fd;
}

base::Result<std::string> ContentStore::ReadAll(const std::string& digest, size_t limit) const {
  auto fd = Open(digest);
  if (!fd.ok()) return fd.error();
  fdCloser closer{*fd};
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return base::Errno(errno).Wrap("stat blob");
  // The size is checked before the buffer is allocated, so an oversized blob costs no memory.
  if (static_cast<size_t>(st.st_size) > limit) {
    return base::Error::New("blob " + digest + " larger than " + std::to_string(limit) + " bytes");
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::pread(*fd, out.data() + off, out.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno).Wrap("reading blob " + digest);
    // The file ended before the size fstat gave; the result is then cut to the bytes really read.
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  out.resize(off);
  return out;
}

base::Error ContentStore::Walk(const std::function<base::Error(const BlobInfo&)>& fn) const {
  auto root = rootFd();
  if (!root.ok()) return root.error();
  for (const char* alg : {"sha256", "sha384", "sha512"}) {
    const std::string rel = std::string("blobs/") + alg;
    const int dfd = platform::OpenBeneath(*root, rel, O_RDONLY | O_DIRECTORY, 0, 0);
    if (dfd < 0) {
      // The directory for an algorithm appears with its first Write, so a missing one just means
      // no blobs of that kind.
      if (errno == ENOENT) continue;
      return base::PathErrno("open", rel, errno);
    }
    // On success the stream takes over dfd and closedir closes it, so dfd must not be closed
    // separately after this point.
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
      ::close(dfd);
      return base::Errno(errno);
    }
    // Entries are collected and the directory closed before fn runs, so fn may delete blobs
    // without disturbing the listing.
    std::vector<BlobInfo> found;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string digest = std::string(alg) + ":" + name;
      if (!api::ValidDigest(digest)) continue;
      struct stat st {};
      // Links are not followed and thus fail the regular-file test. An entry that has vanished
      // since it was listed is skipped, not reported.
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      found.push_back({digest, st.st_size});
    }
    ::closedir(dir);
    for (const auto& b : found) {
      // The first error from fn ends the walk, including the algorithms not yet visited.
      if (auto err = fn(b)) return err;
    }
  }
  return {};
}

base::Error ContentStore::Delete(const std::string& digest) {
  auto path = blobPath(digest);
  if (!path.ok()) return path.error();
  auto root = rootFd();
  if (!root.ok()) return root.error();
  // Deleting a blob that is not there succeeds, so a delete can be repeated.
  if (::unlinkat(*root, path->c_str(), 0) != 0 && errno != ENOENT) return base::PathErrno("remove", *path, errno);
  return {};
}

}  // namespace norvak::forgewatch::buildstore
