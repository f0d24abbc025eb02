// The connector as the FUSE server's raw file system: each kernel request finds its Inode,
// calls the Node or the open File, and fills the reply with node ids, generations,
// timeouts and owner from the mount's options.
#include <sys/stat.h>

#include <cstring>

#include "base/format.h"
#include "fuse/nodefs/connector.h"
#include "fuse/server.h"

namespace norvak::fuse::nodefs {

namespace {

// The file the library hands a Node: the innermost file of the handle's record.
File* innerFile(const std::shared_ptr<openedFile>& of) { return of ? of->WithFlags.File.get() : nullptr; }

}  // namespace

void FileSystemConnector::Init(fuse::Server* server) {
  server_ = server;
  rootNode_->Node()->OnMount(this);
}

Status FileSystemConnector::Lookup(Cancel cancel, const InHeader* header, std::string_view name, EntryOut* out) {
  std::shared_lock lookup(lookupLock_);
  std::shared_ptr<Inode> parent = toInode(header->NodeId);
  if (parent == nullptr) return ENOENT;
  if (!parent->IsDir()) {
    logf(base::Sprintf("Lookup %q called on non-Directory node %d", name, header->NodeId));
    return ENOTDIR;
  }
  auto [child, code] = internalLookup(&cancel, &out->Attr, parent.get(), name, *header);
  if (code == ENOENT && parent->mount_->negativeEntry(out)) return OK;
  if (!code.Ok()) return code;
  if (child == nullptr) {
    // The kernel needs a node for a successful lookup; a Node that gives none answers as
    // if the name were missing.
    logf(base::Sprintf("Lookup returned fuse.OK with nil child %s", name));
    return ENOENT;
  }
  child->mount_->fillEntry(out);
  std::tie(out->NodeId, out->Generation) = lookupUpdate(child);
  if (out->Attr.Ino == 0) out->Attr.Ino = out->NodeId;
  return OK;
}

void FileSystemConnector::Forget(uint64_t nodeid, uint64_t nlookup) {
  std::unique_lock lookup(lookupLock_);
  forgetUpdate(nodeid, nlookup);
}

Status FileSystemConnector::GetAttr(Cancel cancel, const GetAttrIn* in, AttrOut* out) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> of;
  if ((in->Flags() & FUSE_GETATTR_FH) != 0) of = node->mount_->getOpenedFile(in->Fh());
  Context ctx = NewContext(in->Header, &cancel);
  Status code = node->Node()->GetAttr(&out->Attr, innerFile(of), &ctx);
  if (!code.Ok()) return code;
  if (out->Attr.Nlink == 0) out->Attr.Nlink = 1;
  node->mount_->fillAttr(out, in->Header.NodeId);
  return OK;
}

Status FileSystemConnector::SetAttr(Cancel cancel, const SetAttrIn* in, AttrOut* out) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> of;
  if (auto [fh, ok] = in->GetFh(); ok) of = node->mount_->getOpenedFile(fh);
  File* f = innerFile(of);
  Context ctx = NewContext(in->Header, &cancel);
  nodefs::Node* n = node->Node();
  Status code = OK;
  if (auto [mode, ok] = in->GetMode(); ok) code = n->Chmod(f, mode & 07777, &ctx);
  auto [uid, uok] = in->GetUID();
  auto [gid, gok] = in->GetGID();
  if (code.Ok() && (uok || gok)) {
    code = n->Chown(f, uok ? uid : 0xFFFFFFFFu, gok ? gid : 0xFFFFFFFFu, &ctx);
  }
  if (auto [size, ok] = in->GetSize(); code.Ok() && ok) code = n->Truncate(f, size, &ctx);
  auto [atime, aok] = in->GetATime();
  auto [mtime, mok] = in->GetMTime();
  if (code.Ok() && (aok || mok)) {
    code = n->Utimens(f, aok ? OptionalTime(atime) : std::nullopt, mok ? OptionalTime(mtime) : std::nullopt, &ctx);
  }
  if (!code.Ok()) return code;
  code = n->GetAttr(&out->Attr, nullptr, &ctx);
  if (!code.Ok()) return code;
  node->mount_->fillAttr(out, in->Header.NodeId);
  return OK;
}

Status FileSystemConnector::childLookup(EntryOut* out, const std::shared_ptr<Inode>& child, Context* ctx,
                                        File* file) {
  Status st = child->Node()->GetAttr(&out->Attr, file, ctx);
  child->mount_->fillEntry(out);
  std::tie(out->NodeId, out->Generation) = lookupUpdate(child);
  if (out->Attr.Ino == 0) out->Attr.Ino = out->NodeId;
  if (out->Attr.Nlink == 0) out->Attr.Nlink = 1;
  return st;
}

