// A file system written as operations on path names. The path layer supplies the node
// objects the node tree drives: each node operation becomes a call on the FileSystem with
// the node's path computed from the in-memory tree, and each successful creation, removal,
// rename and link is mirrored in the tree. With ClientInodes, names whose attributes carry
// the same non-zero inode number become one node (hard links).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fuse/nodefs/api.h"
#include "fuse/nodefs/connector.h"

namespace norvak::fuse::pathfs {

using nodefs::OptionalTime;

class PathNodeFs;

// Paths are relative to the mount's root with "/" between components; the root is "".
// ctx is nullptr when the layer calls on its own behalf. Every operation answers ENOSYS
// unless overridden.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Status Access(std::string_view path, uint32_t mode, Context* ctx);
  virtual Status Chmod(std::string_view path, uint32_t mode, Context* ctx);
  virtual Status Chown(std::string_view path, uint32_t uid, uint32_t gid, Context* ctx);
  virtual std::pair<std::shared_ptr<nodefs::File>, Status> Create(std::string_view path, uint32_t flags,
                                                                  uint32_t mode, Context* ctx);
  virtual std::pair<std::optional<Attr>, Status> GetAttr(std::string_view path, Context* ctx);
  virtual std::pair<std::vector<uint8_t>, Status> GetXAttr(std::string_view path, std::string_view attr,
                                                           Context* ctx);
  virtual Status Link(std::string_view oldPath, std::string_view newPath, Context* ctx);
  virtual std::pair<std::vector<std::string>, Status> ListXAttr(std::string_view path, Context* ctx);
  virtual Status Mkdir(std::string_view path, uint32_t mode, Context* ctx);
  virtual Status Mknod(std::string_view path, uint32_t mode, uint32_t dev, Context* ctx);
  virtual void OnMount(PathNodeFs* nodeFs);
  virtual void OnUnmount();
  virtual std::pair<std::shared_ptr<nodefs::File>, Status> Open(std::string_view path, uint32_t flags, Context* ctx);
  virtual std::pair<std::vector<DirEntry>, Status> OpenDir(std::string_view path, Context* ctx);
  virtual std::pair<std::string, Status> Readlink(std::string_view path, Context* ctx);
  virtual Status RemoveXAttr(std::string_view path, std::string_view attr, Context* ctx);
  virtual Status Rename(std::string_view oldPath, std::string_view newPath, Context* ctx);
  virtual Status Rmdir(std::string_view path, Context* ctx);
  virtual void SetDebug(bool debug);
  virtual Status SetXAttr(std::string_view path, std::string_view attr, std::span<const uint8_t> data, int flags,
                          Context* ctx);
  virtual std::optional<StatfsOut> StatFs(std::string_view path);
  virtual std::string String() const;
  virtual Status Symlink(std::string_view value, std::string_view linkName, Context* ctx);
  virtual Status Truncate(std::string_view path, uint64_t size, Context* ctx);
  virtual Status Unlink(std::string_view path, Context* ctx);
  virtual Status Utimens(std::string_view path, OptionalTime atime, OptionalTime mtime, Context* ctx);
  // Whether the caller's change of the path's attributes is one the file system answers by
  // itself, so that no file open on the path is asked first; none by default.
  virtual bool OwnCall(std::string_view path, Context* ctx);
};

struct PathNodeFsOptions {
  // Recognise hard links by inode number, and allow Link.
  bool ClientInodes = false;
  bool Debug = false;
};

class pathInode;

class PathNodeFs {
 public:
  PathNodeFs(std::shared_ptr<FileSystem> fs, PathNodeFsOptions opts);

  // The root node, to be given to a connector.
  std::shared_ptr<nodefs::Node> Root();
  nodefs::FileSystemConnector* Connector() const { return connector_; }
  void SetDebug(bool on) { debug_ = on; }
  std::string String() const;

  // The path of a tree node of this file system.
  std::string Path(nodefs::Inode* node);
  std::pair<std::shared_ptr<nodefs::Inode>, std::vector<std::string>> LastNode(std::string_view path);
  std::shared_ptr<nodefs::Inode> Node(std::string_view path);
  std::shared_ptr<nodefs::Inode> LookupNode(std::string_view path);
  std::vector<nodefs::WithFlags> AllFiles(std::string_view path, uint32_t mask);
  Status Mount(std::string_view path, std::shared_ptr<nodefs::Node> root, std::shared_ptr<const nodefs::Options> opts);
  Status Unmount(std::string_view path);
  Status UnmountNode(nodefs::Inode* node);
  Status FileNotify(std::string_view path, int64_t off, int64_t length);
  Status EntryNotify(std::string_view dir, std::string_view name);
  // Tells the kernel that path changed: an entry invalidation for the first component the
  // tree does not hold, or an inode invalidation for a fully known path.
  Status Notify(std::string_view path);
  void ForgetClientInodes();
  void RereadClientInodes();

 private:
  friend class pathInode;
  struct refCountedInode {
    std::weak_ptr<nodefs::Inode> inode;
    pathInode* node;
    std::atomic<int64_t> refCount;
  };

  std::atomic<bool> debug_{false};
  std::shared_ptr<FileSystem> fs_;
  std::shared_ptr<pathInode> root_;
  nodefs::FileSystemConnector* connector_ = nullptr;
  std::shared_mutex pathLock_;
  std::unordered_map<uint64_t, std::unique_ptr<refCountedInode>> clientInodeMap_;
  PathNodeFsOptions options_;
};

