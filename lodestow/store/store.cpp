/*
 * Keeps models on disk as blobs and manifests named by digest, with an index that says which
 * models exist, their tags and the files they use. Write stores the blobs first without the root
 * lock, then takes it to check them, write the manifest and add the index entry last. Delete works
 * the other way round, dropping the entry before the files. The methods that change the index hold
 * rootLock from reading it to writing it back, so that no update is lost; List and Read take no
 * lock. Within a blob, tempBlob and writeBlob let only content with the right digest reach its
 * final name.
 */
#include "lodestow/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "platform/atomicwriter.h"

namespace norvak::lodestow::store {

namespace {

constexpr mode_t kFileMode = 0644;
// 1 << 20 is 1,048,576 bytes, the most of a layer that writeBlob holds in memory at a time.
constexpr size_t kCopyChunk = 1 << 20;

// Warnings of the store go to standard output, one line each, never into the error result.
template <typename... Args>
void warn(std::string_view format, const Args&... args) {
  std::string line = base::Sprintf(format, args...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Gives one mutex per root string, made on first use and never removed, so the returned reference
// stays valid. Two spellings of the same directory get different mutexes, but the file lock still
// keeps their holders apart, since each opens the lock file for itself.
std::mutex& processLock(const std::string& root) {
  static base::NoDestructor<std::mutex> mu;
  static base::NoDestructor<std::map<std::string, std::unique_ptr<std::mutex>>> locks;
  std::lock_guard<std::mutex> g(*mu);
  auto& l = (*locks)[root];
  if (!l) l = std::make_unique<std::mutex>();
  return *l;
}

// The root's lock: the process's own mutex first, so that its threads queue without a
// descriptor each, then the lock file, which other processes on the root take too.
class rootLock {
 public:
  static base::Result<std::unique_ptr<rootLock>> Take(const std::string& root, const std::string& file) {
    // Held in a local until the lock file is locked too, so that every error return below releases
    // the mutex by itself.
    std::unique_lock<std::mutex> held(processLock(root));
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, kFileMode);
    if (fd < 0) return base::PathErrno("open", file, errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The error is built before the close, which may change errno.
      base::Error err = base::PathErrno("lock", file, errno);
      ::close(fd);
      return err;
    }
    return std::unique_ptr<rootLock>(new rootLock(std::move(held), fd));
  }
  ~rootLock() { ::close(fd_); }  // closing releases the file lock

 private:
  rootLock(std::unique_lock<std::mutex> held, int fd) : held_(std::move(held)), fd_(fd) {}
  // As a member it is released after the destructor's body, so the next thread of this process
  // gets the mutex once the file lock is already free.
  std::unique_lock<std::mutex> held_;
  int fd_;
};

// A blob's temporary file, locked so that two writers of the same blob never write into one
// file, and known to be the file the path names (a writer that waited may find it renamed).
class tempBlob {
 public:
  // Opens, locks and then checks that the path still names the locked file, starting again if it
  // does not. The wait for the lock may have lasted through another writer's whole copy.
  static base::Result<std::unique_ptr<tempBlob>> Open(const std::string& path) {
    for (;;) {
      const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, kFileMode);
      if (fd < 0) return base::PathErrno("open", path, errno);
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat a {}, b {};
      // If writer A renames the file while B waits for its lock, B ends up holding A's finished
      // blob. Device and inode then no longer match the path, or the path is gone, and B reopens
      // to get a new file.
      if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
        // Only after the check above may the file be emptied, or a finished blob would be
        // destroyed. Truncating drops what an interrupted writer left, and fchmod sets the mode
        // regardless of the umask.
        if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, kFileMode) != 0) {
          base::Error err = base::PathErrno("truncate", path, errno);
          ::unlink(path.c_str());
          ::close(fd);
          return err;
        }
        return std::unique_ptr<tempBlob>(new tempBlob(path, fd));
      }
      ::close(fd);
    }
  }
  ~tempBlob() {
    // An uncommitted file is removed while its lock is still held, so a waiting writer sees the
    // name gone and opens a new one. After a commit the path is left alone, as it may already
    // belong to another writer.
    if (!done_) ::unlink(path_.c_str());
    ::close(fd_);
  }

  base::Error Write(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::PathErrno("write", path_, errno);
      // A write may take fewer bytes than asked: with 10 to write and 4 taken, the loop goes on at
      // offset 4 with 6 left.
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  // Flushes the bytes and gives them the final name, still holding the file's lock.
  base::Error Commit(const std::string& final_path) {
    // The data is flushed before the rename so that a crash does not leave the final name on
    // content that never reached the disk.
    if (::fdatasync(fd_) != 0) return base::PathErrno("sync", path_, errno);
    if (::rename(path_.c_str(), final_path.c_str()) != 0) return base::PathErrno("rename", path_, errno);
    // Set only after the rename succeeded; until then the destructor removes the temporary file.
    done_ = true;
    return {};
  }

 private:
  tempBlob(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  bool done_ = false;
};

// Copies the stream into the blob's temporary file, hashing it, and renames it to its final
// name only when the bytes have the digest the blob is stored under.
base::Error writeBlob(const std::string& blobs, const std::string& digest, partial::ReadCloser* src,
                      std::string_view bytes, ProgressChannel* progress, int64_t count, const char* what) {
  // The digest becomes part of a file name, so its form is checked before any path is built from
  // it.
  if (auto err = types::ValidateDigest(digest)) return err;
  const std::string final_path = blobs + "/" + types::DigestHex(digest);
  // The temporary file sits beside the final one, which keeps the rename within one directory. The
  // name depends only on the digest, so writers of the same blob meet at the same lock.
  auto tmp = tempBlob::Open(final_path + ".incomplete");
  if (!tmp.ok()) return base::Errorf("opening %s: %w", what, tmp.error());
  registry::Digester d;
  // Without a stream the content is the bytes argument, as for the config blob; otherwise bytes is
  // ignored.
  if (src == nullptr) {
    d.Write(bytes.data(), bytes.size());
    if (auto err = (*tmp)->Write(bytes.data(), bytes.size())) return base::Errorf("writing %s: %w", what, err);
  } else {
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      auto n = src->Read(buf.data(), buf.size());
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        return base::Errorf("writing layer content: %w", n.error());
      }
      // An empty read is not the end of the stream; only ErrEOF is.
      if (*n == 0) continue;
      d.Write(buf.data(), *n);
      if (auto err = (*tmp)->Write(buf.data(), *n)) return base::Errorf("writing layer content: %w", err);
      count += static_cast<int64_t>(*n);
      if (progress) progress->Send(Progress{0, count, {}}).IgnoreError();  // only a closed channel refuses
    }
  }
  // Returning here skips Commit, so the destructor of tmp deletes the mismatched content and the
  // final name is not touched.
  if (const std::string got = d.Digest(); got != digest) {
    return base::Errorf("%s %s: content has digest %s", what, digest, got);
  }
  if (auto err = (*tmp)->Commit(final_path)) return base::Errorf("renaming %s: %w", what, err);
  return {};
}

