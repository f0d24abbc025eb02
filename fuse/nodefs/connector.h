// The node tree: Inodes wrapping a file system's Nodes, the connector that hands the
// kernel their node ids and keeps its lookup counts, sub-mounts, path walks inside the
// process, and cache invalidations. The connector is also the FUSE server's raw file
// system: each kernel request becomes calls on Inodes, Nodes and open Files.
//
// Lock order: the connector's lookup lock, tree locks nearer the root first, an Inode's
// open-files lock, a handle map's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "fuse/api.h"
#include "fuse/nodefs/api.h"
#include "fuse/nodefs/handlemap.h"

namespace norvak::fuse {
class Server;
}

namespace norvak::fuse::nodefs {

class FileSystemConnector;
struct fileSystemMount;
class connectorDir;

// What the library keeps for each file handle it gives out.
struct openedFile : Handled, File {
  nodefs::WithFlags WithFlags;  // the innermost file, merged reply flags and descriptions
  std::unique_ptr<connectorDir> dir;  // the listing of an open directory

  Status Allocate(uint64_t off, uint64_t size, uint32_t mode) override;
  Status Chmod(uint32_t perms) override;
  Status Chown(uint32_t uid, uint32_t gid) override;
  Status Flush() override;
  Status Fsync(int flags) override;
  Status GetAttr(Attr* out) override;
  Status GetLk(uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out) override;
  nodefs::File* InnerFile() override { return WithFlags.File.get(); }
  std::pair<std::unique_ptr<ReadResult>, Status> Read(std::span<uint8_t> dest, int64_t off) override;
  void Release() override;
  void SetInode(nodefs::Inode* inode) override;
  Status SetLk(uint64_t owner, const FileLock* lk, uint32_t flags) override;
  Status SetLkw(uint64_t owner, const FileLock* lk, uint32_t flags) override;
  std::string String() override;
  Status Truncate(uint64_t size) override;
  Status Utimens(OptionalTime atime, OptionalTime mtime) override;
  std::pair<uint32_t, Status> Write(std::span<const uint8_t> data, int64_t off) override;
  ~openedFile() override;
};

class Inode : public Handled, public std::enable_shared_from_this<Inode> {
 public:
  using ChildTable = std::map<std::string, std::shared_ptr<Inode>, std::less<>>;

  // Use NewChild, or FileSystemConnector's construction and Mount.
  Inode(bool isDir, std::shared_ptr<nodefs::Node> fsi);
  ~Inode();

  nodefs::Node* Node() const { return fsInode_.get(); }
  bool IsDir() const { return children_ != nullptr; }
  std::string String() const;

  // Makes an Inode for fsi in this Inode's mount and adds it under name.
  std::shared_ptr<Inode> NewChild(std::string_view name, bool isDir, std::shared_ptr<nodefs::Node> fsi);
  std::shared_ptr<Inode> GetChild(std::string_view name);
  void AddChild(std::string_view name, std::shared_ptr<Inode> child);
  std::shared_ptr<Inode> RmChild(std::string_view name);
  ChildTable Children();
  // The children of the same mount (mount roots left out).
  ChildTable FsChildren();
  // One parent and the name under it; none for a mount root or a detached Inode.
  std::optional<std::pair<std::shared_ptr<Inode>, std::string>> Parent();
  // The open files whose open flags share a bit with mask; all of them for mask 0.
  std::vector<nodefs::WithFlags> Files(uint32_t mask);
  // One open file, preferring the last one opened for writing.
  std::shared_ptr<nodefs::File> AnyFile();

 private:
  friend class FileSystemConnector;
  friend struct fileSystemMount;
  friend class connectorDir;

  struct parentData {
    std::weak_ptr<Inode> parent;
    const Inode* key;
    std::string name;
  };

  void addChild(std::string_view name, std::shared_ptr<Inode> child);
  std::shared_ptr<Inode> rmChild(std::string_view name);
  bool canUnmount();
  std::vector<DirEntry> getMountDirEntries();
  TreeWatcher* watcher() const;

