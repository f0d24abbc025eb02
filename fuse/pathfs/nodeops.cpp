// The path layer's node operations: each becomes a call on the path file system with the
// node's path, and each success is mirrored in the tree.
#include <sys/stat.h>

#include "base/format.h"
#include "fuse/pathfs/pathfs.h"

namespace norvak::fuse::pathfs {

namespace {
// Selects which of the node's open files fileFirst and Fallocate may work through.
constexpr uint32_t kWriteFlags = 0x643;
void logLine(const std::string& line) { StandardLogger()(line); }
}  // namespace

// Records the file system's own inode number for this node, so that findChild can recognise a
// second name of the same file. Zero numbers, directories and mounts without ClientInodes are left
// out.
void pathInode::setClientInode(uint64_t ino) {
  if (ino == 0 || !pathFs_->options_.ClientInodes || Inode()->IsDir()) return;
  std::unique_lock lock(pathFs_->pathLock_);
  // Tested under the lock, so that of two racing callers one registers. The first number sticks,
  // and later calls change nothing.
  if (clientInode_ != 0) return;
  clientInode_ = ino;
  auto entry = std::make_unique<PathNodeFs::refCountedInode>();
  // A weak reference keeps the map from holding a dropped node alive; findChild has to lock it
  // before use.
  entry->inode = Inode()->weak_from_this();
  entry->node = this;
  // Counts the name the node already has; findChild and Link add one for each further name.
  entry->refCount = 1;
  // Assignment replaces an entry left under the same number, such as one whose inode has expired.
  pathFs_->clientInodeMap_[ino] = std::move(entry);
}

// Picks the node for a name not yet in the tree: an existing node with the same inode number, or
// else a new one.
std::shared_ptr<nodefs::Inode> pathInode::findChild(const Attr& fi, std::string_view name,
                                                    std::string_view fullPath) {
  std::shared_ptr<nodefs::Inode> found;
  if (fi.Ino != 0) {
    // A shared lock is enough, as the map isn't altered and the count changes atomically. It must
    // be released before createChild's node reaches setClientInode, which takes the same lock
    // exclusively.
    std::shared_lock lock(pathFs_->pathLock_);
    auto it = pathFs_->clientInodeMap_.find(fi.Ino);
    if (it != pathFs_->clientInodeMap_.end()) {
      // An entry whose node has gone (its directory was dropped from the tree) names
      // nothing any more.
      found = it->second->inode.lock();
      if (found != nullptr) {
        it->second->refCount.fetch_add(1);
        // A link count of 1 contradicts a second name, but the mismatch is just logged and the
        // found node is still used.
        if (fi.Nlink == 1) {
          logLine(base::Sprintf("Found linked inode, but Nlink == 1, ino=%d, fullPath=%q", fi.Ino, fullPath));
        }
      }
    }
  }
  if (found != nullptr) {
    Inode()->AddChild(name, found);
    return found;
  }
  auto child = createChild(name, fi.IsDir());
  static_cast<pathInode*>(child->Node())->setClientInode(fi.Ino);
  return child;
}

// Asks the file system first and then brings the tree into line with its answer, so a cached child
// is never returned on the strength of the tree alone.
std::pair<std::shared_ptr<nodefs::Inode>, Status> pathInode::Lookup(Attr* out, std::string_view name, Context* ctx) {
  std::string fullPath = childPath(name);
  auto [fi, code] = fs_->GetAttr(fullPath, ctx);
  // Turning this case into an error is what makes the later dereferences of fi valid.
  if (code.Ok() && !fi) {
    logLine("Bug: fs.GetAttr returned OK with nil data");
    code = EINVAL;
  }
  std::shared_ptr<nodefs::Inode> child = Inode()->GetChild(name);
  // Drops a stale child when the name can't be read or has changed kind, for example a file
  // replaced by a directory. The failure test comes first because fi may be empty then.
  if (child != nullptr && (!code.Ok() || child->IsDir() != fi->IsDir())) {
    (void)Inode()->RmChild(name);
    child = nullptr;
  }
  if (!code.Ok()) return {nullptr, code};
  if (child == nullptr) child = findChild(*fi, name, fullPath);
  *out = *fi;
  return {child, OK};
}

// Prefers an open file's attributes, then falls back to the path. It also gives a late inode
// number to nodes made by Create, Mknod or Symlink, which start without one.
Status pathInode::GetAttr(Attr* out, nodefs::File* file, Context* ctx) {
  std::shared_ptr<nodefs::File> any;
  if (file == nullptr) {
    // The local shared pointer keeps the borrowed file alive while the raw pointer is in use.
    any = Inode()->AnyFile();
    file = any.get();
  }
  if (file != nullptr) {
    Status code = file->GetAttr(out);
    if (code.Ok()) {
      setClientInode(out->Ino);
      return OK;
    }
    // These two codes mean the file can't answer, so the path is tried; other errors are final.
    if (code != ENOSYS && code != EBADF) return code;
  }
  auto [fi, code] = fs_->GetAttr(GetPath(), ctx);
  if (!code.Ok()) return code;
  if (!fi) {
    logLine("Bug: fs.GetAttr returned OK with nil data");
    return EINVAL;
  }
  setClientInode(fi->Ino);
  // A non-directory reported with 0 links is presented as having 1.
  if (!fi->IsDir() && fi->Nlink == 0) fi->Nlink = 1;
  *out = *fi;
  return OK;
}

// Runs a change through the caller's file, then through the node's open files until one succeeds.
// It returns kPathFallback when the caller should repeat the operation by path, as Chmod, Chown,
// Truncate and Utimens do.
template <class Op>
Status pathInode::fileFirst(nodefs::File* file, Op op) {
  if (file != nullptr) {
    Status code = op(file);
    // Success and real errors from the caller's own file both end the search; ENOSYS alone moves
    // on.
    if (code != ENOSYS) return code;
  }
  Status code = ENOSYS;
  bool tried = false;
  for (auto& f : Inode()->Files(kWriteFlags)) {
    tried = true;
    code = op(f.File.get());
    if (code.Ok()) return OK;
  }
  // The last file tried decides: if it gave EACCES, that is returned, while ENOSYS, EBADF or no
  // files at all lead to the path.
  if (!tried || code == ENOSYS || code == EBADF) return kPathFallback;
  return code;
}

Status pathInode::Chmod(nodefs::File* file, uint32_t perms, Context* ctx) {
  Status code = fileFirst(file, [&](nodefs::File* f) { return f->Chmod(perms); });
  if (code == kPathFallback) return fs_->Chmod(GetPath(), perms, ctx);
  return code;
}

Status pathInode::Chown(nodefs::File* file, uint32_t uid, uint32_t gid, Context* ctx) {
  Status code = fileFirst(file, [&](nodefs::File* f) { return f->Chown(uid, gid); });
  if (code == kPathFallback) return fs_->Chown(GetPath(), uid, gid, ctx);
  return code;
}

Status pathInode::Truncate(nodefs::File* file, uint64_t size, Context* ctx) {
  Status code = fileFirst(file, [&](nodefs::File* f) { return f->Truncate(size); });
  if (code == kPathFallback) return fs_->Truncate(GetPath(), size, ctx);
  return code;
}

Status pathInode::Utimens(nodefs::File* file, OptionalTime atime, OptionalTime mtime, Context* ctx) {
  // A file system that claims the call through OwnCall gets it by path, bypassing open files.
  if (std::string path = GetPath(); fs_->OwnCall(path, ctx)) return fs_->Utimens(path, atime, mtime, ctx);
  Status code = fileFirst(file, [&](nodefs::File* f) { return f->Utimens(atime, mtime); });
  if (code == kPathFallback) return fs_->Utimens(GetPath(), atime, mtime, ctx);
  return code;
}

// Unlike fileFirst, any failure of the given file leads on to the other open files, and there is
// no path fallback. If the given file reports ENOSPC but another succeeds, the result is OK.
Status pathInode::Fallocate(nodefs::File* file, uint64_t off, uint64_t size, uint32_t mode, Context*) {
  Status code = ENOSYS;  // nothing at hand to allocate through
  if (file != nullptr) {
    code = file->Allocate(off, size, mode);
    if (code.Ok()) return OK;
  }
  for (auto& f : Inode()->Files(kWriteFlags)) {
    code = f.File->Allocate(off, size, mode);
    if (code.Ok()) return OK;
  }
  return code;
}

Status pathInode::Access(uint32_t mask, Context* ctx) { return fs_->Access(GetPath(), mask, ctx); }

std::tuple<std::shared_ptr<nodefs::File>, std::shared_ptr<nodefs::Inode>, Status> pathInode::Create(
    std::string_view name, uint32_t flags, uint32_t mode, Context* ctx) {
  auto [file, code] = fs_->Create(childPath(name), flags, mode, ctx);
  if (!code.Ok()) return {nullptr, nullptr, code};
  // The tree gains the child after the file system has succeeded, so a failed create leaves no
  // node behind.
  return {std::move(file), createChild(name, false), OK};
}

Status pathInode::GetLk(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out,
                        Context*) {
  // Locks are handled by the open file, with no path operation to fall back on.
  if (file == nullptr) return ENOSYS;
  return file->GetLk(owner, lk, flags, out);
}

Status pathInode::SetLk(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, Context*) {
  if (file == nullptr) return ENOSYS;
  return file->SetLk(owner, lk, flags);
}

Status pathInode::SetLkw(nodefs::File* file, uint64_t owner, const FileLock* lk, uint32_t flags, Context*) {
  if (file == nullptr) return ENOSYS;
  return file->SetLkw(owner, lk, flags);
}

std::pair<std::vector<uint8_t>, Status> pathInode::GetXAttr(std::string_view attribute, Context* ctx) {
  return fs_->GetXAttr(GetPath(), attribute, ctx);
}

std::pair<std::vector<std::string>, Status> pathInode::ListXAttr(Context* ctx) {
  return fs_->ListXAttr(GetPath(), ctx);
}

Status pathInode::RemoveXAttr(std::string_view attr, Context* ctx) { return fs_->RemoveXAttr(GetPath(), attr, ctx); }

Status pathInode::SetXAttr(std::string_view attr, std::span<const uint8_t> data, int flags, Context* ctx) {
  return fs_->SetXAttr(GetPath(), attr, data, flags, ctx);
}

// Adds a hard link, then reads the new name's attributes to decide whether both names can share
// one node. Sharing depends on inode numbers, so the operation is refused without ClientInodes.
std::pair<std::shared_ptr<nodefs::Inode>, Status> pathInode::Link(std::string_view name, nodefs::Node* existing,
                                                                  Context* ctx) {
  if (!pathFs_->options_.ClientInodes) return {nullptr, ENOSYS};
  auto* other = dynamic_cast<pathInode*>(existing);
  // A node of another type belongs to a different file system, and links can't cross that
  // boundary.
  if (other == nullptr) return {nullptr, EXDEV};
  std::string newPath = childPath(name);
  Status code = fs_->Link(other->GetPath(), newPath, ctx);
  if (!code.Ok()) return {nullptr, code};
  auto [fi, acode] = fs_->GetAttr(newPath, ctx);
  if (!acode.Ok()) return {nullptr, acode};
  if (!fi) return {nullptr, EINVAL};
  // Zero means the existing node has no number yet, so equality alone wouldn't prove that the
  // files match.
  if (other->clientInode_ != 0 && other->clientInode_ == fi->Ino) {
    std::shared_ptr<nodefs::Inode> node = other->Inode()->shared_from_this();
    {
      // One more name of the same node: its entry counts it, as a lookup would.
      std::shared_lock lock(pathFs_->pathLock_);
      auto it = pathFs_->clientInodeMap_.find(fi->Ino);
      // The owner check avoids counting a name on an entry that another node has since registered
      // under this number. For a node with one name, the count goes from 1 to 2.
      if (it != pathFs_->clientInodeMap_.end() && it->second->node == other) it->second->refCount.fetch_add(1);
    }
    Inode()->AddChild(name, node);
    return {node, OK};
  }
  // Numbers that differ or are unknown give the new name a node of its own.
  auto child = createChild(name, false);
  static_cast<pathInode*>(child->Node())->setClientInode(fi->Ino);
  return {child, OK};
}

std::pair<std::shared_ptr<nodefs::Inode>, Status> pathInode::Mkdir(std::string_view name, uint32_t mode,
                                                                   Context* ctx) {
  Status code = fs_->Mkdir(childPath(name), mode, ctx);
  if (!code.Ok()) return {nullptr, code};
  return {createChild(name, true), OK};
}

std::pair<std::shared_ptr<nodefs::Inode>, Status> pathInode::Mknod(std::string_view name, uint32_t mode,
                                                                   uint32_t dev, Context* ctx) {
  Status code = fs_->Mknod(childPath(name), mode, dev, ctx);
  if (!code.Ok()) return {nullptr, code};
  return {createChild(name, false), OK};
}

std::pair<std::shared_ptr<nodefs::Inode>, Status> pathInode::Symlink(std::string_view name, std::string_view target,
                                                                     Context* ctx) {
  Status code = fs_->Symlink(target, childPath(name), ctx);
  if (!code.Ok()) return {nullptr, code};
  return {createChild(name, false), OK};
}

void pathInode::OnMount(nodefs::FileSystemConnector* conn) {
  // Set before the file system's hook runs, so the connector is already in place when the hook
  // receives pathFs_.
  pathFs_->connector_ = conn;
  fs_->OnMount(pathFs_);
}

std::pair<std::shared_ptr<nodefs::File>, Status> pathInode::Open(uint32_t flags, Context* ctx) {
  std::string path = GetPath();
  auto [file, code] = fs_->Open(path, flags, ctx);
  // In debug mode the file is wrapped together with its path; a failed open has no file to wrap.
  if (pathFs_->debug_ && file != nullptr) {
    file = std::make_shared<nodefs::WithFlags>(std::move(file), path, 0, 0);
  }
  return {std::move(file), code};
}

std::pair<std::vector<DirEntry>, Status> pathInode::OpenDir(Context* ctx) { return fs_->OpenDir(GetPath(), ctx); }

std::pair<std::unique_ptr<ReadResult>, Status> pathInode::Read(nodefs::File* file, std::span<uint8_t> dest,
                                                               int64_t off, Context*) {
  if (file == nullptr) return {nullptr, ENOSYS};
  return file->Read(dest, off);
}

std::pair<uint32_t, Status> pathInode::Write(nodefs::File* file, std::span<const uint8_t> data, int64_t off,
                                             Context*) {
  if (file == nullptr) return {0, ENOSYS};
  return file->Write(data, off);
}

std::pair<std::string, Status> pathInode::Readlink(Context* ctx) { return fs_->Readlink(GetPath(), ctx); }

// Renames in the file system first, then moves the node in the tree. A parent of another type
// yields EXDEV, as in Link.
Status pathInode::Rename(std::string_view oldName, nodefs::Node* newParent, std::string_view newName,
                         Context* ctx) {
  auto* np = dynamic_cast<pathInode*>(newParent);
  if (np == nullptr) return EXDEV;
  Status code = fs_->Rename(childPath(oldName), np->childPath(newName), ctx);
  if (!code.Ok()) return code;
  (void)np->Inode()->RmChild(newName);
  // Moving the existing child keeps its identity and open files. If the old name has no node,
  // there is nothing to move.
  if (auto ch = Inode()->RmChild(oldName)) np->Inode()->AddChild(newName, std::move(ch));
  return OK;
}

Status pathInode::Rmdir(std::string_view name, Context* ctx) {
  Status code = fs_->Rmdir(childPath(name), ctx);
  // A failed removal, such as of a directory that isn't empty, leaves the child in the tree.
  if (code.Ok()) (void)Inode()->RmChild(name);
  return code;
}

Status pathInode::Unlink(std::string_view name, Context* ctx) {
  Status code = fs_->Unlink(childPath(name), ctx);
  if (code.Ok()) (void)Inode()->RmChild(name);
  return code;
}

std::optional<StatfsOut> pathInode::StatFs() { return fs_->StatFs(GetPath()); }

// Gives back one name's count, and the map entry goes with the last one. With two names, the first
// removal takes the count from 2 to 1 and the second erases the entry.
void pathInode::OnRemove(nodefs::Inode*, std::string_view) {
  if (!tracksClientInode()) return;
  std::unique_lock lock(pathFs_->pathLock_);
  auto it = pathFs_->clientInodeMap_.find(clientInode_);
  if (it == pathFs_->clientInodeMap_.end()) return;
  // fetch_sub returns the old value, so subtracting 1 again gives the count that remains. Erasing
  // is why the lock is exclusive.
  if (it->second->refCount.fetch_sub(1) - 1 <= 0) pathFs_->clientInodeMap_.erase(it);
}

// Erases the entry whatever its count, since a forgotten node can no longer be shared by any name.
void pathInode::OnForget() {
  if (!tracksClientInode()) return;
  std::unique_lock lock(pathFs_->pathLock_);
  pathFs_->clientInodeMap_.erase(clientInode_);
}

}  // namespace norvak::fuse::pathfs