Status FileSystemConnector::entryReply(Inode* parent, std::pair<std::shared_ptr<Inode>, Status> made, EntryOut* out,
                                       Context* ctx) {
  (void)parent;
  auto& [child, code] = made;
  if (!code.Ok()) return code;
  if (child == nullptr) return EIO;  // a Node that made nothing cannot answer an entry
  return childLookup(out, child, ctx);
}

Status FileSystemConnector::Mknod(Cancel cancel, const MknodIn* in, std::string_view name, EntryOut* out) {
  std::shared_ptr<Inode> parent = toInode(in->Header.NodeId);
  if (parent == nullptr) return ENOENT;
  Context ctx = NewContext(in->Header, &cancel);
  return entryReply(parent.get(), parent->Node()->Mknod(name, in->Mode, in->Rdev, &ctx), out, &ctx);
}

Status FileSystemConnector::Mkdir(Cancel cancel, const MkdirIn* in, std::string_view name, EntryOut* out) {
  std::shared_ptr<Inode> parent = toInode(in->Header.NodeId);
  if (parent == nullptr) return ENOENT;
  Context ctx = NewContext(in->Header, &cancel);
  return entryReply(parent.get(), parent->Node()->Mkdir(name, in->Mode, &ctx), out, &ctx);
}

Status FileSystemConnector::Symlink(Cancel cancel, const InHeader* header, std::string_view target,
                                    std::string_view linkName, EntryOut* out) {
  std::shared_ptr<Inode> parent = toInode(header->NodeId);
  if (parent == nullptr) return ENOENT;
  Context ctx = NewContext(*header, &cancel);
  return entryReply(parent.get(), parent->Node()->Symlink(linkName, target, &ctx), out, &ctx);
}

Status FileSystemConnector::Link(Cancel cancel, const LinkIn* in, std::string_view name, EntryOut* out) {
  std::shared_ptr<Inode> existing = toInode(in->Oldnodeid);
  std::shared_ptr<Inode> parent = toInode(in->Header.NodeId);
  if (existing == nullptr || parent == nullptr) return ENOENT;
  if (existing->mount_ != parent->mount_) return EXDEV;
  Context ctx = NewContext(in->Header, &cancel);
  return entryReply(parent.get(), parent->Node()->Link(name, existing->Node(), &ctx), out, &ctx);
}

Status FileSystemConnector::Create(Cancel cancel, const CreateIn* in, std::string_view name, CreateOut* out) {
  std::shared_ptr<Inode> parent = toInode(in->Header.NodeId);
  if (parent == nullptr) return ENOENT;
  Context ctx = NewContext(in->Header, &cancel);
  auto [f, child, code] = parent->Node()->Create(name, in->Flags, in->Mode, &ctx);
  if (!code.Ok()) return code;
  if (child == nullptr) return EIO;
  // Asked of the new file itself, which may know its attributes without a call.
  (void)childLookup(&out->EntryOut, child, &ctx, f.get());
  auto [handle, opened] = parent->mount_->registerFileHandle(child.get(), nullptr, std::move(f), in->Flags);
  out->OpenOut.OpenFlags = opened->WithFlags.FuseFlags;
  out->OpenOut.Fh = handle;
  return OK;
}

Status FileSystemConnector::Open(Cancel cancel, const OpenIn* in, OpenOut* out) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  Context ctx = NewContext(in->Header, &cancel);
  auto [f, code] = node->Node()->Open(in->Flags, &ctx);
  if (!code.Ok()) return code;
  auto [handle, opened] = node->mount_->registerFileHandle(node.get(), nullptr, std::move(f), in->Flags);
  out->OpenFlags = opened->WithFlags.FuseFlags;
  out->Fh = handle;
  return OK;
}

Status FileSystemConnector::OpenDir(Cancel, const OpenIn* in, OpenOut* out) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  auto reader = std::make_unique<connectorDir>(node->Node(), node.get(), this);
  auto [handle, opened] = node->mount_->registerFileHandle(node.get(), std::move(reader), nullptr, in->Flags);
  out->OpenFlags = opened->WithFlags.FuseFlags | FOPEN_KEEP_CACHE | FOPEN_CACHE_DIR;
  out->Fh = handle;
  return OK;
}

Status FileSystemConnector::ReadDir(Cancel cancel, const ReadIn* in, DirEntryList* out) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  if (opened == nullptr || opened->dir == nullptr) return EBADF;
  return opened->dir->ReadDir(cancel, in, out);
}

Status FileSystemConnector::ReadDirPlus(Cancel cancel, const ReadIn* in, DirEntryList* out) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  if (opened == nullptr || opened->dir == nullptr) return EBADF;
  return opened->dir->ReadDirPlus(cancel, in, out);
}