  std::mutex openFilesMutex_;
  std::vector<std::shared_ptr<openedFile>> openFiles_;
  std::shared_ptr<nodefs::Node> fsInode_;
  std::shared_ptr<fileSystemMount> mount_;
  std::unique_ptr<ChildTable> children_;  // present for directories only
  std::vector<parentData> parents_;
  std::shared_ptr<fileSystemMount> mountPoint_;  // set on mount roots only
};

// One mounted node file system.
struct fileSystemMount {
  Inode* mountInode = nullptr;   // the mount's root; cleared when it is unmounted
  Inode* parentInode = nullptr;  // the Inode it is mounted on; none for the connector's root
  std::shared_ptr<const Options> options;
  std::shared_mutex treeLock;  // children and parents of every Inode of this mount
  HandleMap<openedFile> openFiles;
  FileSystemConnector* connector = nullptr;

  std::pair<uint64_t, std::shared_ptr<openedFile>> registerFileHandle(Inode* node, std::unique_ptr<connectorDir> dir,
                                                                      std::shared_ptr<File> f, uint32_t flags);
  std::shared_ptr<openedFile> getOpenedFile(uint64_t h);
  std::shared_ptr<openedFile> unregisterFileHandle(uint64_t h, Inode* node);

  void fillEntry(EntryOut* out) const;
  void fillAttr(AttrOut* out, uint64_t nodeId) const;
  bool negativeEntry(EntryOut* out) const;
  void setOwner(Attr* attr) const;
};

class FileSystemConnector : public RawFileSystem {
 public:
  FileSystemConnector(std::shared_ptr<nodefs::Node> root, std::shared_ptr<const Options> opts);
  ~FileSystemConnector() override;

  RawFileSystem* RawFS() { return this; }
  fuse::Server* Server() const { return server_; }
  void SetDebug(bool on) override { debug_ = on; }
  size_t InodeHandleCount() const { return inodeMap_.Count(); }
  Inode* RootInode() const { return rootNode_.get(); }
  // Where log lines go; standard error unless set before use.
  void SetLogger(Logger l) { log_ = std::move(l); }

  // The deepest Inode the tree already holds along path and the components that remain.
  std::pair<std::shared_ptr<Inode>, std::vector<std::string>> Node(Inode* start, std::string_view path);
  // The Inode for path, asking the Nodes for names the tree does not hold.
  std::shared_ptr<Inode> LookupNode(Inode* start, std::string_view path);
  Status Mount(Inode* parent, std::string_view name, std::shared_ptr<nodefs::Node> root,
               std::shared_ptr<const Options> opts);
  Status Unmount(Inode* node) { return Unmount(base::Context::Background(), node); }
  // ctx ends only the wait for the kernel's FORGET; the submount goes either way.
  Status Unmount(const base::Context& ctx, Inode* node);

  Status FileNotify(Inode* node, int64_t off, int64_t length);
  Status FileNotifyStoreCache(Inode* node, int64_t off, std::span<const uint8_t> data);
  std::pair<int, Status> FileRetrieveCache(Inode* node, int64_t off, std::span<uint8_t> dest);
  Status EntryNotify(Inode* dir, std::string_view name);
  Status DeleteNotify(Inode* dir, Inode* child, std::string_view name);

  // The node id of an Inode for the kernel: 1 for the root, 0 while the kernel does not know it.
  uint64_t nodeId(const Inode* node) const;

