// The interface between the FUSE server and a file system, and the small records that
// cross it: the cancel signal of a request, read results and directory listings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "fuse/types.h"

namespace norvak::fuse {

class Server;

// Where the library's lines go; the default writes them to standard error.
using Logger = std::function<void(std::string_view line)>;
Logger StandardLogger();

// One-shot signal fired when the kernel interrupts a request.
class CancelSignal {
 public:
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or the time has passed; true when fired.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// The per-request context handed to file systems: who called, and the request's cancel
// signal. It has no deadline and no parent; the only value it answers is the caller.
struct Context {
  struct Caller Caller;
  std::shared_ptr<CancelSignal> Cancel;

  bool Done() const { return Cancel && Cancel->Fired(); }
  // base::ErrCanceled once the request was interrupted, empty before.
  base::Error Err() const;
  // The caller for CallerKey, nullptr for any other key.
  const struct Caller* Value(const void* key) const { return key == CallerKey() ? &Caller : nullptr; }
  static const void* CallerKey();
};

// The answer of a READ: bytes in memory or a range of an open file that the reply writer
// may splice straight to the device.
class ReadResult {
 public:
  virtual ~ReadResult() = default;
  // The reply data and its status; buf may serve as room to read into.
  virtual std::pair<std::span<const uint8_t>, Status> Bytes(std::span<uint8_t> buf) = 0;
  // Releases what the result holds, once the reply was written.
  virtual void Done() = 0;
  virtual size_t Size() const = 0;
  // The file range, for results that are one (fd, offset, size).
  virtual bool FileRange(int* fd, int64_t* off, int64_t* sz) const {
    (void)fd, (void)off, (void)sz;
    return false;
  }
};
std::unique_ptr<ReadResult> ReadResultData(std::span<const uint8_t> data);
std::unique_ptr<ReadResult> ReadResultFd(int fd, int64_t off, int64_t sz);

// Keeps the input of the request being served on this thread from being reused while the
// returned holder lives, so that a file system can hand a WRITE's data on (to a message
// still in flight after the reply) instead of copying it. Empty when data does not lie in
// that request's input buffer, or outside a request's handler.
std::shared_ptr<const void> RetainInput(std::span<const uint8_t> data);

struct DirEntry {
  uint32_t Mode = 0;
  std::string Name;
  uint64_t Ino = 0;
  std::string String() const;
};

// Builds a READDIR or READDIRPLUS reply in the request's reply buffer; it refuses an entry
// that does not fit rather than overflowing.
class DirEntryList {
 public:
  DirEntryList(std::span<uint8_t> buf, uint64_t offset) : buf_(buf), size_(int64_t(buf.size())), offset_(offset) {}
  bool Add(size_t prefix, std::string_view name, uint64_t ino, uint32_t mode);
  bool AddDirEntry(const DirEntry& e) { return Add(0, e.Name, e.Ino, e.Mode); }
  // For READDIRPLUS: the entry record to fill, or nullptr when the entry does not fit.
  EntryOut* AddDirLookupEntry(const DirEntry& e);
  void FixMode(uint32_t mode);
  std::span<const uint8_t> bytes() const { return buf_.subspan(0, len_); }
  uint64_t offset() const { return offset_; }

