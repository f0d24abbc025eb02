// The store in a folder: "blobs/<algorithm>/<hex>" for each blob, read-only once committed,
// and "ingest/<hex of the reference's SHA-256>" for each write in progress: its bytes ("data")
// and what it was opened with ("ref", a text of four lines: reference, total, expected digest,
// start in Unix nanoseconds). Every name under the root is made here from checked parts, so
// nothing the engine sends can name another file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <sstream>

#include <openssl/evp.h>

#include "base/format.h"
#include "base/strings.h"
#include "buildengine/session/content/store.h"

namespace norvak::buildengine::session::content {

namespace {

// The folders Walk looks into under "blobs". ValidateDigest and mdOf name the same algorithms, so
// a new one has to be added in all three places.
constexpr const char* kAlgorithms[] = {"sha256", "sha384", "sha512"};

// Reads errno as the last failed call left it, so call it before anything else that may set errno.
base::Error errnoError(const std::string& what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }

// Owns one file descriptor and closes it when destroyed; -1 means none. It can be moved but not
// copied, so a descriptor has one owner.
struct fd {
  int v = -1;
  explicit fd(int x = -1) : v(x) {}
  fd(fd&& o) noexcept : v(std::exchange(o.v, -1)) {}
  fd& operator=(fd&& o) noexcept {
    // The swap hands the old descriptor to the source object, whose destructor then closes it.
    std::swap(v, o.v);
    return *this;
  }
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

// Every name but the two longer ones gets SHA-256, so callers pass a name that was already checked
// or the default.
const EVP_MD* mdOf(const std::string& algorithm) {
  if (algorithm == "sha384") return EVP_sha384();
  if (algorithm == "sha512") return EVP_sha512();
  return EVP_sha256();
}

// A running hash whose result carries its algorithm as a prefix, in the same form as a blob's
// digest.
class hasher {
 public:
  explicit hasher(std::string algorithm) : algorithm_(std::move(algorithm)), ctx_(EVP_MD_CTX_new()) { reset(); }
  ~hasher() { EVP_MD_CTX_free(ctx_); }
  void reset() { EVP_DigestInit_ex(ctx_, mdOf(algorithm_), nullptr); }
  void update(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string digest() const {
    // Finalizing ends a context, so this is done on a copy. The digest can then be asked for
    // between two writes and hashing goes on.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(c, ctx_);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, sum, &n);
    EVP_MD_CTX_free(c);
    return algorithm_ + ":" + base::HexEncode(std::string_view(reinterpret_cast<char*>(sum), n));
  }

 private:
  std::string algorithm_;
  EVP_MD_CTX* ctx_;
};

// This and hexOf split a digest at its colon: "sha256:ab" gives "sha256" and "ab". Both count on
// the colon being there.
std::string algorithmOf(const std::string& dgst) { return dgst.substr(0, dgst.find(':')); }
std::string hexOf(const std::string& dgst) { return dgst.substr(dgst.find(':') + 1); }

// Seconds are scaled to nanoseconds in 64 bits before the rest is added: 2 s and 5 ns give
// 2000000005.
base::Time mtimeOf(const struct stat& st) {
  return base::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// The same reference gives the same folder, which is how a later writer finds the ingest to
// resume. The name is 64 hex digits whatever the reference holds, so slashes, dots or great length
// do not matter.
std::string ingestName(const std::string& ref) {
  hasher h("sha256");
  h.update(ref);
  return hexOf(h.digest());
}

base::Result<std::string> readAt(int dir, const char* name) {
  fd f(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.v < 0) return errnoError(std::string("open ") + name);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.v, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(std::string("read ") + name);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// write may take fewer bytes than offered: if 4 of 10 go out, the loop offers the other 6. On an
// error, part of the data may already be in the file.
base::Error writeAll(int f, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(f, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The names include "." and "..", which callers skip. Pass a freshly opened folder, since the
// duplicate shares its read position.
base::Result<std::vector<std::string>> namesIn(int dir) {
  // closedir closes the descriptor that fdopendir was given, so it gets a duplicate and the
  // caller's own stays open.
  DIR* d = ::fdopendir(::dup(dir));
  if (!d) return errnoError("read folder");
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

// Reads one opened blob. pread takes its offset from the call and moves no file position, so reads
// do not depend on each other.
class fileReader final : public ReaderAt {
 public:
  fileReader(fd f, int64_t size) : f_(std::move(f)), size_(size) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    size_t got = 0;
    // Goes on after short reads until n bytes are there or the file ends: 10 bytes asked for at
    // offset 20 of a 26-byte blob return 6.
    while (got < n) {
      ssize_t r = ::pread(f_.v, buf + got, n - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errnoError("read");
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  int64_t Size() const override { return size_; }

 private:
  fd f_;
  int64_t size_;
};

class localStore;

// The single open writer of one reference. st_.Offset and h_ both describe the bytes in the data
// file, so whatever changes the file has to change both. The destructor and Commit are defined
// further down because they need the complete localStore.
class localWriter final : public Writer {
 public:
  localWriter(std::shared_ptr<localStore> s, content::Status st, fd ingest, fd data, std::string algorithm)
      : s_(std::move(s)), st_(std::move(st)), ingest_(std::move(ingest)), data_(std::move(data)), h_(algorithm) {}
  ~localWriter() override;

  // Brings the hash and the offset in line with bytes left by an earlier writer, since no hash
  // state is stored on disk. It has to run once, on a fresh hasher and before the first Write; a
  // new ingest has no bytes and ends at offset 0.
  base::Error rehash() {
    char buf[64 << 10];
    int64_t off = 0;
    for (;;) {
      ssize_t n = ::pread(data_.v, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError("read ingest");
      if (n == 0) break;
      h_.update(std::string_view(buf, static_cast<size_t>(n)));
      off += n;
    }
    st_.Offset = off;
    return {};
  }

  base::Error Write(std::string_view data) override {
    if (auto err = writeAll(data_.v, data)) return err;
    // Hashed only after the whole piece is in the file, so a failed write leaves the digest and
    // offset as they were.
    h_.update(data);
    st_.Offset += static_cast<int64_t>(data.size());
    st_.UpdatedAt = base::Now();
    return {};
  }
  std::string Digest() const override { return h_.digest(); }
  base::Error Commit(const base::Context& ctx, int64_t size, const std::string& expected,
                     const std::map<std::string, std::string>& labels) override;
  base::Result<content::Status> Status() const override { return st_; }
  base::Error Truncate(int64_t size) override {
    if (size != 0) return base::Wrap(ErrInvalidArgument, "truncate is only supported to 0");
    if (::ftruncate(data_.v, 0) != 0 || ::lseek(data_.v, 0, SEEK_SET) < 0) return errnoError("truncate ingest");
    // The hash has to restart with the file, or the next digest would still cover the dropped
    // bytes.
    h_.reset();
    st_.Offset = 0;
    return {};
  }

 private:
  // Keeps the store alive for as long as the writer, which calls back into it at commit and on
  // destruction.
  std::shared_ptr<localStore> s_;
  content::Status st_;
  fd ingest_, data_;
  hasher h_;
  bool committed_ = false;
};

// The folder itself is the record of blobs and ingests; only the set of locked references lives in
// memory, so it covers writers opened through this object. Methods named Info, Status, Writer and
// ReaderAt hide the types of the same names here, hence the content:: prefixes.
class localStore final : public Store, public std::enable_shared_from_this<localStore> {
 public:
  localStore(fd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

  base::Result<content::Info> Info(const base::Context&, const std::string& dgst) override {
    if (auto err = ValidateDigest(dgst)) return err;
    struct stat st;
    // Links are not followed, and only a regular file counts as a blob; any other outcome is
    // reported as not found.
    if (::fstatat(root_.v, blobPath(dgst).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return base::Wrap(ErrNotFound, "content digest " + dgst);
    }
    // The file's modification time serves as both times. Labels are empty, so in Walk
    // "labels.a==1" matches no blob and "labels.a!=1" matches every one.
    return content::Info{dgst, static_cast<int64_t>(st.st_size), mtimeOf(st), mtimeOf(st), {}};
  }

  base::Result<content::Info> Update(const base::Context&, const content::Info& info,
                                     const std::vector<std::string>&) override {
    return base::Wrap(ErrFailedPrecondition, "update not supported on immutable content store for " + info.Digest);
  }

  base::Error Walk(const base::Context& ctx, const WalkFunc& fn, const std::vector<std::string>& filters) override {
    // A trial match against an empty Info reports a malformed filter before any callback runs,
    // even when the store holds no blobs.
    if (auto m = MatchFilters(filters, {}); !m.ok()) return m.error();
    for (const char* alg : kAlgorithms) {
      fd dir(::openat(root_.v, (std::string("blobs/") + alg).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // An algorithm's folder is made by the first commit that needs it, so a missing one just
      // means no blobs of that kind.
      if (dir.v < 0) continue;
      auto names = namesIn(dir.v);
      if (!names.ok()) return names.error();
      // The names were all read beforehand, so the callback may delete blobs during the walk.
      for (const auto& name : *names) {
        const std::string dgst = std::string(alg) + ":" + name;
        if (ValidateDigest(dgst)) continue;  // not a blob: "." and "..", or a stray file
        auto info = Info(ctx, dgst);
        if (!info.ok()) continue;  // removed meanwhile
        auto m = MatchFilters(filters, *info);
        if (!m.ok()) return m.error();
        if (!*m) continue;
        if (auto err = fn(*info)) return err;
      }
    }
    return {};
  }

  base::Error Delete(const base::Context&, const std::string& dgst) override {
    if (auto err = ValidateDigest(dgst)) return err;
    if (::unlinkat(root_.v, blobPath(dgst).c_str(), 0) != 0) {
      if (errno == ENOENT) return base::Wrap(ErrNotFound, "content digest " + dgst);
      return errnoError("delete " + dgst);
    }
    return {};
  }

  base::Result<std::vector<content::Status>> ListStatuses(const base::Context&,
                                                          const std::vector<std::string>& filters) override {
    std::vector<content::Status> out;
    fd dir(::openat(root_.v, "ingest", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Before the first writer there is no "ingest" folder, and the list is empty rather than an
    // error.
    if (dir.v < 0) return out;
    auto names = namesIn(dir.v);
    if (!names.ok()) return names.error();
    for (const auto& name : *names) {
      if (name == "." || name == "..") continue;
      auto st = statusOf(dir.v, name);
      if (!st.ok()) continue;  // aborted or committed meanwhile
      bool keep = filters.empty();
      // The one form understood here is "ref==<reference>", and one match is enough. Any other
      // filter matches nothing instead of failing as it does in Walk.
      for (const auto& f : filters) keep = keep || f == "ref==" + st->Ref;
      if (keep) out.push_back(std::move(*st));
    }
    return out;
  }

  base::Result<content::Status> Status(const base::Context&, const std::string& ref) override {
    fd dir(::openat(root_.v, "ingest", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.v >= 0) {
      if (auto st = statusOf(dir.v, ingestName(ref)); st.ok()) return st;
    }
    return base::Wrap(ErrNotFound, "no ingest for ref " + ref);
  }

  base::Error Abort(const base::Context&, const std::string& ref) override {
    // The lock is held through the removal, so no writer can claim the reference while its files
    // are being deleted.
    std::lock_guard lock(mu_);
    if (locked_.count(ref)) return base::Wrap(ErrUnavailable, "ref " + ref + " locked");
    if (!removeIngest(ingestName(ref))) return base::Wrap(ErrNotFound, "no ingest for ref " + ref);
    return {};
  }

  base::Result<std::unique_ptr<content::Writer>> Writer(const base::Context& ctx, const WriterOpts& opts) override {
    if (opts.Ref.empty()) return base::Wrap(ErrInvalidArgument, "ref must not be empty");
    if (!opts.Desc.Digest.empty()) {
      if (auto err = ValidateDigest(opts.Desc.Digest)) return err;
      // A blob that is already stored is reported before an ingest is made, which spares the
      // caller sending the bytes.
      if (Info(ctx, opts.Desc.Digest).ok()) return base::Wrap(ErrAlreadyExists, "content " + opts.Desc.Digest);
    }
    {
      // The lock covers just the claim. It must be released before openWriter, because a writer
      // that fails in there is destroyed and its destructor takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      if (!locked_.insert(opts.Ref).second) return base::Wrap(ErrUnavailable, "ref " + opts.Ref + " locked");
    }
    auto w = openWriter(opts);
    // On success the reference stays locked until the writer is destroyed.
    if (!w.ok()) unlock(opts.Ref);
    return w;
  }

  base::Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const base::Context&, const Descriptor& desc) override {
    if (auto err = ValidateDigest(desc.Digest)) return err;
    fd f(::openat(root_.v, blobPath(desc.Digest).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    // The size is taken from the opened descriptor, so it belongs to the very file being read. On
    // POSIX systems a later Delete removes only the name, and this reader can still finish.
    if (f.v < 0 || ::fstat(f.v, &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Wrap(ErrNotFound, "content digest " + desc.Digest);
    }
    return std::unique_ptr<content::ReaderAt>(std::make_unique<fileReader>(std::move(f), st.st_size));
  }

  // Moves the ingest's bytes to their blob's place; the ingest is gone afterwards.
  base::Error commit(int ingest, const std::string& ref, const std::string& dgst) {
    // The folders are made on demand, and finding them there already is the usual case.
    if (::mkdirat(root_.v, "blobs", 0755) != 0 && errno != EEXIST) return errnoError("create blobs");
    const std::string algDir = "blobs/" + algorithmOf(dgst);
    if (::mkdirat(root_.v, algDir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("create " + algDir);
    fd dir(::openat(root_.v, algDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.v < 0) return errnoError("open " + algDir);
    const std::string name = ingestName(ref);
    // A blob already stored under the digest holds the same bytes: this ingest is not needed.
    if (::renameat2(ingest, "data", dir.v, hexOf(dgst).c_str(), RENAME_NOREPLACE) != 0) {
      // errno is read at once, before the calls below can change it.
      const bool exists = errno == EEXIST;
      base::Error err = exists ? base::Wrap(ErrAlreadyExists, "content " + dgst) : errnoError("commit " + dgst);
      removeIngest(name);
      return err;
    }
    ::fchmodat(dir.v, hexOf(dgst).c_str(), 0444, 0);
    // The bytes have already moved, so this clears away the saved opening details and the ingest's
    // folder.
    removeIngest(name);
    return {};
  }

  void unlock(const std::string& ref) {
    std::lock_guard lock(mu_);
    locked_.erase(ref);
  }

 private:
  // Expects a digest that passed ValidateDigest, since the parts go into the path unchecked:
  // "sha256:ab" would give "blobs/sha256/ab".
  static std::string blobPath(const std::string& dgst) { return "blobs/" + algorithmOf(dgst) + "/" + hexOf(dgst); }

  // Makes or resumes the ingest for a reference the caller has already locked, so no other writer
  // of this store works in the same folder.
  base::Result<std::unique_ptr<content::Writer>> openWriter(const WriterOpts& opts) {
    if (::mkdirat(root_.v, "ingest", 0755) != 0 && errno != EEXIST) return errnoError("create ingest");
    fd ingests(::openat(root_.v, "ingest", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (ingests.v < 0) return errnoError("open ingest");
    const std::string name = ingestName(opts.Ref);
    content::Status st{opts.Ref, 0, opts.Desc.Size, opts.Desc.Digest, base::Now(), base::Now()};
    // Whether mkdirat made the folder decides between a new ingest and a resumed one, in a single
    // step with no separate test for existence.
    const bool fresh = ::mkdirat(ingests.v, name.c_str(), 0755) == 0;
    if (!fresh && errno != EEXIST) return errnoError("create ingest for " + opts.Ref);
    fd dir(::openat(ingests.v, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.v < 0) return errnoError("open ingest for " + opts.Ref);
    if (fresh) {
      fd meta(::openat(dir.v, "ref", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (meta.v < 0) return errnoError("create ingest for " + opts.Ref);
      if (auto err = writeAll(meta.v, metaText(st))) return err;
    } else if (auto old = statusOf(ingests.v, name); old.ok()) {
      st = *old;  // resumed: what it was opened with counts
    }
    // Append mode puts new bytes after those of an earlier writer, and read access is there for
    // rehash.
    fd data(::openat(dir.v, "data", O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (data.v < 0) return errnoError("open ingest data for " + opts.Ref);
    // The hash follows the digest announced at the first opening: "sha384:..." makes Digest return
    // a SHA-384. With none announced it is SHA-256, so a commit that then expects another
    // algorithm does not match.
    const std::string alg = st.Expected.empty() ? "sha256" : algorithmOf(st.Expected);
    auto w = std::make_unique<localWriter>(shared_from_this(), st, std::move(dir), std::move(data), alg);
    if (auto err = w->rehash()) return err;
    return std::unique_ptr<content::Writer>(std::move(w));
  }

  // The order of lines has to match statusOf. With no size or digest given, the total is "0" and
  // the third line is empty but still there, so the count stays at four.
  static std::string metaText(const content::Status& st) {
    return base::Sprintf("%s\n%d\n%s\n%d\n", st.Ref, st.Total, st.Expected, base::UnixNano(st.StartedAt));
  }

  // Rebuilds the state of an ingest from its folder. The offset is the size of the data file, so
  // no progress has to be saved during writes.
  static base::Result<content::Status> statusOf(int ingests, const std::string& name) {
    fd dir(::openat(ingests, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.v < 0) return errnoError("open ingest");
    auto meta = readAt(dir.v, "ref");
    if (!meta.ok()) return meta.error();
    std::istringstream in(*meta);
    content::Status st;
    std::string total, started;
    // A file with fewer than four lines is an error; the listings then skip the ingest, and
    // openWriter goes by its own options.
    if (!std::getline(in, st.Ref) || !std::getline(in, total) || !std::getline(in, st.Expected) ||
        !std::getline(in, started)) {
      return base::Error::New("ingest " + name + " has no reference");
    }
    st.Total = std::atoll(total.c_str());
    st.StartedAt = base::FromUnixNano(std::atoll(started.c_str()));
    struct stat data;
    if (::fstatat(dir.v, "data", &data, AT_SYMLINK_NOFOLLOW) == 0) {
      st.Offset = data.st_size;
      st.UpdatedAt = mtimeOf(data);
    } else {
      // No data file yet: the offset stays 0, and the last change is the start.
      st.UpdatedAt = st.StartedAt;
    }
    return st;
  }

  // Removes the two files first, because a folder can only be removed when empty. Missing pieces
  // are passed over, since a commit has already moved the data away. The result tells whether
  // there was an ingest, judged by its "ref" file.
  bool removeIngest(const std::string& name) {
    fd ingests(::openat(root_.v, "ingest", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (ingests.v < 0) return false;
    ::unlinkat(ingests.v, (name + "/data").c_str(), 0);
    const bool had = ::unlinkat(ingests.v, (name + "/ref").c_str(), 0) == 0;
    ::unlinkat(ingests.v, name.c_str(), AT_REMOVEDIR);
    return had;
  }

  // Paths are resolved from this descriptor, so the store keeps working on the same folder even if
  // that is renamed.
  fd root_;
  std::string path_;
  // Guards locked_.
  std::mutex mu_;
  std::set<std::string> locked_;  // references with a writer open
};

// Frees the reference for the next writer. The files are left alone, so an uncommitted ingest can
// be resumed.
localWriter::~localWriter() { s_->unlock(st_.Ref); }

base::Error localWriter::Commit(const base::Context&, int64_t size, const std::string& expected,
                                const std::map<std::string, std::string>&) {
  if (committed_) return base::Wrap(ErrFailedPrecondition, "ref " + st_.Ref + " already committed");
  // The bytes are flushed before the rename, so the blob's name is not given to data that has yet
  // to reach the disk.
  if (::fsync(data_.v) != 0) return errnoError("sync ingest");
  // A size of 0 or less skips this check. With 26 bytes written, 26 or 0 passes and 3 fails.
  if (size > 0 && size != st_.Offset) {
    return base::Wrap(ErrFailedPrecondition,
                      base::Sprintf("unexpected commit size %d, expected %d", st_.Offset, size));
  }
  const std::string dgst = Digest();
  if (!expected.empty() && expected != dgst) {
    return base::Wrap(ErrFailedPrecondition, base::Sprintf("unexpected commit digest %s, expected %s", dgst, expected));
  }
  // Set only once the checks have passed, so after a mismatch the writer can still be committed
  // with the right values. From here on a second Commit is refused, whatever the move returns.
  committed_ = true;
  return s_->commit(ingest_.v, st_.Ref, dgst);
}

}  // namespace

base::Error ValidateDigest(const std::string& dgst) {
  auto colon = dgst.find(':');
  size_t want = 0;
  if (colon != std::string::npos) {
    const std::string alg = dgst.substr(0, colon);
    // Two hex digits for each byte of the hash: 32, 48 and 64 bytes. An unknown algorithm leaves
    // 0, which is refused below.
    want = alg == "sha256" ? 64 : alg == "sha384" ? 96 : alg == "sha512" ? 128 : 0;
  }
  const std::string hex = colon == std::string::npos ? "" : dgst.substr(colon + 1);
  bool ok = want != 0 && hex.size() == want;
  // These characters exclude "/" and ".", so the hex is always one plain file name. Refusing upper
  // case gives each blob a single name.
  for (char c : hex) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return base::Wrap(ErrInvalidArgument, base::Sprintf("invalid digest %q", dgst));
  return {};
}

base::Result<bool> MatchFilters(const std::vector<std::string>& filters, const content::Info& info) {
  if (filters.empty()) return true;
  bool any = false;
  // Does not stop at the first match, so a malformed filter later in the list is still reported.
  for (const auto& f : filters) {
    const bool negate = f.find("!=") != std::string::npos;
    auto op = f.find(negate ? "!=" : "==");
    if (op == std::string::npos) return base::Wrap(ErrInvalidArgument, base::Sprintf("unsupported filter %q", f));
    // Both operators are two characters long, so the value starts at op + 2: "size==12" splits
    // into "size" and "12".
    const std::string field = f.substr(0, op), value = f.substr(op + 2);
    std::optional<std::string> have;
    if (field == "digest") {
      have = info.Digest;
    } else if (field == "size") {
      have = std::to_string(info.Size);
    } else if (field.rfind("labels.", 0) == 0) {
      auto it = info.Labels.find(field.substr(7));
      if (it != info.Labels.end()) have = it->second;
    } else {
      return base::Wrap(ErrInvalidArgument, base::Sprintf("unsupported filter %q", f));
    }
    // A label that is not set equals no value, so "labels.a==1" fails for it and "labels.a!=1"
    // holds.
    any = any || ((have && *have == value) != negate);
  }
  return any;
}

base::Result<std::shared_ptr<Store>> NewLocalStore(const std::string& root) {
  fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.v < 0) return errnoError("open content store " + root);
  // Has to be held by a shared_ptr, because openWriter calls shared_from_this.
  return std::shared_ptr<Store>(std::make_shared<localStore>(std::move(dir), root));
}

namespace {
// Its address is the context key and its value is never read; no other object has that address, so
// the key cannot clash.
const char kMetadataKey = 0;
}  // namespace

base::Context WithIncomingMetadata(const base::Context& ctx, Metadata md) {
  return base::WithValue(ctx, &kMetadataKey, std::move(md));
}

const Metadata* IncomingMetadata(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kMetadataKey);
  // The pointer form of any_cast gives null for a value of another type. The result points into
  // the context's own value, so it must not outlive that.
  return v ? std::any_cast<Metadata>(v) : nullptr;
}

}  // namespace norvak::buildengine::session::content