std::shared_ptr<PathNodeFs> NewPathNodeFs(std::shared_ptr<FileSystem> fs, const PathNodeFsOptions* opts = nullptr);

// Whether a caller may access a file with the given owner and permission bits; mask holds
// the requested read (4), write (2) and execute (1) bits.
bool HasAccess(uint32_t callerUid, uint32_t callerGid, uint32_t fileUid, uint32_t fileGid, uint32_t perms,
               uint32_t mask);

class pathInode : public nodefs::Node, public nodefs::TreeWatcher {
 public:
  pathInode(PathNodeFs* pathFs, FileSystem* fs) : pathFs_(pathFs), fs_(fs) {}

  // The node's path, or ".deleted.node{N}" once it can no longer be reached from the root.
  std::string GetPath();

  Status Access(uint32_t mask, Context* ctx) override;
  Status Chmod(nodefs::File* file, uint32_t perms, Context* ctx) override;
  Status Chown(nodefs::File* file, uint32_t uid, uint32_t gid, Context* ctx) override;
  std::tuple<std::shared_ptr<nodefs::File>, std::shared_ptr<nodefs::Inode>, Status> Create(std::string_view name,
                                                                                          uint32_t flags,
                                                                                          uint32_t mode,
                                                                                          Context* ctx) override;
  bool Deletable() override { return true; }
  Status Fallocate(nodefs::File* file, uint64_t off, uint64_t size, uint32_t mode, Context* ctx) override;
  Status GetAttr(Attr* out, nodefs::File* file, Context* ctx) override;
  Status GetLk(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out,
               Context* ctx) override;
  std::pair<std::vector<uint8_t>, Status> GetXAttr(std::string_view attribute, Context* ctx) override;
  std::pair<std::shared_ptr<nodefs::Inode>, Status> Link(std::string_view name, nodefs::Node* existing,
                                                         Context* ctx) override;
  std::pair<std::vector<std::string>, Status> ListXAttr(Context* ctx) override;
  std::pair<std::shared_ptr<nodefs::Inode>, Status> Lookup(Attr* out, std::string_view name, Context* ctx) override;
  std::pair<std::shared_ptr<nodefs::Inode>, Status> Mkdir(std::string_view name, uint32_t mode,
                                                          Context* ctx) override;
  std::pair<std::shared_ptr<nodefs::Inode>, Status> Mknod(std::string_view name, uint32_t mode, uint32_t dev,
                                                          Context* ctx) override;
  void OnForget() override;
  void OnMount(nodefs::FileSystemConnector* conn) override;
  void OnUnmount() override {}
  std::pair<std::shared_ptr<nodefs::File>, Status> Open(uint32_t flags, Context* ctx) override;
  std::pair<std::vector<DirEntry>, Status> OpenDir(Context* ctx) override;
  std::pair<std::unique_ptr<ReadResult>, Status> Read(nodefs::File* file, std::span<uint8_t> dest, int64_t off,
                                                      Context* ctx) override;
  std::pair<std::string, Status> Readlink(Context* ctx) override;
  Status RemoveXAttr(std::string_view attr, Context* ctx) override;
  Status Rename(std::string_view oldName, nodefs::Node* newParent, std::string_view newName,
                Context* ctx) override;
  Status Rmdir(std::string_view name, Context* ctx) override;
  Status SetLk(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, Context* ctx) override;
  Status SetLkw(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, Context* ctx) override;
  Status SetXAttr(std::string_view attr, std::span<const uint8_t> data, int flags, Context* ctx) override;
  std::optional<StatfsOut> StatFs() override;
  std::pair<std::shared_ptr<nodefs::Inode>, Status> Symlink(std::string_view name, std::string_view target,
                                                            Context* ctx) override;
  Status Truncate(nodefs::File* file, uint64_t size, Context* ctx) override;
  Status Unlink(std::string_view name, Context* ctx) override;
  Status Utimens(nodefs::File* file, OptionalTime atime, OptionalTime mtime, Context* ctx) override;
  std::pair<uint32_t, Status> Write(nodefs::File* file, std::span<const uint8_t> data, int64_t off,
                                    Context* ctx) override;

  void OnAdd(nodefs::Inode*, std::string_view) override {}
  void OnRemove(nodefs::Inode* parent, std::string_view name) override;

  uint64_t clientInode() const { return clientInode_; }

 private:
  friend class PathNodeFs;
  std::string childPath(std::string_view name);
  std::shared_ptr<nodefs::Inode> createChild(std::string_view name, bool isDir);
  std::shared_ptr<nodefs::Inode> findChild(const Attr& fi, std::string_view name, std::string_view fullPath);
  void setClientInode(uint64_t ino);
  bool tracksClientInode();
  // The open-file half of Chmod, Chown, Truncate and Utimens; kPathFallback when the path
  // operation must settle it.
  static constexpr Status kPathFallback = Status(-1000);
  template <class Op>
  Status fileFirst(nodefs::File* file, Op op);

  PathNodeFs* pathFs_;
  FileSystem* fs_;
  uint64_t clientInode_ = 0;  // guarded by the owner's pathLock
};

}  // namespace norvak::fuse::pathfs
