// The node API: a file system written as a tree of node objects. Each node object derives
// from Inode and implements the capability interfaces of what it can do; the bridge asks
// for a capability at each request and answers with a default when the node lacks it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "fuse/api.h"
#include "fuse/server.h"
#include "fuse/types.h"

namespace norvak::fuse::fs {

class Inode;
class rawBridge;

// Linux error numbers; 0 is success.
using Errno = Status;

// The identity of an inode, fixed for its life.
struct StableAttr {
  uint32_t Mode = 0;  // the file-type bits only
  uint64_t Ino = 0;
  uint64_t Gen = 0;
  bool Reserved() const { return Ino == ~uint64_t(0); }
  bool operator==(const StableAttr&) const = default;
};

struct StableAttrHash {
  size_t operator()(const StableAttr& a) const {
    return std::hash<uint64_t>()(a.Ino) ^ (std::hash<uint64_t>()(a.Gen) * 31) ^ (size_t(a.Mode) << 7);
  }
};

// What the bridge sends cache notifications to: the FUSE server once it serves the tree.
class ServerCallbacks {
 public:
  virtual ~ServerCallbacks() = default;
  virtual Status DeleteNotify(uint64_t parent, uint64_t child, std::string_view name) = 0;
  virtual Status EntryNotify(uint64_t parent, std::string_view name) = 0;
  virtual Status InodeNotify(uint64_t node, int64_t off, int64_t length) = 0;
  virtual Status InodeNotifyStoreCache(uint64_t node, int64_t offset, std::span<const uint8_t> data) = 0;
  virtual std::pair<int, Status> InodeRetrieveCache(uint64_t node, int64_t offset, std::span<uint8_t> dest) = 0;
};

// An open file a node's Open or Create returns; what it can do are the File* capabilities.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
};

// Directory contents, read in order: HasNext, Next, and Close at the end.
class DirStream {
 public:
  virtual ~DirStream() = default;
  virtual bool HasNext() = 0;
  virtual std::pair<DirEntry, Errno> Next() = 0;
  virtual void Close() = 0;
};

// A stream over a fixed list of entries.
std::unique_ptr<DirStream> NewListDirStream(std::vector<DirEntry> entries);

struct Options {
  fuse::MountOptions MountOptions;
  std::optional<std::chrono::nanoseconds> EntryTimeout;
  std::optional<std::chrono::nanoseconds> AttrTimeout;
  std::optional<std::chrono::nanoseconds> NegativeTimeout;
  // 0 means 2^63.
  uint64_t FirstAutomaticIno = 0;
  // Called once when the bridge is built, instead of the root's own OnAdd.
  std::function<void(Context&)> OnAdd;
  // When false, attributes without any permission bits get default ones.
  bool NullPermissions = false;
  uint32_t UID = 0;  // replaces an owner uid of 0 when non-zero
  uint32_t GID = 0;
  std::shared_ptr<fs::ServerCallbacks> ServerCallbacks;
  fuse::Logger Logger;
  std::optional<StableAttr> RootStableAttr;
};

// One node of the tree; file systems derive their node objects from it.
class Inode : public std::enable_shared_from_this<Inode> {
 public:
  Inode() = default;
  virtual ~Inode();
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  fs::StableAttr StableAttr() const { return stableAttr_; }
  uint32_t Mode() const { return stableAttr_.Mode; }
  bool IsDir() const { return (stableAttr_.Mode & S_IFMT) == S_IFDIR; }
  Inode* Root() const;
  bool IsRoot() const { return Root() == this; }
  Inode* EmbeddedInode() { return this; }
  Inode* Operations() { return this; }
  std::string String();

  // A child inode for node, bound to this inode's bridge but not yet known to the kernel.
  std::shared_ptr<Inode> NewInode(Context& ctx, std::shared_ptr<Inode> node, fs::StableAttr attr);
  std::shared_ptr<Inode> NewPersistentInode(Context& ctx, std::shared_ptr<Inode> node, fs::StableAttr attr);
  void ForgetPersistent();
  bool Forgotten();

  // The path from root, or from the topmost ancestor when root is nullptr.
  std::string Path(Inode* root);
  std::shared_ptr<Inode> GetChild(std::string_view name);
  std::map<std::string, std::shared_ptr<Inode>> Children();
  // The newest parent link: its name and the parent, or ("", nullptr).
  std::pair<std::string, std::shared_ptr<Inode>> Parent();

