// The node layer's two interfaces a file system implements: Node, one object per file or
// directory that the connector wraps in an Inode, and File, one per open file. Every
// operation answers ENOSYS unless a file system overrides it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fuse/api.h"
#include "fuse/types.h"

namespace norvak::fuse::nodefs {

class Inode;
class FileSystemConnector;

using OptionalTime = std::optional<TimePoint>;

// An open file, returned by a Node's Open and Create.
class File {
 public:
  virtual ~File() = default;
  virtual Status Allocate(uint64_t off, uint64_t size, uint32_t mode);
  virtual Status Chmod(uint32_t perms);
  virtual Status Chown(uint32_t uid, uint32_t gid);
  virtual Status Flush();
  virtual Status Fsync(int flags);
  virtual Status GetAttr(Attr* out);
  virtual Status GetLk(uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out);
  // The file a wrapping file wraps; nullptr for one that wraps nothing.
  virtual File* InnerFile();
  virtual std::pair<std::unique_ptr<ReadResult>, Status> Read(std::span<uint8_t> dest, int64_t off);
  virtual void Release();
  virtual void SetInode(Inode* inode);
  virtual Status SetLk(uint64_t owner, const FileLock* lk, uint32_t flags);
  virtual Status SetLkw(uint64_t owner, const FileLock* lk, uint32_t flags);
  virtual std::string String();
  virtual Status Truncate(uint64_t size);
  virtual Status Utimens(OptionalTime atime, OptionalTime mtime);
  virtual std::pair<uint32_t, Status> Write(std::span<const uint8_t> data, int64_t off);
};

// Attaches open-reply flags and a description to a file; every operation goes to File.
class WithFlags : public File {
 public:
  WithFlags() = default;
  WithFlags(std::shared_ptr<nodefs::File> f, std::string description, uint32_t fuseFlags, uint32_t openFlags)
      : File(std::move(f)), Description(std::move(description)), FuseFlags(fuseFlags), OpenFlags(openFlags) {}

  std::shared_ptr<nodefs::File> File;
  std::string Description;
  uint32_t FuseFlags = 0;  // FOPEN_* bits for the OPEN or CREATE reply
  uint32_t OpenFlags = 0;  // the request's O_* flags

  Status Allocate(uint64_t off, uint64_t size, uint32_t mode) override;
  Status Chmod(uint32_t perms) override;
  Status Chown(uint32_t uid, uint32_t gid) override;
  Status Flush() override;
  Status Fsync(int flags) override;
  Status GetAttr(Attr* out) override;
  Status GetLk(uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out) override;
  nodefs::File* InnerFile() override { return File.get(); }
  std::pair<std::unique_ptr<ReadResult>, Status> Read(std::span<uint8_t> dest, int64_t off) override;
  void Release() override;
  void SetInode(Inode* inode) override;
  Status SetLk(uint64_t owner, const FileLock* lk, uint32_t flags) override;
  Status SetLkw(uint64_t owner, const FileLock* lk, uint32_t flags) override;
  std::string String() override;
  Status Truncate(uint64_t size) override;
  Status Utimens(OptionalTime atime, OptionalTime mtime) override;
  std::pair<uint32_t, Status> Write(std::span<const uint8_t> data, int64_t off) override;
};

// Entry and attribute caching and owner override of one mounted node file system.
struct Options {
  std::chrono::nanoseconds EntryTimeout{0};
  std::chrono::nanoseconds AttrTimeout{0};
  // Above 0, a lookup that fails with ENOENT is answered as a negative entry kept this long.
  std::chrono::nanoseconds NegativeTimeout{0};
  std::optional<struct Owner> Owner;
  bool PortableInodes = false;
  bool Debug = false;
  // When set, a lookup of a name the tree already holds still asks the parent's Node.
  bool LookupKnownChildren = false;
};

// One file or directory of a node file system. Operations that return an Inode return one
// the Node has already placed under its own Inode (NewChild or AddChild); the library only
// registers it with the kernel. Deletable and OnForget run with the mount's tree lock held
// for writing and must not call tree operations of the same mount.
class Node {
 public:
  virtual ~Node() = default;