// Builds the entry whose Files list decides later what Delete may remove: the digest of each layer
// in order, then that of the config. A model with two layers has three files. Tags are left empty
// for the caller to add.
base::Result<IndexEntry> newEntry(const partial::Image& image) {
  auto digest = image.Digest();
  if (!digest.ok()) return base::Errorf("getting digest: %w", digest.error());
  auto layers = image.Layers();
  if (!layers.ok()) return base::Errorf("getting layers: %w", layers.error());
  IndexEntry e;
  e.ID = *digest;
  for (const auto& l : *layers) {
    auto diff = l->DiffID();
    if (!diff.ok()) return base::Errorf("getting diffID: %w", diff.error());
    e.Files.push_back(*diff);
  }
  auto config = image.ConfigName();
  if (!config.ok()) return base::Errorf("getting config name: %w", config.error());
  e.Files.push_back(*config);
  return e;
}

bool exists(const std::string& path) {
  // Any failure of stat counts as absent, not just a missing file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- the stored model ----

base::Result<types::Manifest> Model::Manifest() const { return types::ParseManifest(raw_); }

// Hashes the stored bytes as they are; marshalling a parsed manifest again could give other bytes
// and so another digest.
base::Result<std::string> Model::Digest() const { return registry::FromBytes(raw_); }

base::Result<std::string> Model::MediaType() const {
  auto m = Manifest();
  if (!m.ok()) return base::Errorf("get manifest: %w", m.error());
  return m->MediaType;
}

// Layers are built from the manifest's descriptors without looking at the disk, so a missing blob
// shows only when its layer is opened.
base::Result<std::vector<partial::LayerPtr>> Model::Layers() const {
  auto m = Manifest();
  if (!m.ok()) return base::Errorf("get manifest: %w", m.error());
  std::vector<partial::LayerPtr> out;
  for (const auto& l : m->Layers) {
    out.push_back(std::make_shared<partial::Layer>(blobs_ + "/" + types::DigestHex(l.Digest), l));
  }
  return out;
}

base::Result<partial::LayerPtr> Model::LayerByDigest(const std::string& digest) const {
  auto layers = Layers();
  if (!layers.ok()) return base::Errorf("get digest: %w", layers.error());
  for (const auto& l : *layers) {
    if (auto d = l->Digest(); d.ok() && *d == digest) return l;
  }
  return base::Errorf("layer with digest %s not found", digest);
}

base::Result<std::string> Model::RawConfigFile() const {
  auto m = Manifest();
  if (!m.ok()) return base::Errorf("get manifest: %w", m.error());
  const std::string path = blobs_ + "/" + types::DigestHex(m->Config.Digest);
  auto raw = base::ReadFile(path);
  if (!raw.ok()) return base::Errorf("read config from %s: %w", path, raw.error());
  return raw;
}

base::Result<std::string> Model::ConfigName() const {
  auto raw = RawConfigFile();
  if (!raw.ok()) return raw.error();
  // Computed from the config bytes just read, not copied from the manifest's descriptor.
  return registry::FromBytes(*raw);
}

// ---- the store ----

base::Result<std::shared_ptr<LocalStore>> LocalStore::New(const std::string& root) {
  std::shared_ptr<LocalStore> s(new LocalStore(root));
  if (auto err = s->initialize()) return base::Errorf("initializing store: %w", err);
  return s;
}

base::Error LocalStore::initialize() const {
  namespace fs = std::filesystem;
  // A directory that already exists is no error, so this can run at each start and before the lock
  // is taken. The chmod makes the mode independent of the umask.
  auto mkdirs = [](const std::string& dir, const char* what) -> base::Error {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Errorf("%s: %w", what, base::PathErrno("mkdir", dir, ec.value()));
    ::chmod(dir.c_str(), 0755);
    return {};
  };
  if (auto err = mkdirs(root_, "creating root directory")) return err;
  if (auto err = mkdirs(BlobsDir(), "creating blobs directory")) return err;
  if (auto err = mkdirs(ManifestsDir(), "creating manifests directory")) return err;
  // Under the lock, two processes starting together cannot both find the index missing and have
  // one overwrite entries the other has since added.
  auto lock = rootLock::Take(root_, LockPath());
  if (!lock.ok()) return lock.error();
  struct stat st {};
  if (::stat(LayoutPath().c_str(), &st) != 0 && errno == ENOENT) {
    auto raw = base::json::MarshalIndent(Layout{"1.0.0"}, "", "  ");
    if (!raw.ok()) return base::Errorf("marshaling layout: %w", raw.error());
    if (auto err = platform::atomicwriter::WriteFile(LayoutPath(), *raw, kFileMode)) {
      return base::Errorf("writing layout file: %w", err);
    }
  }
  // Only a file that is really absent is created; an existing index is kept as it is.
  if (::stat(IndexPath().c_str(), &st) != 0 && errno == ENOENT) {
    auto raw = MarshalIndex(Index{});
    if (!raw.ok()) return base::Errorf("marshaling models: %w", raw.error());
    if (auto err = platform::atomicwriter::WriteFile(IndexPath(), *raw, kFileMode)) {
      return base::Errorf("writing models file: %w", err);
    }
  }
  return {};
}

std::string LocalStore::Version() const {
  auto raw = base::ReadFile(LayoutPath());
  // Version has no error result, so an unreadable layout file and one that does not parse both
  // give "unknown".
  if (!raw.ok()) return "unknown";
  Layout l;
  if (base::json::Unmarshal(*raw, l)) return "unknown";
  return l.Version;
}

// Reads the file anew on each call, so that changes made by other processes are seen.
base::Result<Index> LocalStore::readIndex() const {
  auto raw = base::ReadFile(IndexPath());
  if (!raw.ok()) return base::Errorf("reading models file: %w", raw.error());
  auto idx = ParseIndex(*raw);
  if (!idx.ok()) return base::Errorf("unmarshaling models: %w", idx.error());
  return idx;
}

// The caller must hold the root lock since before it read the index it is changing, or another
// writer's update would be overwritten.
base::Error LocalStore::writeIndex(const Index& index) const {
  auto raw = MarshalIndex(index);
  if (!raw.ok()) return base::Errorf("marshaling models: %w", raw.error());
  if (auto err = platform::atomicwriter::WriteFile(IndexPath(), *raw, kFileMode)) {
    return base::Errorf("writing models file: %w", err);
  }
  return {};
}

base::Result<std::vector<IndexEntry>> LocalStore::List() const {
  auto idx = readIndex();
  if (!idx.ok()) return base::Errorf("reading models index: %w", idx.error());
  return idx->Models;
}

base::Result<std::shared_ptr<Model>> LocalStore::Read(const std::string& reference) const {
  auto idx = readIndex();
  if (!idx.ok()) return base::Errorf("reading models file: %w", idx.error());
  auto found = idx->Find(reference);
  if (!found) return base::Errorf("model with tag %s not found", reference);
  // The ID comes from the index file and is about to become a file name, so its form is checked
  // first.
  if (auto err = types::ValidateDigest(found->entry.ID)) return base::Errorf("parsing hash: %w", err);
  auto raw = base::ReadFile(ManifestsDir() + "/" + types::DigestHex(found->entry.ID));
  if (!raw.ok()) return base::Errorf("reading manifest file: %w", raw.error());
  return std::make_shared<Model>(std::move(*raw), BlobsDir(), found->entry.Tags);
}

base::Error LocalStore::Write(const partial::Image& image, const std::vector<std::string>& tags,
                              ProgressChannel* progress) {
  auto raw_config = image.RawConfigFile();
  if (!raw_config.ok()) return base::Errorf("get raw config file: %w", raw_config.error());
  auto config_name = image.ConfigName();
  if (!config_name.ok()) return base::Errorf("getting config name: %w", config_name.error());
  // The config is stored under the name the image gives for it, and writeBlob fails if the bytes
  // do not hash to that name.
  if (auto err = writeBlob(BlobsDir(), *config_name, nullptr, *raw_config, nullptr, 0, "config blob")) return err;

  auto size = image.Size();
  if (!size.ok()) return base::Errorf("getting model size: %w", size.error());
  auto layers = image.Layers();
  if (!layers.ok()) return base::Errorf("getting layers: %w", layers.error());
  for (const auto& l : *layers) {
    auto digest = l->Digest();
    if (!digest.ok()) return base::Errorf("getting layer digest: %w", digest.error());
    auto stream = l->Uncompressed();
    if (!stream.ok()) return base::Errorf("opening layer: %w", stream.error());
    // The error is kept until the stream is closed, so that both outcomes close it.
    base::Error err = writeBlob(BlobsDir(), *digest, stream->get(), {}, progress, *size, "blob file");
    (*stream)->Close().IgnoreError();  // a read stream's close tells nothing more
    if (err) return err;
  }

  auto raw_manifest = image.RawManifest();
  if (!raw_manifest.ok()) return raw_manifest.error();
  auto digest = image.Digest();
  if (!digest.ok()) return base::Errorf("getting model digest: %w", digest.error());
  // The manifest file will be named by this digest and read back under it, so the two must agree
  // before anything is recorded.
  if (registry::FromBytes(*raw_manifest) != *digest) {
    return base::Errorf("getting model digest: manifest bytes do not have the digest %s", *digest);
  }
  auto entry = newEntry(image);
  if (!entry.ok()) return base::Errorf("creating index entry: %w", entry.error());

  // Taken only now, so that long layer copies do not hold up other users of the store.
  auto lock = rootLock::Take(root_, LockPath());
  if (!lock.ok()) return base::Errorf("reading models: %w", lock.error());
  // A deletion that ran since the blobs were written may have taken one that another model
  // shared; the entry must not name a blob that is gone.
  for (const auto& f : entry->Files) {
    if (!exists(BlobsDir() + "/" + types::DigestHex(f))) {
      return base::Errorf("writing image: blob %s was removed while the model was written", f);
    }
  }
  if (auto err = platform::atomicwriter::WriteFile(ManifestsDir() + "/" + types::DigestHex(*digest), *raw_manifest,
                                                   kFileMode)) {
    return base::Errorf("writing manifest file: %w", err);
  }
  auto idx = readIndex();
  if (!idx.ok()) return base::Errorf("reading models: %w", idx.error());
  // Writing a model that is already indexed keeps its entry and existing tags; the loop below then
  // adds or moves the given tags.
  Index next = idx->Add(*entry);
  for (const auto& tag : tags) {
    auto tagged = next.Tag(entry->ID, tag);
    if (!tagged.ok()) {
      // A tag that cannot be set costs only that tag: the model and its other tags are still
      // recorded.
      warn("Warning: failed to tag model %s: %v\n", entry->ID, tagged.error());
      continue;
    }
    next = std::move(*tagged);
  }
  // The index is written last, so an entry appears only after its blobs and manifest are in place.
  return writeIndex(next);
}

base::Error LocalStore::Delete(const std::string& reference) {
  auto lock = rootLock::Take(root_, LockPath());
  if (!lock.ok()) return base::Errorf("reading models file: %w", lock.error());
  auto idx = readIndex();
  if (!idx.ok()) return base::Errorf("reading models file: %w", idx.error());
  auto found = idx->Find(reference);
  // Deleting a model that is not there counts as success.
  if (!found) return {};
  Index next = idx->UnTag(reference);
  // The position found in the old index still holds, because UnTag keeps the number and order of
  // entries.
  const IndexEntry after = next.Models[found->position];
  // While other tags remain, the model stays and only the index changes.
  if (!after.Tags.empty()) return writeIndex(next);
  // Collects the files the other models use. If A uses L and C1 and B uses L and C2, deleting A
  // removes C1 but keeps L.
  std::map<std::string, int> used;
  for (const auto& e : next.Models) {
    if (e.ID == after.ID) continue;
    for (const auto& f : e.Files) ++used[f];
  }
  // The index goes first: a deletion cut short leaves unused files behind, never an entry
  // whose files are gone.
  if (auto err = writeIndex(next.Remove(after.ID))) return err;
  // From here on the model is already out of the index, so problems with single files are only
  // warned about and the rest of the cleanup goes on.
  if (auto err = types::ValidateDigest(after.ID)) {
    warn("Warning: failed to parse manifest digest %s: %v\n", after.ID, err);
  } else {
    const std::string path = ManifestsDir() + "/" + types::DigestHex(after.ID);
    if (::unlink(path.c_str()) != 0) {
      warn("Warning: failed to remove manifest file %s: %v\n", path, base::PathErrno("remove", path, errno));
    }
  }
  for (const auto& f : after.Files) {
    if (used.count(f)) continue;
    if (auto err = types::ValidateDigest(f)) {
      warn("Warning: failed to parse blob hash %s: %v\n", f, err);
      continue;
    }
    const std::string path = BlobsDir() + "/" + types::DigestHex(f);
    if (::unlink(path.c_str()) != 0) {
      warn("Warning: failed to remove blob file %s: %v\n", path, base::PathErrno("remove", path, errno));
    }
  }
  return {};
}

base::Error LocalStore::AddTags(const std::string& reference, const std::vector<std::string>& tags) {
  auto lock = rootLock::Take(root_, LockPath());
  if (!lock.ok()) return base::Errorf("reading models file: %w", lock.error());
  auto idx = readIndex();
  if (!idx.ok()) return base::Errorf("reading models file: %w", idx.error());
  Index next = *idx;
  for (const auto& tag : tags) {
    auto tagged = next.Tag(reference, tag);
    // Unlike in Write, one failing tag abandons the whole call: nothing has been written yet, so
    // the tags already applied to the copy are dropped with it.
    if (!tagged.ok()) return base::Errorf("tagging model: %w", tagged.error());
    next = std::move(*tagged);
  }
  return writeIndex(next);
}

base::Error LocalStore::RemoveTags(const std::vector<std::string>& tags) {
  auto lock = rootLock::Take(root_, LockPath());
  if (!lock.ok()) return base::Errorf("reading modelss index: %w", lock.error());
  auto idx = readIndex();
  if (!idx.ok()) return base::Errorf("reading modelss index: %w", idx.error());
  Index next = *idx;
  // Removes tags only: a model that loses its last one keeps its entry and files, and can still be
  // found by ID. A tag that no model has changes nothing.
  for (const auto& tag : tags) next = next.UnTag(tag);
  return writeIndex(next);
}

}  // namespace norvak::lodestow::store