  bool AddChild(std::string_view name, std::shared_ptr<Inode> child, bool overwrite);
  // (success, live)
  std::pair<bool, bool> RmChild(const std::vector<std::string>& names);
  bool MvChild(std::string_view old, Inode* newParent, std::string_view newName, bool overwrite);
  void ExchangeChild(std::string_view old, Inode* newParent, std::string_view newName);
  void RmAllChildren();

  Errno NotifyEntry(std::string_view name);
  Errno NotifyDelete(std::string_view name, Inode* child);
  Errno NotifyContent(int64_t off, int64_t sz);
  Errno WriteCache(int64_t offset, std::span<const uint8_t> data);
  std::pair<int, Errno> ReadCache(int64_t offset, std::span<uint8_t> dest);

  uint64_t nodeId() const { return nodeId_; }

 private:
  friend class rawBridge;
  friend void lockNodes(std::vector<Inode*>& ns);
  friend void unlockNodes(std::vector<Inode*>& ns);
  friend void lockNode2(Inode* a, Inode* b);
  friend void unlockNode2(Inode* a, Inode* b);
  friend struct inodeChildren;
  friend class BridgeTest;

  struct parentData {
    std::string name;
    Inode* parent = nullptr;
    std::weak_ptr<Inode> ref;
    bool operator==(const parentData& o) const { return name == o.name && parent == o.parent; }
  };
  struct parentHash {
    size_t operator()(const parentData& p) const {
      return std::hash<std::string>()(p.name) ^ std::hash<const void*>()(p.parent);
    }
  };
  struct inodeParents {
    std::optional<parentData> newest;
    std::unordered_set<parentData, parentHash> other;
    void add(parentData p);
    void erase(const parentData& p);
    std::optional<parentData> get() const { return newest; }
    std::vector<parentData> all() const;
    size_t count() const { return newest ? 1 + other.size() : 0; }
    void clear() {
      newest.reset();
      other.clear();
    }
  };
  struct childEntry {
    std::string Name;
    std::shared_ptr<fs::Inode> Inode;
  };

 public:
  // The children of one inode: entries in insertion order, holes left by removals until
  // the next compaction. Exposed for tests of its growth.
  struct inodeChildren {
    std::unique_ptr<std::unordered_map<std::string, size_t>> childrenMap;
    std::vector<childEntry> children;
    size_t cap = 0;

    void init() { childrenMap = std::make_unique<std::unordered_map<std::string, size_t>>(); }
    std::shared_ptr<fs::Inode> get(std::string_view name) const;
    void set(fs::Inode* parent, const std::string& name, std::shared_ptr<fs::Inode> child);
    void del(fs::Inode* parent, std::string_view name);
    size_t len() const { return childrenMap ? childrenMap->size() : 0; }
    std::map<std::string, std::shared_ptr<fs::Inode>> toMap() const;
    std::vector<childEntry> list() const;
    void compact();
    std::string String() const;
  };

 private:
  void setEntry(const std::string& name, std::shared_ptr<Inode> child);
  void setEntryOut(EntryOut* out) const;
  // (forgotten, live)
  std::pair<bool, bool> removeRef(uint64_t nlookup, bool dropPersistence);
  bool liveLocked() const { return lookupCount_ > 0 || children_.len() > 0 || persistent_; }
  ServerCallbacks* server() const;

  fs::StableAttr stableAttr_;
  rawBridge* bridge_ = nullptr;
  uint64_t nodeId_ = 0;
  std::vector<uint32_t> openFiles_;  // guarded by the bridge's lock

  std::mutex mu_;
  bool persistent_ = false;
  uint32_t changeCounter_ = 0;
  uint64_t lookupCount_ = 0;
  inodeChildren children_;
  inodeParents parents_;
};

void lockNodes(std::vector<Inode*>& ns);
void unlockNodes(std::vector<Inode*>& ns);
void lockNode2(Inode* a, Inode* b);
void unlockNode2(Inode* a, Inode* b);

