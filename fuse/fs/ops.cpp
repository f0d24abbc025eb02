// The request side of the node API: which capability each operation calls, the default
// when a node lacks it, and what is done with the result.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/panic.h"
#include "fuse/fs/bridge.h"
#include "fuse/pathfs/pathfs.h"

namespace norvak::fuse::fs {

// Finds the child without attaching it or filling in the whole reply. A node with its own Lookup
// decides alone and fills out itself. Otherwise the tree is the truth: the child must already be
// in it, and its Getattr, if it has one, supplies the attributes; an error from that Getattr fails
// the lookup too.
Errno rawBridge::lookup(Context& ctx, Inode* parent, std::string_view name, EntryOut* out,
                        std::shared_ptr<Inode>* child) {
  Errno code = OK;
  if (auto* l = dynamic_cast<NodeLookuper*>(parent)) {
    std::tie(*child, code) = l->Lookup(ctx, name, out);
    if (code.Ok() && *child == nullptr) code = ENOENT;  // success needs a child to attach
  } else {
    *child = parent->GetChild(name);
    if (*child == nullptr) {
      code = ENOENT;
    } else if (auto* g = dynamic_cast<NodeGetattrer*>(child->get())) {
      AttrOut a{};
      code = g->Getattr(ctx, nullptr, &a);
      if (code.Ok()) out->Attr = a.Attr;
    }
  }
  return code;
}

Status rawBridge::Lookup(Cancel cancel, const InHeader* header, std::string_view name, EntryOut* out) {
  auto [parent, fe] = inode(header->NodeId, 0);
  (void)fe;
  Context ctx = NewContext(header, &cancel);
  std::shared_ptr<Inode> child;
  Errno code = lookup(ctx, parent.get(), name, out, &child);
  if (!code.Ok()) {
    // A timeout the node has set on the failed entry wins; the option only fills in a zero.
    if (options_.NegativeTimeout && out->EntryTimeout() == 0) out->SetEntryTimeout(options_.NegativeTimeout->count());
    return code;
  }
  // From here on the reply is built from the inode addNewChild hands back, not from the one the
  // node returned. The flags are 0 because a lookup can find a name that is already in the tree.
  child = addNewChild(parent.get(), name, child, nullptr, 0, out).first;
  childFillIns(child.get(), out);
  return OK;
}

Status rawBridge::Mkdir(Cancel cancel, const MkdirIn* in, std::string_view name, EntryOut* out) {
  auto [parent, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  auto* m = dynamic_cast<NodeMkdirer*>(parent.get());
  if (m == nullptr) return ENOTSUP;
  Context ctx = NewContext(&in->Header, &cancel);
  auto [child, code] = m->Mkdir(ctx, name, in->Mode, out);
  if (!code.Ok()) return code;
  // Success without a child leaves nothing to attach, so it becomes an I/O error; the other
  // creating calls do the same.
  if (child == nullptr) return EIO;
  // A value below 010000 has no file type bits, so the node gave permissions only: 0755 becomes
  // 040755. A node that set a type itself must have chosen a directory; 0100644, a regular file,
  // ends in the panic below.
  if (out->Attr.Mode < 010000) out->Attr.Mode |= S_IFDIR;
  if ((out->Attr.Mode & S_IFMT) != S_IFDIR) {
    base::ThrowPanic(base::Sprintf("Mkdir: mode must be S_IFDIR (%o), got %o", S_IFDIR, out->Attr.Mode));
  }
  // O_EXCL sets the calls that make a new inode apart from Lookup and Link, which pass 0.
  child = addNewChild(parent.get(), name, child, nullptr, O_EXCL, out).first;
  childFillIns(child.get(), out);
  return OK;
}

Status rawBridge::Mknod(Cancel cancel, const MknodIn* in, std::string_view name, EntryOut* out) {
  auto [parent, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  auto* m = dynamic_cast<NodeMknoder*>(parent.get());
  if (m == nullptr) return ENOTSUP;
  Context ctx = NewContext(&in->Header, &cancel);
  auto [child, code] = m->Mknod(ctx, name, in->Mode, in->Rdev, out);
  if (!code.Ok()) return code;
  if (child == nullptr) return EIO;
  child = addNewChild(parent.get(), name, child, nullptr, O_EXCL, out).first;
  childFillIns(child.get(), out);
  return OK;
}

Status rawBridge::Create(Cancel cancel, const CreateIn* in, std::string_view name, CreateOut* out) {
  auto [parent, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  auto* c = dynamic_cast<NodeCreater*>(parent.get());
  // A parent that cannot create files makes the file system look read-only, so open with O_CREAT
  // fails with EROFS where the other creating calls give ENOTSUP.
  if (c == nullptr) return EROFS;
  Context ctx = NewContext(&in->Header, &cancel);
  CreateResult r = c->Create(ctx, name, in->Flags, in->Mode, &out->EntryOut);
  if (!r.errno_.Ok()) {
    if (options_.NegativeTimeout) out->EntryOut.SetEntryTimeout(options_.NegativeTimeout->count());
    return r.errno_;
  }
  if (r.node == nullptr) return EIO;
  // Create is lookup and open in one request, so the handle goes in together with the child and
  // its number comes back as fh. O_CREAT and O_EXCL are added whatever the caller's own flags
  // were.
  auto [child, fh] = addNewChild(parent.get(), name, r.node, std::move(r.fh), in->Flags | O_CREAT | O_EXCL,
                                 &out->EntryOut);
  childFillIns(child.get(), &out->EntryOut);
  out->OpenOut.Fh = fh;
  out->OpenOut.OpenFlags = r.fuseFlags;
  return OK;
}

Status rawBridge::Symlink(Cancel cancel, const InHeader* header, std::string_view target, std::string_view name,
                          EntryOut* out) {
  auto [parent, fe] = inode(header->NodeId, 0);
  (void)fe;
  auto* s = dynamic_cast<NodeSymlinker*>(parent.get());
  if (s == nullptr) return ENOTSUP;
  Context ctx = NewContext(header, &cancel);
  auto [child, code] = s->Symlink(ctx, target, name, out);
  if (!code.Ok()) return code;
  if (child == nullptr) return EIO;
  child = addNewChild(parent.get(), name, child, nullptr, O_EXCL, out).first;
  childFillIns(child.get(), out);
  return OK;
}

Status rawBridge::Link(Cancel cancel, const LinkIn* in, std::string_view name, EntryOut* out) {
  auto [parent, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  // The existing file arrives as a node number of its own; the header names the directory that
  // gets the new link.
  auto [target, te] = inode(in->Oldnodeid, 0);
  (void)te;
  auto* l = dynamic_cast<NodeLinker*>(parent.get());
  if (l == nullptr) return ENOTSUP;
  Context ctx = NewContext(&in->Header, &cancel);
  auto [child, code] = l->Link(ctx, target.get(), name, out);
  if (!code.Ok()) return code;
  if (child == nullptr) return EIO;
  child = addNewChild(parent.get(), name, child, nullptr, 0, out).first;
  childFillIns(child.get(), out);
  return OK;
}

Status rawBridge::Rmdir(Cancel cancel, const InHeader* header, std::string_view name) {
  auto [parent, fe] = inode(header->NodeId, 0);
  (void)fe;
  // Without a NodeRmdirer the removal is allowed and touches only the tree. With one, the node
  // acts first and the tree follows only on success, so a refusal leaves the name in place. Unlink
  // works the same way.
  Errno code = OK;
  if (auto* r = dynamic_cast<NodeRmdirer*>(parent.get())) {
    Context ctx = NewContext(header, &cancel);
    code = r->Rmdir(ctx, name);
  }
  if (code.Ok()) (void)parent->RmChild({std::string(name)});
  return code;
}

Status rawBridge::Unlink(Cancel cancel, const InHeader* header, std::string_view name) {
  auto [parent, fe] = inode(header->NodeId, 0);
  (void)fe;
  Errno code = OK;
  if (auto* u = dynamic_cast<NodeUnlinker*>(parent.get())) {
    Context ctx = NewContext(header, &cancel);
    code = u->Unlink(ctx, name);
  }
  if (code.Ok()) (void)parent->RmChild({std::string(name)});
  return code;
}

Status rawBridge::Rename(Cancel cancel, const RenameIn* in, std::string_view oldName, std::string_view newName) {
  auto [parent, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  auto [newParent, ne] = inode(in->Newdir, 0);
  (void)ne;
  auto* r = dynamic_cast<NodeRenamer*>(parent.get());
  if (r == nullptr) return ENOTSUP;
  Context ctx = NewContext(&in->Header, &cancel);
  Errno code = r->Rename(ctx, oldName, newParent.get(), newName, in->Flags);
  // The node has already done the rename; what follows only brings the tree into line with it. An
  // exchange swaps the two entries, anything else moves one and overwrites. A flag such as
  // RENAME_NOREPLACE is therefore for the node's Rename to enforce, as the tree move does not look
  // at it.
  if (!code.Ok()) return code;
  constexpr uint32_t kRenameExchange = 2;
  if ((in->Flags & kRenameExchange) != 0) {
    parent->ExchangeChild(oldName, newParent.get(), newName);
  } else {
    (void)parent->MvChild(oldName, newParent.get(), newName, true);
  }
  return OK;
}

std::pair<std::string, Status> rawBridge::Readlink(Cancel cancel, const InHeader* header) {
  auto [n, fe] = inode(header->NodeId, 0);
  (void)fe;
  auto* r = dynamic_cast<NodeReadlinker*>(n.get());
  if (r == nullptr) return {{}, ENOTSUP};
  Context ctx = NewContext(header, &cancel);
  return r->Readlink(ctx);
}

Status rawBridge::Access(Cancel cancel, const AccessIn* in) {
  auto [n, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  Context ctx = NewContext(&in->Header, &cancel);
  if (auto* a = dynamic_cast<NodeAccesser*>(n.get())) return a->Access(ctx, in->Mask);
  // A node with no opinion of its own is judged by its attributes: the caller's uid and gid are
  // checked against the owner, group and mode that getattr reports. If those cannot be read, their
  // error is the answer.
  AttrOut out{};
  Errno code = getattr(ctx, n.get(), nullptr, &out);
  if (!code.Ok()) return code;
  if (!pathfs::HasAccess(in->Header.Caller.Owner.Uid, in->Header.Caller.Owner.Gid, out.Attr.Owner.Uid,
                         out.Attr.Owner.Gid, out.Attr.Mode, in->Mask)) {
    return EACCES;
  }
  return OK;
}

std::pair<uint32_t, Status> rawBridge::GetXAttr(Cancel cancel, const InHeader* header, std::string_view attr,
                                                std::span<uint8_t> dest) {
  auto [n, fe] = inode(header->NodeId, 0);
  (void)fe;
  auto* g = dynamic_cast<NodeGetxattrer*>(n.get());
  // A node without extended attributes looks like a file that has none: reading one says there is
  // no such attribute, and ListXAttr succeeds with zero bytes.
  if (g == nullptr) return {0, ENODATA};
  Context ctx = NewContext(header, &cancel);
  return g->Getxattr(ctx, attr, dest);
}

std::pair<uint32_t, Status> rawBridge::ListXAttr(Cancel cancel, const InHeader* header, std::span<uint8_t> dest) {
  auto [n, fe] = inode(header->NodeId, 0);
  (void)fe;
  auto* l = dynamic_cast<NodeListxattrer*>(n.get());
  if (l == nullptr) return {0, OK};
  Context ctx = NewContext(header, &cancel);
  return l->Listxattr(ctx, dest);
}

Status rawBridge::SetXAttr(Cancel cancel, const SetXAttrIn* in, std::string_view attr,
                           std::span<const uint8_t> data) {
  auto [n, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  auto* s = dynamic_cast<NodeSetxattrer*>(n.get());
  if (s == nullptr) return ENODATA;
  Context ctx = NewContext(&in->Header, &cancel);
  return s->Setxattr(ctx, attr, data, in->Flags);
}

Status rawBridge::RemoveXAttr(Cancel cancel, const InHeader* header, std::string_view attr) {
  auto [n, fe] = inode(header->NodeId, 0);
  (void)fe;
  auto* r = dynamic_cast<NodeRemovexattrer*>(n.get());
  if (r == nullptr) return ENODATA;
  Context ctx = NewContext(header, &cancel);
  return r->Removexattr(ctx, attr);
}

Status rawBridge::GetAttr(Cancel cancel, const GetAttrIn* in, AttrOut* out) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh());
  Context ctx = NewContext(&in->Header, &cancel);
  // The shared pointer is copied, not just its address, so the handle object lives through the
  // call. A request that brought its own file skips the borrowing below.
  std::shared_ptr<FileHandle> f = fe != nullptr ? fe->file : nullptr;
  fileEntry* borrowed = nullptr;
  if (f == nullptr) {
    // A GETATTR without a handle still reaches the file of an open one, and that
    // handle's RELEASE waits until this call is done with it.
    std::lock_guard l(mu_);
    if (!n->openFiles_.empty()) {
      borrowed = files_[n->openFiles_[0]].get();
      f = borrowed->file;
      borrowed->wg.add(1);
    }
  }
  Errno code = getattr(ctx, n.get(), f.get(), out);
  // Pairs with the add(1) above; Release waits on this count before it lets go of the file.
  if (borrowed != nullptr) borrowed->wg.add(-1);
  return code;
}

Status rawBridge::SetAttr(Cancel cancel, const SetAttrIn* in, AttrOut* out) {
  // The Fh field means something only when its bit in Valid is set, so otherwise number 0 is
  // looked up.
  uint64_t fh = (in->Valid & FATTR_FH) != 0 ? in->Fh : 0;
  auto [n, fe] = inode(in->Header.NodeId, fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe != nullptr ? fe->file.get() : nullptr;
  Errno code = ENOTSUP;
  // The node is asked first and the open file only if the node lacks the capability. f may be
  // null, and the cast then gives null as well, which leaves ENOTSUP.
  if (auto* s = dynamic_cast<NodeSetattrer*>(n.get())) {
    code = s->Setattr(ctx, f, in, out);
  } else if (auto* fs = dynamic_cast<FileSetattrer*>(f)) {
    code = fs->Setattr(ctx, in, out);
  }
  // A node cannot change a file's type through its reply: the type bits are always put back from
  // the inode, and only the permission bits are kept.
  out->Attr.Mode = (out->Attr.Mode & 07777) | n->stableAttr_.Mode;
  return code;
}

Status rawBridge::Open(Cancel cancel, const OpenIn* in, OpenOut* out) {
  auto [n, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  auto* o = dynamic_cast<NodeOpener*>(n.get());
  if (o == nullptr) return ENOTSUP;
  Context ctx = NewContext(&in->Header, &cancel);
  OpenResult r = o->Open(ctx, in->Flags);
  if (!r.errno_.Ok()) return r.errno_;
  // A node may open without a handle, as MemRegularFile does, and keep its state in itself. Fh is
  // then left as it came, and nothing is registered. registerFile runs under mu_, which also
  // guards the file table in GetAttr and the free list in Release.
  if (r.fh != nullptr) {
    std::lock_guard l(mu_);
    out->Fh = registerFile(n.get(), std::move(r.fh));
  }
  out->OpenFlags = r.fuseFlags;
  return OK;
}

std::pair<std::unique_ptr<ReadResult>, Status> rawBridge::Read(Cancel cancel, const ReadIn* in,
                                                               std::span<uint8_t> buf) {
  // The handle operations from here to Lseek share this shape: the node's own method wins and
  // receives the handle, then the handle's method is tried, then a default applies. fe is followed
  // without a check, so inode() must give an entry for whatever number arrives, including the one
  // left by an Open without a handle. Its file may be null, and the node must expect that.
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  if (auto* r = dynamic_cast<NodeReader*>(n.get())) return r->Read(ctx, f, buf, int64_t(in->Offset));
  if (auto* r = dynamic_cast<FileReader*>(f)) return r->Read(ctx, buf, int64_t(in->Offset));
  return {nullptr, ENOTSUP};
}

std::pair<uint32_t, Status> rawBridge::Write(Cancel cancel, const WriteIn* in, std::span<const uint8_t> data) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  if (auto* w = dynamic_cast<NodeWriter*>(n.get())) return w->Write(ctx, f, data, int64_t(in->Offset));
  // The offset is unsigned in the request and signed in the node API, hence the cast here and in
  // Read.
  if (auto* w = dynamic_cast<FileWriter*>(f)) return w->Write(ctx, data, int64_t(in->Offset));
  return {0, ENOTSUP};
}

Status rawBridge::GetLk(Cancel cancel, const LkIn* in, LkOut* out) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  // The lock found is written straight into the reply through &out->Lk, while the request's own
  // lock stays unchanged.
  if (auto* g = dynamic_cast<NodeGetlker*>(n.get())) return g->Getlk(ctx, f, in->Owner, &in->Lk, in->LkFlags, &out->Lk);
  if (auto* g = dynamic_cast<FileGetlker*>(f)) return g->Getlk(ctx, in->Owner, &in->Lk, in->LkFlags, &out->Lk);
  return ENOTSUP;
}

Status rawBridge::SetLk(Cancel cancel, const LkIn* in) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  if (auto* s = dynamic_cast<NodeSetlker*>(n.get())) return s->Setlk(ctx, f, in->Owner, &in->Lk, in->LkFlags);
  if (auto* s = dynamic_cast<FileSetlker*>(f)) return s->Setlk(ctx, in->Owner, &in->Lk, in->LkFlags);
  return ENOTSUP;
}

Status rawBridge::SetLkw(Cancel cancel, const LkIn* in) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  // This is the waiting form of SetLk, like F_SETLKW next to F_SETLK, so the call may block here.
  // The context built from cancel goes along with it.
  if (auto* s = dynamic_cast<NodeSetlkwer*>(n.get())) return s->Setlkw(ctx, f, in->Owner, &in->Lk, in->LkFlags);
  if (auto* s = dynamic_cast<FileSetlkwer*>(f)) return s->Setlkw(ctx, in->Owner, &in->Lk, in->LkFlags);
  return ENOTSUP;
}

Status rawBridge::Flush(Cancel cancel, const FlushIn* in) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  if (auto* fl = dynamic_cast<NodeFlusher*>(n.get())) return fl->Flush(ctx, f);
  if (auto* fl = dynamic_cast<FileFlusher*>(f)) return fl->Flush(ctx);
  // The kernel sends a flush whenever a descriptor is closed, and an error would come out of
  // close(), so having nothing to flush counts as success. Duplicated descriptors can bring
  // several flushes for one open.
  return OK;
}

Status rawBridge::Fsync(Cancel cancel, const FsyncIn* in) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  if (auto* s = dynamic_cast<NodeFsyncer*>(n.get())) return s->Fsync(ctx, f, in->FsyncFlags);
  if (auto* s = dynamic_cast<FileFsyncer*>(f)) return s->Fsync(ctx, in->FsyncFlags);
  // Unlike Flush, a missing Fsync is reported, so a caller is not told that data was made durable
  // when nothing was done.
  return ENOTSUP;
}

Status rawBridge::Fallocate(Cancel cancel, const FallocateIn* in) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  if (auto* a = dynamic_cast<NodeAllocater*>(n.get())) return a->Allocate(ctx, f, in->Offset, in->Length, in->Mode);
  if (auto* a = dynamic_cast<FileAllocater*>(f)) return a->Allocate(ctx, in->Offset, in->Length, in->Mode);
  return ENOTSUP;
}

Status rawBridge::Lseek(Cancel cancel, const LseekIn* in, LseekOut* out) {
  auto [n, fe] = inode(in->Header.NodeId, in->Fh);
  Context ctx = NewContext(&in->Header, &cancel);
  FileHandle* f = fe->file.get();
  Errno code;
  if (auto* l = dynamic_cast<NodeLseeker*>(n.get())) {
    std::tie(out->Offset, code) = l->Lseek(ctx, f, in->Offset, in->Whence);
    return code;
  }
  if (auto* l = dynamic_cast<FileLseeker*>(f)) {
    std::tie(out->Offset, code) = l->Lseek(ctx, in->Offset, in->Whence);
    return code;
  }
  // Without a seeker the file is data throughout, with one hole at its end.
  AttrOut a{};
  // Only the size is needed from here. For a 6-byte file, SEEK_DATA at 4 stays at 4 and at 6 gives
  // ENXIO, since no data follows; SEEK_HOLE at 4 moves to 6, and at 7 it gives ENXIO.
  code = getattr(ctx, n.get(), nullptr, &a);
  if (!code.Ok()) return code;
  if (in->Whence == SEEK_DATA) {
    if (in->Offset >= a.Attr.Size) return ENXIO;
    out->Offset = in->Offset;
    return OK;
  }
  if (in->Whence == SEEK_HOLE) {
    if (in->Offset > a.Attr.Size) return ENXIO;
    out->Offset = a.Attr.Size;
    return OK;
  }
  return ENOTSUP;
}

std::pair<uint32_t, Status> rawBridge::CopyFileRange(Cancel cancel, const CopyFileRangeIn* in) {
  auto [n1, f1] = inode(in->Header.NodeId, in->FhIn);
  // Only the source node is asked whether it can copy. The destination is handed over as a plain
  // inode with its handle, so it is up to the source's method to tell whether it can write there.
  // Both entries are followed unchecked, as in Read.
  auto* c = dynamic_cast<NodeCopyFileRanger*>(n1.get());
  if (c == nullptr) return {0, ENOTSUP};
  auto [n2, f2] = inode(in->NodeIdOut, in->FhOut);
  Context ctx = NewContext(&in->Header, &cancel);
  return c->CopyFileRange(ctx, f1->file.get(), in->OffIn, n2.get(), f2->file.get(), in->OffOut, in->Len, in->Flags);
}

Status rawBridge::StatFs(Cancel cancel, const InHeader* header, StatfsOut* out) {
  auto [n, fe] = inode(header->NodeId, 0);
  (void)fe;
  auto* s = dynamic_cast<NodeStatfser*>(n.get());
  // Zeros with OK rather than an error, so that statfs on the mount still succeeds.
  if (s == nullptr) {
    *out = StatfsOut{};
    return OK;
  }
  Context ctx = NewContext(header, &cancel);
  return s->Statfs(ctx, out);
}

void rawBridge::Release(Cancel cancel, const ReleaseIn* in) {
  // Taking the entry out comes first, then the wait for any GetAttr that borrowed this file, and
  // only then the node or the handle is told to release it. The node comes first here too, and its
  // result is dropped because this method has no status to return.
  auto [n, fe] = releaseFileEntry(in->Header.NodeId, in->Fh);
  if (fe == nullptr) return;
  fe->wg.wait();
  Context ctx = NewContext(&in->Header, &cancel);
  if (auto* r = dynamic_cast<NodeReleaser*>(n.get())) {
    (void)r->Release(ctx, fe->file.get());
  } else if (auto* r = dynamic_cast<FileReleaser*>(fe->file.get())) {
    (void)r->Release(ctx);
  }
  fe->file.reset();  // released: nothing of it is needed until the number is reused
  std::lock_guard l(mu_);
  // The number is given back last. Were it free any earlier, a new open could be given it while
  // this release was still using the entry.
  freeFiles_.push_back(uint32_t(in->Fh));
}

}  // namespace norvak::fuse::fs