void FileSystemConnector::Release(Cancel, const ReleaseIn* in) {
  if (in->Fh == 0) return;
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return;
  std::shared_ptr<openedFile> opened = node->mount_->unregisterFileHandle(in->Fh, node.get());
  if (opened != nullptr && opened->WithFlags.File != nullptr) opened->WithFlags.File->Release();
}

void FileSystemConnector::ReleaseDir(const ReleaseIn* in) {
  if (in->Fh == 0) return;
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return;
  (void)node->mount_->unregisterFileHandle(in->Fh, node.get());
}

Status FileSystemConnector::Flush(Cancel, const FlushIn* in) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return OK;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  if (opened == nullptr || opened->WithFlags.File == nullptr) return OK;
  return opened->Flush();
}

Status FileSystemConnector::Fsync(Cancel, const FsyncIn* in) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOSYS;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  if (opened == nullptr || opened->WithFlags.File == nullptr) return ENOSYS;
  return opened->Fsync(int(in->FsyncFlags));
}

std::pair<std::unique_ptr<ReadResult>, Status> FileSystemConnector::Read(Cancel cancel, const ReadIn* in,
                                                                         std::span<uint8_t> buf) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return {nullptr, ENOENT};
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->Read(innerFile(opened), buf, int64_t(in->Offset), &ctx);
}

std::pair<uint32_t, Status> FileSystemConnector::Write(Cancel cancel, const WriteIn* in,
                                                       std::span<const uint8_t> data) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return {0, ENOENT};
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->Write(innerFile(opened), data, int64_t(in->Offset), &ctx);
}

Status FileSystemConnector::Fallocate(Cancel cancel, const FallocateIn* in) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->Fallocate(opened.get(), in->Offset, in->Length, in->Mode, &ctx);
}

Status FileSystemConnector::GetLk(Cancel cancel, const LkIn* in, LkOut* out) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->GetLk(opened.get(), in->Owner, &in->Lk, in->LkFlags, &out->Lk, &ctx);
}

Status FileSystemConnector::SetLk(Cancel cancel, const LkIn* in) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->SetLk(opened.get(), in->Owner, &in->Lk, in->LkFlags, &ctx);
}

Status FileSystemConnector::SetLkw(Cancel cancel, const LkIn* in) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  std::shared_ptr<openedFile> opened = node->mount_->getOpenedFile(in->Fh);
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->SetLkw(opened.get(), in->Owner, &in->Lk, in->LkFlags, &ctx);
}

Status FileSystemConnector::Access(Cancel cancel, const AccessIn* in) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->Access(in->Mask, &ctx);
}

std::pair<std::string, Status> FileSystemConnector::Readlink(Cancel cancel, const InHeader* header) {
  std::shared_ptr<Inode> node = toInode(header->NodeId);
  if (node == nullptr) return {{}, ENOENT};
  Context ctx = NewContext(*header, &cancel);
  return node->Node()->Readlink(&ctx);
}

Status FileSystemConnector::Unlink(Cancel cancel, const InHeader* header, std::string_view name) {
  std::shared_ptr<Inode> parent = toInode(header->NodeId);
  if (parent == nullptr) return ENOENT;
  Context ctx = NewContext(*header, &cancel);
  return parent->Node()->Unlink(name, &ctx);
}

Status FileSystemConnector::Rmdir(Cancel cancel, const InHeader* header, std::string_view name) {
  std::shared_ptr<Inode> parent = toInode(header->NodeId);
  if (parent == nullptr) return ENOENT;
  Context ctx = NewContext(*header, &cancel);
  return parent->Node()->Rmdir(name, &ctx);
}

Status FileSystemConnector::Rename(Cancel cancel, const RenameIn* in, std::string_view oldName,
                                   std::string_view newName) {
  if (in->Flags != 0) return ENOSYS;
  std::shared_ptr<Inode> oldParent = toInode(in->Header.NodeId);
  if (oldParent == nullptr) return ENOENT;
  std::shared_ptr<Inode> child = oldParent->GetChild(oldName);
  if (child == nullptr) return ENOENT;
  if (child->mountPoint_ != nullptr) return EBUSY;
  std::shared_ptr<Inode> newParent = toInode(in->Newdir);
  if (newParent == nullptr) return ENOENT;
  if (oldParent->mount_ != newParent->mount_) return EXDEV;
  Context ctx = NewContext(in->Header, &cancel);
  return oldParent->Node()->Rename(oldName, newParent->Node(), newName, &ctx);
}