  virtual Status Access(uint32_t mask, Context* ctx);
  virtual Status Chmod(nodefs::File* file, uint32_t perms, Context* ctx);
  virtual Status Chown(nodefs::File* file, uint32_t uid, uint32_t gid, Context* ctx);
  virtual std::tuple<std::shared_ptr<nodefs::File>, std::shared_ptr<nodefs::Inode>, Status> Create(
      std::string_view name, uint32_t flags, uint32_t mode, Context* ctx);
  virtual bool Deletable();
  virtual Status Fallocate(nodefs::File* file, uint64_t off, uint64_t size, uint32_t mode, Context* ctx);
  // ctx may be nullptr when the library asks on its own behalf.
  virtual Status GetAttr(Attr* out, nodefs::File* file, Context* ctx);
  virtual Status GetLk(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out,
                       Context* ctx);
  virtual std::pair<std::vector<uint8_t>, Status> GetXAttr(std::string_view attribute, Context* ctx);
  // The node's own Inode, set once through SetInode.
  virtual nodefs::Inode* Inode() { return inode_; }
  virtual std::pair<std::shared_ptr<nodefs::Inode>, Status> Link(std::string_view name, Node* existing,
                                                                  Context* ctx);
  virtual std::pair<std::vector<std::string>, Status> ListXAttr(Context* ctx);
  virtual std::pair<std::shared_ptr<nodefs::Inode>, Status> Lookup(Attr* out, std::string_view name, Context* ctx);
  virtual std::pair<std::shared_ptr<nodefs::Inode>, Status> Mkdir(std::string_view name, uint32_t mode,
                                                                   Context* ctx);
  virtual std::pair<std::shared_ptr<nodefs::Inode>, Status> Mknod(std::string_view name, uint32_t mode,
                                                                   uint32_t dev, Context* ctx);
  virtual void OnForget();
  virtual void OnMount(FileSystemConnector* conn);
  virtual void OnUnmount();
  virtual std::pair<std::shared_ptr<nodefs::File>, Status> Open(uint32_t flags, Context* ctx);
  virtual std::pair<std::vector<DirEntry>, Status> OpenDir(Context* ctx);
  virtual std::pair<std::unique_ptr<ReadResult>, Status> Read(nodefs::File* file, std::span<uint8_t> dest,
                                                              int64_t off, Context* ctx);
  virtual std::pair<std::string, Status> Readlink(Context* ctx);
  virtual Status RemoveXAttr(std::string_view attr, Context* ctx);
  virtual Status Rename(std::string_view oldName, Node* newParent, std::string_view newName, Context* ctx);
  virtual Status Rmdir(std::string_view name, Context* ctx);
  virtual void SetInode(nodefs::Inode* inode) { inode_ = inode; }
  virtual Status SetLk(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, Context* ctx);
  virtual Status SetLkw(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, Context* ctx);
  virtual Status SetXAttr(std::string_view attr, std::span<const uint8_t> data, int flags, Context* ctx);
  virtual std::optional<StatfsOut> StatFs();
  virtual std::pair<std::shared_ptr<nodefs::Inode>, Status> Symlink(std::string_view name, std::string_view target,
                                                                     Context* ctx);
  virtual Status Truncate(nodefs::File* file, uint64_t size, Context* ctx);
  virtual Status Unlink(std::string_view name, Context* ctx);
  virtual Status Utimens(nodefs::File* file, OptionalTime atime, OptionalTime mtime, Context* ctx);
  virtual std::pair<uint32_t, Status> Write(nodefs::File* file, std::span<const uint8_t> data, int64_t off,
                                            Context* ctx);

 private:
  nodefs::Inode* inode_ = nullptr;
};

// A second, optional interface of a Node: told each time its Inode is entered into or
// taken out of a parent's children, with the mount's tree lock held for writing.
class TreeWatcher {
 public:
  virtual ~TreeWatcher() = default;
  virtual void OnAdd(nodefs::Inode* parent, std::string_view name) = 0;
  virtual void OnRemove(nodefs::Inode* parent, std::string_view name) = 0;
};

}  // namespace norvak::fuse::nodefs
