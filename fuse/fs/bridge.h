// The node API's request bridge: the raw file system the FUSE server dispatches to. It
// numbers the inodes the kernel knows, keeps the open handles, and fills every reply.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fuse/fs/fs.h"

namespace norvak::fuse::fs {

// Counts operations that borrowed a handle their request did not name.
struct waitGroup {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Borrowers add 1 before using the entry and take it off afterwards.
  int n = 0;
  void add(int d) {
    std::lock_guard l(mu);
    n += d;
    if (n == 0) cv.notify_all();
  }
  // Returns at once when the count is already 0. It does not stop a later add, so the handle must
  // first be taken off its node's open list, where it could still be found and borrowed.
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return n == 0; });
  }
};

// One slot of the handle table. Slots are reused after release rather than destroyed, so whatever
// a handle leaves behind must be reset before its number is given out again.
struct fileEntry {
  // Null for directory handles and for slot 0.
  std::shared_ptr<FileHandle> file;
  // Position of this handle in its node's openFiles_, guarded by the bridge's mu_. It lets a
  // release remove the handle without a search.
  uint32_t nodeIndex = 0;
  std::mutex mu;  // the directory fields below
  std::unique_ptr<DirStream> dirStream;
  // True while something read from dirStream has not been delivered: an error if overflowErrno is
  // set, otherwise the entry in overflow.
  bool hasOverflow = false;
  DirEntry overflow;
  Errno overflowErrno = OK;
  // Entries delivered or skipped since the stream was opened, matching the offset the kernel sends
  // next. A kept-back entry is not counted until a reply carries it.
  uint64_t dirOffset = 0;
  // A release waits for this to reach 0 before the slot becomes free.
  waitGroup wg;
};

// Requests name nodes and handles by number; inode turns these into objects under mu_ and the
// request then works without that lock. Code that needs node locks together with mu_ takes the
// node locks first, as addNewChild does, or two requests could deadlock.
class rawBridge : public RawFileSystem {
 public:
  rawBridge(std::shared_ptr<Inode> root, const Options& opts);
  ~rawBridge() override;

  std::shared_ptr<Inode> newInode(Context& ctx, std::shared_ptr<Inode> node, StableAttr attr, bool persistent);
  void logf(const std::string& line) const;

  Status Access(Cancel, const AccessIn*) override;
  std::pair<uint32_t, Status> CopyFileRange(Cancel, const CopyFileRangeIn*) override;
  Status Create(Cancel, const CreateIn*, std::string_view, CreateOut*) override;
  Status Fallocate(Cancel, const FallocateIn*) override;
  Status Flush(Cancel, const FlushIn*) override;
  void Forget(uint64_t nodeid, uint64_t nlookup) override;
  Status Fsync(Cancel, const FsyncIn*) override;
  Status FsyncDir(Cancel, const FsyncIn*) override;
  Status GetAttr(Cancel, const GetAttrIn*, AttrOut*) override;
  Status GetLk(Cancel, const LkIn*, LkOut*) override;
  std::pair<uint32_t, Status> GetXAttr(Cancel, const InHeader*, std::string_view, std::span<uint8_t>) override;
  void Init(Server* server) override;
  Status Link(Cancel, const LinkIn*, std::string_view, EntryOut*) override;
  std::pair<uint32_t, Status> ListXAttr(Cancel, const InHeader*, std::span<uint8_t>) override;
  Status Lookup(Cancel, const InHeader*, std::string_view, EntryOut*) override;
  Status Lseek(Cancel, const LseekIn*, LseekOut*) override;
  Status Mkdir(Cancel, const MkdirIn*, std::string_view, EntryOut*) override;
  Status Mknod(Cancel, const MknodIn*, std::string_view, EntryOut*) override;
  Status Open(Cancel, const OpenIn*, OpenOut*) override;
  Status OpenDir(Cancel, const OpenIn*, OpenOut*) override;
  std::pair<std::unique_ptr<ReadResult>, Status> Read(Cancel, const ReadIn*, std::span<uint8_t>) override;
  Status ReadDir(Cancel, const ReadIn*, DirEntryList*) override;
  Status ReadDirPlus(Cancel, const ReadIn*, DirEntryList*) override;
  std::pair<std::string, Status> Readlink(Cancel, const InHeader*) override;
  void Release(Cancel, const ReleaseIn*) override;
  void ReleaseDir(const ReleaseIn*) override;
  Status RemoveXAttr(Cancel, const InHeader*, std::string_view) override;
  Status Rename(Cancel, const RenameIn*, std::string_view, std::string_view) override;
  Status Rmdir(Cancel, const InHeader*, std::string_view) override;
  Status SetAttr(Cancel, const SetAttrIn*, AttrOut*) override;
  void SetDebug(bool) override {}
  Status SetLk(Cancel, const LkIn*) override;
  Status SetLkw(Cancel, const LkIn*) override;
  Status SetXAttr(Cancel, const SetXAttrIn*, std::string_view, std::span<const uint8_t>) override;
  Status StatFs(Cancel, const InHeader*, StatfsOut*) override;
  std::string String() const override { return "rawBridge"; }
  Status Symlink(Cancel, const InHeader*, std::string_view, std::string_view, EntryOut*) override;
  Status Unlink(Cancel, const InHeader*, std::string_view) override;
  std::pair<uint32_t, Status> Write(Cancel, const WriteIn*, std::span<const uint8_t>) override;

