/*
 * Receives files into a private root and keeps them there under names made from their content and
 * destination. A Sink allocates a Storage, whose writes pass through a buffer into both the
 * temporary file and the hasher; closing the sink commits it by renaming the file to its final
 * name, where Contains and Path look for it. Buffers and hashers are borrowed from the store's
 * pools, so the store must outlive its storages. Initialize has to come before the other store
 * calls, and Finalize removes the whole root. The two receivers wrap another receiver without
 * owning it, adding progress and cancellation.
 */
#include "sync/pkg/synchronization/endpoint/local/staging/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sync/pkg/stream/stream.h"

namespace norvak::sync::endpoint::local::staging {

const base::Error ErrStoreUninitialized = base::Error::New("store uninitialized");
const base::Error ErrDigestEmpty = base::Error::New("digest empty");

namespace {

constexpr size_t kWriteBufferSize = 65536;

// Writes the high half of each byte first: 0x1f gives 1 and 15, so "1f". Two characters per byte
// make the first two the prefix directory's name.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts only the lower-case form that Hex writes, so "0a" is a prefix and "0A" is not.
// Initialize passes over other names, such as temporary files.
bool IsPrefixName(std::string_view name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

}  // namespace

// ---- storage ----

Storage::Storage(Store* store, std::string name, std::unique_ptr<filesystem::WritableFile> file,
                 std::unique_ptr<stream::Hash> hasher, std::unique_ptr<stream::BufferedWriter> buffer)
    : store_(store), name_(std::move(name)), storage_(std::move(file)), hasher_(std::move(hasher)),
      buffer_(std::move(buffer)) {
  // Bytes reach the file and the hasher together, and only when the buffer passes them on; the
  // digest is incomplete until a flush.
  writer_ = stream::NewHashedWriter(storage_.get(), hasher_.get());
  buffer_->Reset(writer_.get());
}

Storage::~Storage() {
  // A storage dropped without commit or discard leaves its temporary file for Finalize.
  if (!done_) ReturnToPools();
}

// Marking it done first keeps the destructor from returning the objects twice. The buffer is
// pointed away from writer_, which dies with this storage while the buffer lives on in the pool.
void Storage::ReturnToPools() {
  done_ = true;
  buffer_->Reset(&stream::Discard());
  store_->writeBufferPool_.Put(std::move(buffer_));
  store_->contentHasherPool_.Put(std::move(hasher_));
}

stream::IOResult Storage::Write(const uint8_t* p, size_t n) {
  // Compares with the room left, as adding n to the current size could overflow. With a limit of
  // 10 and 7 written, 3 more bytes pass and 4 are refused whole. The size never exceeds the limit,
  // so the subtraction cannot wrap.
  if (n > store_->maximumFileSize_ - currentSize_) return {0, base::Error::New("maximum file size reached")};
  auto res = buffer_->Write(p, n);
  currentSize_ += res.n;
  return res;
}

// Flushing comes first so that file and digest are complete, and the digest is taken before the
// hasher goes back for reuse. If the flush or close fails, the temporary file stays until Finalize
// and the destructor returns the pooled objects.
base::Error Storage::Commit(const std::string& path) {
  if (auto err = buffer_->Flush()) return base::Wrap(err, "unable to flush content to disk");
  if (auto err = storage_->Close()) return base::Wrap(err, "unable to close underlying storage");
  std::vector<uint8_t> digest = hasher_->Sum();
  ReturnToPools();
  const std::string temporary = store_->root_ + "/" + name_;
  if (digest.empty()) {
    ::unlink(temporary.c_str());
    return ErrDigestEmpty;
  }
  std::string_view digestView(reinterpret_cast<const char*>(digest.data()), digest.size());
  auto [target, prefix] = store_->Target(path, digestView);
  {
    // Looking and creating under one exclusive lock keeps two commits with the same first byte
    // from racing. A directory that already exists is as good as a new one, and the flag is set
    // only once it is there.
    std::unique_lock lock(store_->prefixLock_);
    if (!store_->prefixExists_[digest[0]]) {
      if (auto err = store_->rootDirectory_->CreateDirectory(prefix); err && base::ErrnoOf(err) != EEXIST) {
        lock.unlock();
        ::unlink(temporary.c_str());
        return base::Wrap(err, "unable to create prefix directory (" + prefix + ")");
      }
      store_->prefixExists_[digest[0]] = true;
    }
  }
  // The file appears under its final name only now, complete and closed, so a lookup never finds
  // one that is half written.
  if (auto err = filesystem::Rename(nullptr, temporary, nullptr, target, true)) {
    ::unlink(temporary.c_str());
    return base::Wrap(err, "unable to relocate storage");
  }
  return {};
}

// If the close fails, the file is left for Finalize. Otherwise it is removed by its name relative
// to the root directory.
base::Error Storage::Discard() {
  if (auto err = storage_->Close()) return base::Wrap(err, "unable to close underlying storage");
  ReturnToPools();
  return store_->rootDirectory_->RemoveFile(name_);
}

// ---- store ----

Store::Store(std::string root, bool hidden, uint64_t maximumFileSize, hashing::Factory contentHasher)
    : root_(std::move(root)), hidden_(hidden), maximumFileSize_(maximumFileSize == 0 ? UINT64_MAX : maximumFileSize),
      writeBufferPool_([] { return std::make_unique<stream::BufferedWriter>(&stream::Discard(), kWriteBufferSize); }),
      contentHasherPool_(std::move(contentHasher)),
      pathHasherPool_([] { return hashing::xxh128::New(); }) {}

// Takes over a root left from before, so files staged earlier can be found again. Once it has
// succeeded, further calls do nothing until Finalize.
base::Error Store::Initialize() {
  if (initialized_) return {};
  bool created = true;
  if (::mkdir(root_.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::Wrap(base::Errno(errno), "unable to create storage root");
    created = false;
    struct stat st;
    // lstat does not follow links, so a symbolic link at the root's path is refused even when it
    // points to a directory.
    if (::lstat(root_.c_str(), &st) != 0) return base::Wrap(base::Errno(errno), "unable to query existing storage root");
    if (!S_ISDIR(st.st_mode)) return base::Error::New("storage root exists and is not directory");
  }
  if (created && hidden_) {
    if (auto err = filesystem::MarkHidden(root_)) return base::Wrap(err, "unable to hide storage root");
  }
  auto dir = filesystem::OpenDirectory(root_, false);
  if (!dir.ok()) return base::Wrap(dir.error(), "unable to read existing storage root contents");
  // Flags from before a Finalize would claim directories that were removed with the old root.
  prefixExists_.fill(false);
  if (!created) {
    auto contents = dir->first->ReadContents();
    if (!contents.ok()) return base::Wrap(contents.error(), "unable to read existing storage root contents");
    for (const auto& m : *contents) {
      if (!IsPrefixName(m.Name)) continue;
      if ((m.Mode & filesystem::ModeTypeMask) != filesystem::ModeTypeDirectory)
        return base::Error::New("non-directory content with prefix name (" + m.Name + ") found in storage root");
      // The name is the first digest byte in hex, so "1f" sets entry 31. The check above ensures
      // that the conversion succeeds and the index stays below 256.
      prefixExists_[std::stoul(m.Name, nullptr, 16)] = true;
    }
  }
  // Set only when everything has worked, so a failed call leaves the store uninitialized and can
  // be repeated.
  rootDirectory_ = std::move(dir->first);
  initialized_ = true;
  return {};
}

base::Result<std::unique_ptr<Storage>> Store::Allocate() {
  if (!initialized_) return ErrStoreUninitialized;
  // The file starts directly in the root, as its prefix directory is unknown until the content has
  // been hashed.
  auto temp = rootDirectory_->CreateTemporaryFile("storage");
  if (!temp.ok()) return base::Wrap(temp.error(), "unable to create temporary storage file");
  auto hasher = contentHasherPool_.Get();
  hasher->Reset();
  return std::unique_ptr<Storage>(
      new Storage(this, std::move(temp->name), std::move(temp->file), std::move(hasher), writeBufferPool_.Get()));
}

// A digest starting with bytes ab cd gives ROOT/ab/abcd..., followed by 32 hex characters for the
// path's hash. Two paths with equal content thus get a staged file each.
std::pair<std::string, std::string> Store::Target(const std::string& path, std::string_view digest) {
  std::string digestHex = Hex(std::span(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
  std::string prefix = digestHex.substr(0, 2);
  auto hasher = pathHasherPool_.Get();
  hasher->Reset();
  hasher->WriteString(path);
  std::string pathHex = Hex(hasher->Sum());
  pathHasherPool_.Put(std::move(hasher));
  return {root_ + "/" + prefix + "/" + digestHex + pathHex, prefix};
}

base::Result<bool> Store::Contains(const std::string& path, std::string_view digest) {
  if (!initialized_) return ErrStoreUninitialized;
  if (digest.empty()) return ErrDigestEmpty;
  {
    std::shared_lock lock(prefixLock_);
    // Without the prefix directory the file cannot exist, which saves a query of the disk. The
    // lock is shared, so lookups do not hold each other up.
    if (!prefixExists_[static_cast<uint8_t>(digest[0])]) return false;
  }
  struct stat st;
  if (::lstat(Target(path, digest).first.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Wrap(base::Errno(errno), "unable to query storage");
  }
  return S_ISREG(st.st_mode);
}

// Only computes the name; whether the file is there is for Contains to say.
base::Result<std::string> Store::Path(const std::string& path, std::string_view digest) {
  if (!initialized_) return ErrStoreUninitialized;
  if (digest.empty()) return ErrDigestEmpty;
  return Target(path, digest).first;
}

// Closes the directory before removing it. A root that is already gone is no error, and the pools
// remain, so a storage still open can return its objects.
base::Error Store::Finalize() {
  initialized_ = false;
  rootDirectory_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (ec) return base::Wrap(base::Errno(ec.value()), "unable to remove storage root");
  return {};
}

// ---- stager ----

base::Result<std::unique_ptr<stream::WriteCloser>> Stager::Sink(const std::string& path) {
  auto storage = store_.Allocate();
  if (!storage.ok()) return storage.error();
  class SinkImpl final : public stream::WriteCloser {
   public:
    SinkImpl(std::string p, std::unique_ptr<Storage> s) : path_(std::move(p)), storage_(std::move(s)) {}
    stream::IOResult Write(const uint8_t* p, size_t n) override { return storage_->Write(p, n); }
    // Closing is what commits: only then is the digest known and the file given the name for its
    // path.
    base::Error Close() override { return storage_->Commit(path_); }

   private:
    std::string path_;
    std::unique_ptr<Storage> storage_;
  };
  return std::unique_ptr<stream::WriteCloser>(std::make_unique<SinkImpl>(path, std::move(storage).value()));
}

// ---- receivers ----

namespace {

// Files arrive one after another in the order of paths_, so the number of files received is also
// the index of the current path and signature.
class MonitoringReceiver final : public rsync::Receiver {
 public:
  MonitoringReceiver(rsync::Receiver* r, std::vector<std::string> paths, std::vector<rsync::Signature> signatures,
                     Monitor monitor)
      : receiver_(r), paths_(std::move(paths)), signatures_(std::move(signatures)), monitor_(std::move(monitor)) {
    state_.set_expectedfiles(paths_.size());
  }

  base::Error Receive(const rsync::Transmission& t) override {
    if (state_.receivedfiles() == state_.expectedfiles()) return base::Error::New("unexpected file transmission");
    // Passed on first, so progress counts only what the wrapped receiver accepted.
    NORVAK_RETURN_IF_ERROR(receiver_->Receive(t));
    const size_t index = state_.receivedfiles();
    if (startOfFile_) {
      state_.set_path(paths_[index]);
      state_.set_receivedsize(0);
      state_.set_expectedsize(t.expectedsize());
    }
    if (!t.done()) {
      const auto& op = t.operation();
      uint64_t size = op.data().size();
      // Without data the operation names blocks of the base file, whose size comes from the
      // signature.
      if (op.data().empty()) {
        const auto& sig = signatures_[index];
        // The last block may be shorter. With three blocks of 1000, the last of 200, start 1 and
        // count 2 reach the end (1 + 2 = 3) and give 1000 + 200 = 1200.
        if (op.start() + op.count() == static_cast<uint64_t>(sig.hashes_size()))
          size = (op.count() - 1) * sig.blocksize() + sig.lastblocksize();
        else
          size = op.count() * sig.blocksize();
      }
      state_.set_receivedsize(state_.receivedsize() + size);
      state_.set_totalreceivedsize(state_.totalreceivedsize() + size);
    }
    // A closing transmission is reported only if it is also the file's first, so that a file
    // without operations still shows up once.
    if (!t.done() || startOfFile_) {
      if (auto err = monitor_(&state_)) return base::Wrap(err, "unable to send receiver state");
    }
    // Counted after the report, so the monitor sees a file as received only with the first
    // transmission of the next one.
    if (t.done()) state_.set_receivedfiles(state_.receivedfiles() + 1);
    startOfFile_ = t.done();
    return {};
  }

  base::Error Finalize() override {
    monitor_(nullptr).IgnoreError();  // clears the progress; nothing to do about a failure
    return receiver_->Finalize();
  }

 private:
  rsync::Receiver* receiver_;
  std::vector<std::string> paths_;
  std::vector<rsync::Signature> signatures_;
  Monitor monitor_;
  bool startOfFile_ = true;
  rsync::ReceiverState state_;
};

// Cancellation is checked before each transmission and does not interrupt one under way. Finalize
// is passed on even then, so the wrapped receiver can still finish.
class PreemptableReceiver final : public rsync::Receiver {
 public:
  PreemptableReceiver(base::Context ctx, rsync::Receiver* r) : ctx_(std::move(ctx)), receiver_(r) {}
  base::Error Receive(const rsync::Transmission& t) override {
    if (ctx_.IsDone()) return base::Error::New("reception cancelled");
    return receiver_->Receive(t);
  }
  base::Error Finalize() override { return receiver_->Finalize(); }

 private:
  base::Context ctx_;
  rsync::Receiver* receiver_;
};

}  // namespace

base::Result<std::unique_ptr<rsync::Receiver>> NewMonitoringReceiver(rsync::Receiver* receiver,
                                                                      std::vector<std::string> paths,
                                                                      std::vector<rsync::Signature> signatures,
                                                                      Monitor monitor) {
  // Receive uses one index for both lists, so they must be equally long.
  if (paths.size() != signatures.size()) return base::Error::New("path count does not match signature count");
  return std::unique_ptr<rsync::Receiver>(
      std::make_unique<MonitoringReceiver>(receiver, std::move(paths), std::move(signatures), std::move(monitor)));
}

std::unique_ptr<rsync::Receiver> NewPreemptableReceiver(base::Context ctx, rsync::Receiver* receiver) {
  return std::make_unique<PreemptableReceiver>(std::move(ctx), receiver);
}

}  // namespace norvak::sync::endpoint::local::staging