// Capabilities of a node object. Context carries the caller and the request's cancel signal.
struct NodeOnAdder { virtual void OnAdd(Context& ctx) = 0; };
struct NodeLookuper {
  virtual std::pair<std::shared_ptr<Inode>, Errno> Lookup(Context& ctx, std::string_view name, EntryOut* out) = 0;
};
struct NodeGetattrer { virtual Errno Getattr(Context& ctx, FileHandle* f, AttrOut* out) = 0; };
struct NodeSetattrer { virtual Errno Setattr(Context& ctx, FileHandle* f, const SetAttrIn* in, AttrOut* out) = 0; };
struct NodeMkdirer {
  virtual std::pair<std::shared_ptr<Inode>, Errno> Mkdir(Context& ctx, std::string_view name, uint32_t mode,
                                                         EntryOut* out) = 0;
};
struct NodeMknoder {
  virtual std::pair<std::shared_ptr<Inode>, Errno> Mknod(Context& ctx, std::string_view name, uint32_t mode,
                                                         uint32_t dev, EntryOut* out) = 0;
};
struct CreateResult {
  std::shared_ptr<Inode> node;
  std::shared_ptr<FileHandle> fh;
  uint32_t fuseFlags = 0;
  Errno errno_ = OK;
};
struct NodeCreater {
  virtual CreateResult Create(Context& ctx, std::string_view name, uint32_t flags, uint32_t mode, EntryOut* out) = 0;
};
struct NodeSymlinker {
  virtual std::pair<std::shared_ptr<Inode>, Errno> Symlink(Context& ctx, std::string_view target,
                                                           std::string_view name, EntryOut* out) = 0;
};
struct NodeLinker {
  virtual std::pair<std::shared_ptr<Inode>, Errno> Link(Context& ctx, Inode* target, std::string_view name,
                                                        EntryOut* out) = 0;
};
struct NodeRmdirer { virtual Errno Rmdir(Context& ctx, std::string_view name) = 0; };
struct NodeUnlinker { virtual Errno Unlink(Context& ctx, std::string_view name) = 0; };
struct NodeRenamer {
  virtual Errno Rename(Context& ctx, std::string_view name, Inode* newParent, std::string_view newName,
                       uint32_t flags) = 0;
};
struct NodeReadlinker { virtual std::pair<std::string, Errno> Readlink(Context& ctx) = 0; };
struct NodeAccesser { virtual Errno Access(Context& ctx, uint32_t mask) = 0; };
struct NodeGetxattrer {
  virtual std::pair<uint32_t, Errno> Getxattr(Context& ctx, std::string_view attr, std::span<uint8_t> dest) = 0;
};
struct NodeListxattrer { virtual std::pair<uint32_t, Errno> Listxattr(Context& ctx, std::span<uint8_t> dest) = 0; };
struct NodeSetxattrer {
  virtual Errno Setxattr(Context& ctx, std::string_view attr, std::span<const uint8_t> data, uint32_t flags) = 0;
};
struct NodeRemovexattrer { virtual Errno Removexattr(Context& ctx, std::string_view attr) = 0; };
struct OpenResult {
  std::shared_ptr<FileHandle> fh;
  uint32_t fuseFlags = 0;
  Errno errno_ = OK;
};
struct NodeOpener { virtual OpenResult Open(Context& ctx, uint32_t flags) = 0; };
struct NodeReader {
  virtual std::pair<std::unique_ptr<ReadResult>, Errno> Read(Context& ctx, FileHandle* f, std::span<uint8_t> dest,
                                                             int64_t off) = 0;
};
struct NodeWriter {
  virtual std::pair<uint32_t, Errno> Write(Context& ctx, FileHandle* f, std::span<const uint8_t> data,
                                           int64_t off) = 0;
};
struct NodeGetlker {
  virtual Errno Getlk(Context& ctx, FileHandle* f, uint64_t owner, const FileLock* lk, uint32_t flags,
                      FileLock* out) = 0;
};
struct NodeSetlker {
  virtual Errno Setlk(Context& ctx, FileHandle* f, uint64_t owner, const FileLock* lk, uint32_t flags) = 0;
};
struct NodeSetlkwer {
  virtual Errno Setlkw(Context& ctx, FileHandle* f, uint64_t owner, const FileLock* lk, uint32_t flags) = 0;
};
struct NodeReleaser { virtual Errno Release(Context& ctx, FileHandle* f) = 0; };
struct NodeFlusher { virtual Errno Flush(Context& ctx, FileHandle* f) = 0; };
struct NodeFsyncer { virtual Errno Fsync(Context& ctx, FileHandle* f, uint32_t flags) = 0; };
struct NodeAllocater {
  virtual Errno Allocate(Context& ctx, FileHandle* f, uint64_t off, uint64_t size, uint32_t mode) = 0;
};
struct NodeOpendirer { virtual Errno Opendir(Context& ctx) = 0; };
struct NodeReaddirer { virtual std::pair<std::unique_ptr<DirStream>, Errno> Readdir(Context& ctx) = 0; };
struct NodeStatfser { virtual Errno Statfs(Context& ctx, StatfsOut* out) = 0; };
struct NodeCopyFileRanger {
  virtual std::pair<uint32_t, Errno> CopyFileRange(Context& ctx, FileHandle* fhIn, uint64_t offIn, Inode* out,
                                                   FileHandle* fhOut, uint64_t offOut, uint64_t len,
                                                   uint64_t flags) = 0;
};
struct NodeLseeker {
  virtual std::pair<uint64_t, Errno> Lseek(Context& ctx, FileHandle* f, uint64_t off, uint32_t whence) = 0;
};

