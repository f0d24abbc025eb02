// The staging area: content-addressed files under one root, named by the digest of what was
// actually written and a hash of the path they are meant for, plus the receivers the cycle
// wraps around reception (progress reports and cancellation).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/synchronization/hashing/hashing.h"
#include "sync/pkg/synchronization/hashing/xxh128/xxh128.h"
#include "sync/pkg/synchronization/rsync/transmission.h"

namespace norvak::sync::endpoint::local::staging {

extern const base::Error ErrStoreUninitialized;
extern const base::Error ErrDigestEmpty;

// A small pool of reusable objects, safe for concurrent use.
template <typename T>
class Pool {
 public:
  explicit Pool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
  std::unique_ptr<T> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return make_();
    auto v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void Put(std::unique_ptr<T> v) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(v));
  }

 private:
  std::function<std::unique_ptr<T>()> make_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

class Store;

// One file being staged: written through a buffer, hashed as it is written.
class Storage final : public stream::Writer {
 public:
  ~Storage() override;
  stream::IOResult Write(const uint8_t* p, size_t n) override;
  using stream::Writer::Write;
  base::Error Commit(const std::string& path);
  base::Error Discard();

 private:
  friend class Store;
  Storage(Store* store, std::string name, std::unique_ptr<filesystem::WritableFile> file,
          std::unique_ptr<stream::Hash> hasher, std::unique_ptr<stream::BufferedWriter> buffer);
  void ReturnToPools();
  Store* store_;
  std::string name_;
  std::unique_ptr<filesystem::WritableFile> storage_;
  std::unique_ptr<stream::Hash> hasher_;
  std::unique_ptr<stream::Writer> writer_;
  std::unique_ptr<stream::BufferedWriter> buffer_;
  uint64_t currentSize_ = 0;
  bool done_ = false;
};

class Store {
 public:
  // maximumFileSize 0 means no limit.
  Store(std::string root, bool hidden, uint64_t maximumFileSize, hashing::Factory contentHasher);
  base::Error Initialize();
  base::Result<std::unique_ptr<Storage>> Allocate();
  base::Result<bool> Contains(const std::string& path, std::string_view digest);
  base::Result<std::string> Path(const std::string& path, std::string_view digest);
  base::Error Finalize();

 private:
  friend class Storage;
  // The staged file's path and its prefix directory's name.
  std::pair<std::string, std::string> Target(const std::string& path, std::string_view digest);

  std::string root_;
  bool hidden_;
  uint64_t maximumFileSize_;
  Pool<stream::BufferedWriter> writeBufferPool_;
  Pool<stream::Hash> contentHasherPool_;
  Pool<hashing::xxh128::Hasher> pathHasherPool_;
  bool initialized_ = false;
  std::unique_ptr<filesystem::Directory> rootDirectory_;
  std::shared_mutex prefixLock_;
  std::array<bool, 256> prefixExists_{};
};

// The store as the local endpoint sees it: the receiver's sinker and the transition's
// provider of staged files.
class Stager final : public rsync::Sinker {
 public:
  Stager(std::string root, bool hidden, uint64_t maximumFileSize, hashing::Factory contentHasher)
      : store_(std::move(root), hidden, maximumFileSize, std::move(contentHasher)) {}
  base::Error Initialize() { return store_.Initialize(); }
  base::Result<bool> Contains(const std::string& path, std::string_view digest) { return store_.Contains(path, digest); }
  base::Result<std::unique_ptr<stream::WriteCloser>> Sink(const std::string& path) override;
  base::Result<std::string> Provide(const std::string& path, std::string_view digest) { return store_.Path(path, digest); }
  base::Error Finalize() { return store_.Finalize(); }

 private:
  Store store_;
};

// Called with the progress after each reported transmission, and once with nothing at the
// end. The state object is reused: a monitor that keeps it copies it.
using Monitor = std::function<base::Error(const rsync::ReceiverState*)>;

base::Result<std::unique_ptr<rsync::Receiver>> NewMonitoringReceiver(rsync::Receiver* receiver,
                                                                      std::vector<std::string> paths,
                                                                      std::vector<rsync::Signature> signatures,
                                                                      Monitor monitor);
std::unique_ptr<rsync::Receiver> NewPreemptableReceiver(base::Context ctx, rsync::Receiver* receiver);

}  // namespace norvak::sync::endpoint::local::staging