 private:
  std::span<uint8_t> buf_;
  size_t len_ = 0;
  int64_t size_;
  uint64_t offset_;
  std::optional<size_t> lastDirent_;
};

// Records request latencies per operation name.
class LatencyMap {
 public:
  virtual ~LatencyMap() = default;
  virtual void Add(std::string_view name, std::chrono::nanoseconds d) = 0;
};

using Cancel = const CancelSignal&;

// A file system as the server sees it: node ids and handle numbers as the kernel sends
// them. Every operation answers ENOSYS unless overridden. Operations are called from many
// threads at once; the server only orders a handle's RELEASE behind its requests.
class RawFileSystem {
 public:
  virtual ~RawFileSystem() = default;
  virtual Status Access(Cancel, const AccessIn*) { return ENOSYS; }
  virtual std::pair<uint32_t, Status> CopyFileRange(Cancel, const CopyFileRangeIn*) { return {0, ENOSYS}; }
  virtual Status Create(Cancel, const CreateIn*, std::string_view, CreateOut*) { return ENOSYS; }
  virtual Status Fallocate(Cancel, const FallocateIn*) { return ENOSYS; }
  virtual Status Flush(Cancel, const FlushIn*) { return ENOSYS; }
  virtual void Forget(uint64_t, uint64_t) {}
  virtual Status Fsync(Cancel, const FsyncIn*) { return ENOSYS; }
  virtual Status FsyncDir(Cancel, const FsyncIn*) { return ENOSYS; }
  virtual Status GetAttr(Cancel, const GetAttrIn*, AttrOut*) { return ENOSYS; }
  virtual Status GetLk(Cancel, const LkIn*, LkOut*) { return ENOSYS; }
  virtual std::pair<uint32_t, Status> GetXAttr(Cancel, const InHeader*, std::string_view, std::span<uint8_t>) {
    return {0, ENOSYS};
  }
  virtual void Init(Server*) {}
  virtual Status Link(Cancel, const LinkIn*, std::string_view, EntryOut*) { return ENOSYS; }
  virtual std::pair<uint32_t, Status> ListXAttr(Cancel, const InHeader*, std::span<uint8_t>) { return {0, ENOSYS}; }
  virtual Status Lookup(Cancel, const InHeader*, std::string_view, EntryOut*) { return ENOSYS; }
  virtual Status Lseek(Cancel, const LseekIn*, LseekOut*) { return ENOSYS; }
  virtual Status Mkdir(Cancel, const MkdirIn*, std::string_view, EntryOut*) { return ENOSYS; }
  virtual Status Mknod(Cancel, const MknodIn*, std::string_view, EntryOut*) { return ENOSYS; }
  virtual Status Open(Cancel, const OpenIn*, OpenOut*) { return ENOSYS; }
  virtual Status OpenDir(Cancel, const OpenIn*, OpenOut*) { return ENOSYS; }
  virtual std::pair<std::unique_ptr<ReadResult>, Status> Read(Cancel, const ReadIn*, std::span<uint8_t>) {
    return {nullptr, ENOSYS};
  }
  virtual Status ReadDir(Cancel, const ReadIn*, DirEntryList*) { return ENOSYS; }
  virtual Status ReadDirPlus(Cancel, const ReadIn*, DirEntryList*) { return ENOSYS; }
  virtual std::pair<std::string, Status> Readlink(Cancel, const InHeader*) { return {{}, ENOSYS}; }
  virtual void Release(Cancel, const ReleaseIn*) {}
  virtual void ReleaseDir(const ReleaseIn*) {}
  virtual Status RemoveXAttr(Cancel, const InHeader*, std::string_view) { return ENOSYS; }
  virtual Status Rename(Cancel, const RenameIn*, std::string_view, std::string_view) { return ENOSYS; }
  virtual Status Rmdir(Cancel, const InHeader*, std::string_view) { return ENOSYS; }
  virtual Status SetAttr(Cancel, const SetAttrIn*, AttrOut*) { return ENOSYS; }
  virtual void SetDebug(bool) {}
  virtual Status SetLk(Cancel, const LkIn*) { return ENOSYS; }
  virtual Status SetLkw(Cancel, const LkIn*) { return ENOSYS; }
  virtual Status SetXAttr(Cancel, const SetXAttrIn*, std::string_view, std::span<const uint8_t>) { return ENOSYS; }
  virtual Status StatFs(Cancel, const InHeader*, StatfsOut*) { return ENOSYS; }
  virtual std::string String() const { return "defaultRawFileSystem"; }
  virtual Status Symlink(Cancel, const InHeader*, std::string_view, std::string_view, EntryOut*) { return ENOSYS; }
  virtual Status Unlink(Cancel, const InHeader*, std::string_view) { return ENOSYS; }
  virtual std::pair<uint32_t, Status> Write(Cancel, const WriteIn*, std::span<const uint8_t>) { return {0, ENOSYS}; }
};

}  // namespace norvak::fuse