struct FileGetattrer { virtual Errno Getattr(Context& ctx, AttrOut* out) = 0; };
struct FileSetattrer { virtual Errno Setattr(Context& ctx, const SetAttrIn* in, AttrOut* out) = 0; };
struct FileReader {
  virtual std::pair<std::unique_ptr<ReadResult>, Errno> Read(Context& ctx, std::span<uint8_t> dest, int64_t off) = 0;
};
struct FileWriter {
  virtual std::pair<uint32_t, Errno> Write(Context& ctx, std::span<const uint8_t> data, int64_t off) = 0;
};
struct FileGetlker {
  virtual Errno Getlk(Context& ctx, uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out) = 0;
};
struct FileSetlker { virtual Errno Setlk(Context& ctx, uint64_t owner, const FileLock* lk, uint32_t flags) = 0; };
struct FileSetlkwer { virtual Errno Setlkw(Context& ctx, uint64_t owner, const FileLock* lk, uint32_t flags) = 0; };
struct FileReleaser { virtual Errno Release(Context& ctx) = 0; };
struct FileFlusher { virtual Errno Flush(Context& ctx) = 0; };
struct FileFsyncer { virtual Errno Fsync(Context& ctx, uint32_t flags) = 0; };
struct FileAllocater { virtual Errno Allocate(Context& ctx, uint64_t off, uint64_t size, uint32_t mode) = 0; };
struct FileLseeker { virtual std::pair<uint64_t, Errno> Lseek(Context& ctx, uint64_t off, uint32_t whence) = 0; };

// The bridge over root, as the raw file system a FUSE server serves.
std::unique_ptr<RawFileSystem> NewNodeFS(std::shared_ptr<Inode> root, const Options& opts);

// A mounted, served tree. Unmounting through server() ends the request loop.
class MountedFS {
 public:
  ~MountedFS();
  Server* server() const { return server_.get(); }
  base::Error Unmount();

 private:
  friend base::Result<std::unique_ptr<MountedFS>> Mount(const std::string& dir, std::shared_ptr<Inode> root,
                                                        const Options* opts);
  std::unique_ptr<RawFileSystem> bridge_;
  std::unique_ptr<Server> server_;
  base::Task serve_;
};

// Builds the bridge over root, mounts it on dir, serves it and waits until the mount answers.
base::Result<std::unique_ptr<MountedFS>> Mount(const std::string& dir, std::shared_ptr<Inode> root,
                                               const Options* opts = nullptr);

// A regular file whose whole content is in memory.
class MemRegularFile : public Inode,
                       public NodeOpener,
                       public NodeReader,
                       public NodeWriter,
                       public NodeGetattrer,
                       public NodeSetattrer,
                       public NodeFlusher {
 public:
  OpenResult Open(Context& ctx, uint32_t flags) override;
  std::pair<std::unique_ptr<ReadResult>, Errno> Read(Context& ctx, FileHandle* f, std::span<uint8_t> dest,
                                                     int64_t off) override;
  std::pair<uint32_t, Errno> Write(Context& ctx, FileHandle* f, std::span<const uint8_t> data, int64_t off) override;
  Errno Getattr(Context& ctx, FileHandle* f, AttrOut* out) override;
  Errno Setattr(Context& ctx, FileHandle* f, const SetAttrIn* in, AttrOut* out) override;
  Errno Flush(Context& ctx, FileHandle* f) override;

  std::mutex mu;
  std::vector<uint8_t> Data;
  struct fuse::Attr Attr {};
};

}  // namespace norvak::fuse::fs