 private:
  friend class Inode;
  friend class BridgeTest;
  friend class serverCallbacks;

  std::pair<std::shared_ptr<Inode>, fileEntry*> inode(uint64_t id, uint64_t fh);
  std::pair<std::shared_ptr<Inode>, uint32_t> addNewChild(Inode* parent, std::string_view name,
                                                          std::shared_ptr<Inode> child,
                                                          std::shared_ptr<FileHandle> file, uint32_t openFlags,
                                                          EntryOut* out);
  uint32_t registerFile(Inode* node, std::shared_ptr<FileHandle> f);
  std::pair<std::shared_ptr<Inode>, fileEntry*> releaseFileEntry(uint64_t nodeid, uint64_t fh);
  void setAttr(Attr* a) const;
  void setEntryOutTimeout(EntryOut* out) const;
  void setAttrTimeout(AttrOut* out) const;
  void childFillIns(Inode* child, EntryOut* out) const;
  Errno getattr(Context& ctx, Inode* n, FileHandle* f, AttrOut* out);
  Errno lookup(Context& ctx, Inode* parent, std::string_view name, EntryOut* out, std::shared_ptr<Inode>* child);
  void compactMemory();
  void removeFromTables(Inode* n);
  std::pair<Errno, bool> setStream(Cancel cancel, const ReadIn* in, Inode* n, fileEntry* f);
  std::pair<std::unique_ptr<DirStream>, Errno> getStream(Context& ctx, Inode* n);

  Options options_;
  std::shared_ptr<Inode> root_;
  // Comes from the options at first and is replaced by an adapter for the real server in Init, so
  // it may be null before then.
  std::shared_ptr<ServerCallbacks> server_;
  std::mutex mu_;
  // Finds the registered node for an identity, so repeated lookups of one file end at a single
  // Inode.
  std::unordered_map<StableAttr, std::shared_ptr<Inode>, StableAttrHash> stableAttrs_;
  uint64_t automaticIno_;
  // Holds a strong reference to the nodes the kernel knows by id, which keeps them alive while it
  // may still send requests for them.
  std::unordered_map<uint64_t, std::shared_ptr<Inode>> kernelNodeIds_;
  // Counts upwards, so the id of a forgotten node is not handed to a new one.
  uint64_t nextNodeId_ = 2;
  // Largest size of kernelNodeIds_ seen by addNewChild since the last compaction, which resets it
  // to the current size.
  size_t nodeCountHigh_ = 0;
  // The index is the handle number given to the kernel.
  std::vector<std::unique_ptr<fileEntry>> files_;
  // Handles whose release has finished; registerFile takes from here before it grows files_.
  std::vector<uint32_t> freeFiles_;
};

// Either pointer may be null: the caller's identity or the cancel signal is then left at its
// default.
Context NewContext(const InHeader* header, const CancelSignal* cancel);

}  // namespace norvak::fuse::fs
