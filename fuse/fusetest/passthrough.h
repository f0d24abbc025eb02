// File systems for tests and benchmarks of the FUSE server: a passthrough over a host
// folder and a small in-memory tree whose operations tests can slow down or watch.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuse/api.h"

namespace norvak::fuse::fusetest {

// Serves the tree below a host folder; file handles are host descriptors, so READ
// answers with a file range the server can splice.
class Passthrough : public RawFileSystem {
 public:
  // Entry and attribute timeouts in nanoseconds.
  explicit Passthrough(const std::string& root, int64_t timeout = 1000000000);
  ~Passthrough() override;

  Status Access(Cancel, const AccessIn*) override;
  std::pair<uint32_t, Status> CopyFileRange(Cancel, const CopyFileRangeIn*) override;
  Status Create(Cancel, const CreateIn*, std::string_view, CreateOut*) override;
  Status Fallocate(Cancel, const FallocateIn*) override;
  Status Flush(Cancel, const FlushIn*) override;
  void Forget(uint64_t, uint64_t) override;
  Status Fsync(Cancel, const FsyncIn*) override;
  Status FsyncDir(Cancel, const FsyncIn*) override { return OK; }
  Status GetAttr(Cancel, const GetAttrIn*, AttrOut*) override;
  Status Link(Cancel, const LinkIn*, std::string_view, EntryOut*) override;
  Status Lookup(Cancel, const InHeader*, std::string_view, EntryOut*) override;
  Status Lseek(Cancel, const LseekIn*, LseekOut*) override;
  Status Mkdir(Cancel, const MkdirIn*, std::string_view, EntryOut*) override;
  Status Mknod(Cancel, const MknodIn*, std::string_view, EntryOut*) override;
  Status Open(Cancel, const OpenIn*, OpenOut*) override;
  Status OpenDir(Cancel, const OpenIn*, OpenOut*) override;
  std::pair<std::unique_ptr<ReadResult>, Status> Read(Cancel, const ReadIn*, std::span<uint8_t>) override;
  Status ReadDir(Cancel, const ReadIn*, DirEntryList*) override;
  std::pair<std::string, Status> Readlink(Cancel, const InHeader*) override;
  void Release(Cancel, const ReleaseIn*) override;
  void ReleaseDir(const ReleaseIn*) override;
  Status Rename(Cancel, const RenameIn*, std::string_view, std::string_view) override;
  Status Rmdir(Cancel, const InHeader*, std::string_view) override;
  Status SetAttr(Cancel, const SetAttrIn*, AttrOut*) override;
  Status StatFs(Cancel, const InHeader*, StatfsOut*) override;
  std::string String() const override { return "passthrough"; }
  Status Symlink(Cancel, const InHeader*, std::string_view, std::string_view, EntryOut*) override;
  Status Unlink(Cancel, const InHeader*, std::string_view) override;
  std::pair<uint32_t, Status> Write(Cancel, const WriteIn*, std::span<const uint8_t>) override;

 private:
  struct Node {
    int fd = -1;
    uint64_t nlookup = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  int fdOf(uint64_t node);
  Status entry(int parentFd, std::string_view name, EntryOut* out);
  void fillTimeouts(EntryOut* out) const;

  int64_t timeout_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::map<std::pair<dev_t, ino_t>, uint64_t> byInode_;
  uint64_t next_ = 2;
};

// An in-memory tree. Hooks let tests hold or watch operations.
class MemFs : public RawFileSystem {
 public:
  MemFs();
  // Called before a READ is answered; a status other than OK is the answer.
  std::function<Status(Cancel, const ReadIn*)> readHook;
  // Called when a handle is released.
  std::function<void(const ReleaseIn*)> releaseHook;
  // Entry and attribute timeouts in nanoseconds.
  int64_t timeout = 0;
  // Open replies keep the kernel's page cache.
  bool keepCache = false;

  // Creates or replaces a regular file below the root; returns its node id.
  uint64_t Put(const std::string& name, const std::string& content);
  void SetContent(uint64_t node, const std::string& content);
  // Drops a name from the root.
  void Remove(const std::string& name);

  Status GetAttr(Cancel, const GetAttrIn*, AttrOut*) override;
  Status SetAttr(Cancel, const SetAttrIn*, AttrOut*) override;
  Status Lookup(Cancel, const InHeader*, std::string_view, EntryOut*) override;
  Status Mkdir(Cancel, const MkdirIn*, std::string_view, EntryOut*) override;
  Status Create(Cancel, const CreateIn*, std::string_view, CreateOut*) override;
  Status Open(Cancel, const OpenIn*, OpenOut*) override;
  Status OpenDir(Cancel, const OpenIn*, OpenOut*) override;
  std::pair<std::unique_ptr<ReadResult>, Status> Read(Cancel, const ReadIn*, std::span<uint8_t>) override;
  Status ReadDir(Cancel, const ReadIn*, DirEntryList*) override;
  std::pair<std::string, Status> Readlink(Cancel, const InHeader*) override;
  void Release(Cancel, const ReleaseIn*) override;
  void ReleaseDir(const ReleaseIn*) override {}
  Status Rename(Cancel, const RenameIn*, std::string_view, std::string_view) override;
  Status Rmdir(Cancel, const InHeader*, std::string_view) override;
  Status Unlink(Cancel, const InHeader*, std::string_view) override;
  Status Symlink(Cancel, const InHeader*, std::string_view, std::string_view, EntryOut*) override;
  std::pair<uint32_t, Status> Write(Cancel, const WriteIn*, std::span<const uint8_t>) override;
  Status Flush(Cancel, const FlushIn*) override { return OK; }
  Status Fsync(Cancel, const FsyncIn*) override { return OK; }
  Status StatFs(Cancel, const InHeader*, StatfsOut*) override { return OK; }
  std::string String() const override { return "memfs"; }

 private:
  struct Node {
    uint32_t mode = 0;
    std::string data;
    std::map<std::string, uint64_t, std::less<>> children;
    uint32_t nlink = 1;
    TimePoint mtime;
  };
  Status entryLocked(uint64_t id, EntryOut* out);
  void attrLocked(uint64_t id, Attr* a);
  uint64_t addLocked(uint64_t parent, std::string_view name, uint32_t mode);
  Status removeName(uint64_t parent, std::string_view name, bool folder);

  std::mutex mu_;
  std::unordered_map<uint64_t, Node> nodes_;
  uint64_t next_ = 2;
  uint64_t nextFh_ = 1;
};

}  // namespace norvak::fuse::fusetest