std::pair<uint32_t, Status> FileSystemConnector::GetXAttr(Cancel cancel, const InHeader* header,
                                                          std::string_view attr, std::span<uint8_t> dest) {
  std::shared_ptr<Inode> node = toInode(header->NodeId);
  if (node == nullptr) return {0, ENOENT};
  Context ctx = NewContext(*header, &cancel);
  auto [data, code] = node->Node()->GetXAttr(attr, &ctx);
  if (dest.size() < data.size()) return {uint32_t(data.size()), ERANGE};
  if (!data.empty()) std::memcpy(dest.data(), data.data(), data.size());
  return {uint32_t(data.size()), code};
}

std::pair<uint32_t, Status> FileSystemConnector::ListXAttr(Cancel cancel, const InHeader* header,
                                                           std::span<uint8_t> dest) {
  std::shared_ptr<Inode> node = toInode(header->NodeId);
  if (node == nullptr) return {0, ENOENT};
  Context ctx = NewContext(*header, &cancel);
  auto [names, code] = node->Node()->ListXAttr(&ctx);
  if (!code.Ok()) return {0, code};
  size_t size = 0;
  for (const auto& n : names) size += n.size() + 1;
  if (dest.size() < size) return {uint32_t(size), ERANGE};
  size_t at = 0;
  for (const auto& n : names) {
    std::memcpy(dest.data() + at, n.data(), n.size());
    at += n.size();
    dest[at++] = 0;
  }
  return {uint32_t(size), OK};
}

Status FileSystemConnector::RemoveXAttr(Cancel cancel, const InHeader* header, std::string_view attr) {
  std::shared_ptr<Inode> node = toInode(header->NodeId);
  if (node == nullptr) return ENOENT;
  Context ctx = NewContext(*header, &cancel);
  return node->Node()->RemoveXAttr(attr, &ctx);
}

Status FileSystemConnector::SetXAttr(Cancel cancel, const SetXAttrIn* in, std::string_view attr,
                                     std::span<const uint8_t> data) {
  std::shared_ptr<Inode> node = toInode(in->Header.NodeId);
  if (node == nullptr) return ENOENT;
  Context ctx = NewContext(in->Header, &cancel);
  return node->Node()->SetXAttr(attr, data, int(in->Flags), &ctx);
}

Status FileSystemConnector::StatFs(Cancel, const InHeader* header, StatfsOut* out) {
  std::shared_ptr<Inode> node = toInode(header->NodeId);
  if (node == nullptr) return ENOENT;
  std::optional<StatfsOut> s = node->Node()->StatFs();
  if (!s) return ENOSYS;
  *out = *s;
  return OK;
}

Status connectorDir::prepare(Cancel cancel, const ReadIn* in) {
  if (stream_ && in->Offset != 0) return OK;
  InHeader header = in->Header;
  Context ctx = NewContext(header, &cancel);
  auto [entries, code] = node_->OpenDir(&ctx);
  if (!code.Ok()) return code;
  for (auto& e : inode_->getMountDirEntries()) entries.push_back(std::move(e));
  entries.push_back(DirEntry{S_IFDIR, ".", 0});
  entries.push_back(DirEntry{S_IFDIR, "..", 0});
  stream_ = std::move(entries);
  return OK;
}

Status connectorDir::ReadDir(Cancel cancel, const ReadIn* in, DirEntryList* out) {
  std::lock_guard lock(mu_);
  if (Status code = prepare(cancel, in); !code.Ok()) return code;
  if (in->Offset > stream_->size()) return OK;
  for (size_t i = in->Offset; i < stream_->size(); i++) {
    const DirEntry& e = (*stream_)[i];
    if (e.Name.empty()) {
      rawFS_->logf(base::Sprintf("got empty directory entry, mode %o.", e.Mode));
      continue;
    }
    if (!out->AddDirEntry(e)) break;
  }
  return OK;
}

Status connectorDir::ReadDirPlus(Cancel cancel, const ReadIn* in, DirEntryList* out) {
  std::lock_guard lock(mu_);
  if (Status code = prepare(cancel, in); !code.Ok()) return code;
  if (in->Offset > stream_->size()) return OK;
  for (size_t i = in->Offset; i < stream_->size(); i++) {
    const DirEntry& e = (*stream_)[i];
    if (e.Name.empty()) {
      rawFS_->logf(base::Sprintf("got empty directory entry, mode %o.", e.Mode));
      continue;
    }
    EntryOut* entry = out->AddDirLookupEntry(e);
    if (entry == nullptr) break;
    entry->Attr.Ino = 0xFFFFFFFF;
    if (e.Name == "." || e.Name == "..") continue;
    // A failed lookup leaves node id 0, so the kernel takes no reference.
    (void)rawFS_->Lookup(cancel, &in->Header, e.Name, entry);
  }
  return OK;
}

}  // namespace norvak::fuse::nodefs