  // The raw file system.
  Status Access(Cancel, const AccessIn*) override;
  std::pair<uint32_t, Status> CopyFileRange(Cancel, const CopyFileRangeIn*) override { return {0, ENOSYS}; }
  Status Create(Cancel, const CreateIn*, std::string_view, CreateOut*) override;
  Status Fallocate(Cancel, const FallocateIn*) override;
  Status Flush(Cancel, const FlushIn*) override;
  void Forget(uint64_t nodeid, uint64_t nlookup) override;
  Status Fsync(Cancel, const FsyncIn*) override;
  Status FsyncDir(Cancel, const FsyncIn*) override { return ENOSYS; }
  Status GetAttr(Cancel, const GetAttrIn*, AttrOut*) override;
  Status GetLk(Cancel, const LkIn*, LkOut*) override;
  std::pair<uint32_t, Status> GetXAttr(Cancel, const InHeader*, std::string_view, std::span<uint8_t>) override;
  void Init(fuse::Server* server) override;
  Status Link(Cancel, const LinkIn*, std::string_view, EntryOut*) override;
  std::pair<uint32_t, Status> ListXAttr(Cancel, const InHeader*, std::span<uint8_t>) override;
  Status Lookup(Cancel, const InHeader*, std::string_view, EntryOut*) override;
  Status Lseek(Cancel, const LseekIn*, LseekOut*) override { return ENOSYS; }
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
  Status SetLk(Cancel, const LkIn*) override;
  Status SetLkw(Cancel, const LkIn*) override;
  Status SetXAttr(Cancel, const SetXAttrIn*, std::string_view, std::span<const uint8_t>) override;
  Status StatFs(Cancel, const InHeader*, StatfsOut*) override;
  std::string String() const override;
  Status Symlink(Cancel, const InHeader*, std::string_view, std::string_view, EntryOut*) override;
  Status Unlink(Cancel, const InHeader*, std::string_view) override;
  std::pair<uint32_t, Status> Write(Cancel, const WriteIn*, std::span<const uint8_t>) override;

 private:
  friend class connectorDir;
  friend struct fileSystemMount;

  std::shared_ptr<Inode> toInode(uint64_t nodeid) const;
  std::pair<uint64_t, uint64_t> lookupUpdate(const std::shared_ptr<Inode>& node);
  void forgetUpdate(uint64_t nodeid, uint64_t count);
  std::pair<std::shared_ptr<Inode>, Status> internalLookup(const CancelSignal* cancel, Attr* out, Inode* parent,
                                                           std::string_view name, const InHeader& header);
  std::shared_ptr<Inode> lookupMountUpdate(Attr* out, fileSystemMount* mount);
  // The entry of child, with its attributes asked of file when given; the status of that question.
  Status childLookup(EntryOut* out, const std::shared_ptr<Inode>& child, Context* ctx, File* file = nullptr);
  Status entryReply(Inode* parent, std::pair<std::shared_ptr<Inode>, Status> made, EntryOut* out, Context* ctx);
  void mountRoot(const std::shared_ptr<Options const>& opts);
  std::shared_ptr<fileSystemMount> mountFs(Inode* node, std::shared_ptr<const Options> opts);
  void logf(std::string line) const;

  bool debug_ = false;
  fuse::Server* server_ = nullptr;
  HandleMap<Inode> inodeMap_;
  std::shared_ptr<Inode> rootNode_;
  std::shared_mutex lookupLock_;
  Logger log_;
};

// A connector over root with opts, or with one-second timeouts and the process's own
// owner when opts is nullptr.
std::unique_ptr<FileSystemConnector> NewFileSystemConnector(std::shared_ptr<nodefs::Node> root,
                                                            std::shared_ptr<const Options> opts = nullptr);

// Pages one directory handle's listing out to READDIR and READDIRPLUS: the Node lists the
// directory once per pass from offset 0.
class connectorDir {
 public:
  connectorDir(nodefs::Node* node, Inode* inode, FileSystemConnector* rawFS)
      : node_(node), inode_(inode), rawFS_(rawFS) {}
  Status ReadDir(Cancel cancel, const ReadIn* in, DirEntryList* out);
  Status ReadDirPlus(Cancel cancel, const ReadIn* in, DirEntryList* out);

 private:
  Status prepare(Cancel cancel, const ReadIn* in);

  nodefs::Node* node_;
  Inode* inode_;
  FileSystemConnector* rawFS_;
  std::mutex mu_;
  std::optional<std::vector<DirEntry>> stream_;
};

// Builds the per-request context handed to Nodes.
Context NewContext(const InHeader& header, const CancelSignal* cancel);

}  // namespace norvak::fuse::nodefs
