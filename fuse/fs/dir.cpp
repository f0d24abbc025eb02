// Directory handles: one stream per open directory, paged out to READDIR and READDIRPLUS
// by the kernel's offsets, with the one entry or error a reply could not carry kept back.
#include <fcntl.h>

#include <deque>

#include "fuse/fs/bridge.h"

namespace norvak::fuse::fs {

namespace {

// Entries are moved out as they are read, so the stream serves one pass. Next requires that
// HasNext returned true, since it takes the front of the deque unchecked.
class dirArray : public DirStream {
 public:
  explicit dirArray(std::vector<DirEntry> entries) : entries_(entries.begin(), entries.end()) {}
  bool HasNext() override { return !entries_.empty(); }
  std::pair<DirEntry, Errno> Next() override {
    DirEntry e = std::move(entries_.front());
    entries_.pop_front();
    return {std::move(e), OK};
  }
  void Close() override {}

 private:
  std::deque<DirEntry> entries_;
};

}  // namespace

std::unique_ptr<DirStream> NewListDirStream(std::vector<DirEntry> entries) {
  return std::make_unique<dirArray>(std::move(entries));
}

Status rawBridge::OpenDir(Cancel cancel, const OpenIn* in, OpenOut* out) {
  auto [n, fe] = inode(in->Header.NodeId, 0);
  (void)fe;
  if (auto* o = dynamic_cast<NodeOpendirer*>(n.get())) {
    Context ctx = NewContext(&in->Header, &cancel);
    if (Errno code = o->Opendir(ctx); !code.Ok()) return code;
  }
  // Taken after Opendir has returned, so the node's own code runs without the bridge's lock. The
  // stream itself is opened by the first read.
  std::lock_guard l(mu_);
  out->Fh = registerFile(n.get(), nullptr);
  return OK;
}

// A node without Readdir lists its children in the tree. The list is a snapshot made under the
// node's lock, so later changes show up when the stream is next opened.
std::pair<std::unique_ptr<DirStream>, Errno> rawBridge::getStream(Context& ctx, Inode* n) {
  if (auto* r = dynamic_cast<NodeReaddirer*>(n)) return r->Readdir(ctx);
  std::vector<DirEntry> entries;
  {
    std::lock_guard l(n->mu_);
    for (const auto& e : n->children_.list()) {
      entries.push_back(DirEntry{e.Inode->stableAttr_.Mode, e.Name, e.Inode->stableAttr_.Ino});
    }
  }
  return {NewListDirStream(std::move(entries)), OK};
}

// Brings the stream to the offset the kernel asks for; the caller holds f->mu. The second result
// is true when the directory ends before that offset, which the callers answer with an empty
// reply.
std::pair<Errno, bool> rawBridge::setStream(Cancel cancel, const ReadIn* in, Inode* n, fileEntry* f) {
  // Streams only move forward, so going back means reopening and skipping. At dirOffset 5, a
  // request for 3 opens a new stream and drops three entries, while a request for 5 changes
  // nothing and leaves a kept-back entry in place.
  if (f->dirStream == nullptr || in->Offset == 0 || in->Offset < f->dirOffset) {
    if (f->dirStream != nullptr) {
      f->dirStream->Close();
      f->dirStream.reset();
    }
    Context ctx = NewContext(&in->Header, &cancel);
    auto [stream, code] = getStream(ctx, n);
    // dirStream is still null here, so the next read tries to open it again.
    if (!code.Ok()) return {code, false};
    f->dirOffset = 0;
    f->hasOverflow = false;
    f->dirStream = std::move(stream);
  }
  while (f->dirOffset < in->Offset) {
    f->hasOverflow = false;
    if (!f->dirStream->HasNext()) return {OK, true};
    auto [e, code] = f->dirStream->Next();
    if (!code.Ok()) return {code, false};
    f->dirOffset++;
  }
  return {OK, false};
}

Status rawBridge::ReadDir(Cancel cancel, const ReadIn* in, DirEntryList* out) {
  auto [n, f] = inode(in->Header.NodeId, in->Fh);
  std::lock_guard l(f->mu);
  auto [code, eof] = setStream(cancel, in, n.get(), f);
  if (!code.Ok()) return code;
  if (eof) return OK;
  bool first = true;
  if (f->hasOverflow) {
    if (!f->overflowErrno.Ok()) return f->overflowErrno;
    if (!out->AddDirEntry(f->overflow)) return OK;  // a reply too small for even one entry
    f->hasOverflow = false;
    f->dirOffset++;
    // The kept entry is counted as delivered, so an error right after it is kept for the
    // next call rather than returned with the entry dropped.
    first = false;
  }
  while (f->dirStream->HasNext()) {
    auto [e, err] = f->dirStream->Next();
    if (!err.Ok()) {
      // A reply carries either entries or an error. With entries already added, the error has to
      // wait for the next call.
      if (first) return err;
      f->hasOverflow = true;
      f->overflowErrno = err;
      return OK;
    }
    if (!out->AddDirEntry(e)) {
      // The stream cannot take an entry back. If three entries fit, the fourth is kept here with
      // dirOffset at 3, and the next request, for offset 3, sends it first.
      f->hasOverflow = true;
      f->overflow = std::move(e);
      f->overflowErrno = OK;
      return OK;
    }
    f->dirOffset++;
    first = false;
  }
  return OK;
}

Status rawBridge::ReadDirPlus(Cancel cancel, const ReadIn* in, DirEntryList* out) {
  auto [n, f] = inode(in->Header.NodeId, in->Fh);
  std::lock_guard l(f->mu);
  auto [code, eof] = setStream(cancel, in, n.get(), f);
  if (!code.Ok()) return code;
  if (eof) return OK;
  Context ctx = NewContext(&in->Header, &cancel);
  bool first = true;
  // The stream may be at its end while its last entry is still kept back, so both are checked.
  while (f->dirStream->HasNext() || f->hasOverflow) {
    DirEntry e;
    Errno err = OK;
    if (f->hasOverflow) {
      f->hasOverflow = false;
      e = std::move(f->overflow);
      err = f->overflowErrno;
    } else {
      std::tie(e, err) = f->dirStream->Next();
    }
    if (!err.Ok()) {
      if (first) return err;
      f->hasOverflow = true;
      f->overflowErrno = err;
      return OK;
    }
    EntryOut* entry = out->AddDirLookupEntry(e);
    if (entry == nullptr) {
      f->hasOverflow = true;
      f->overflow = std::move(e);
      f->overflowErrno = OK;
      return OK;
    }
    f->dirOffset++;
    first = false;
    // These two names are listed without a lookup, so no kernel reference is counted for them.
    if (e.Name == "." || e.Name == "..") continue;
    std::shared_ptr<Inode> child;
    Errno lerr = lookup(ctx, n.get(), e.Name, entry, &child);
    // A failed lookup does not end the listing: the name stays in the reply and the loop goes on.
    if (!lerr.Ok()) {
      if (options_.NegativeTimeout) entry->SetEntryTimeout(options_.NegativeTimeout->count());
      continue;
    }
    // An already registered node may take the place of the one just looked up, so the reply must
    // be filled from the returned node.
    child = addNewChild(n.get(), e.Name, child, nullptr, 0, entry).first;
    childFillIns(child.get(), entry);
    // The stream's idea of the type can differ from the node's; the node's type is the one
    // reported.
    if ((child->stableAttr_.Mode & S_IFMT) != (e.Mode & S_IFMT)) out->FixMode(child->stableAttr_.Mode);
  }
  return OK;
}

// The order matters: the handle leaves its node's list, borrowers finish, the stream is closed,
// and only then does the number become reusable. Freed earlier, it could reach a new open whose
// state this call would then wipe.
void rawBridge::ReleaseDir(const ReleaseIn* in) {
  auto [n, f] = releaseFileEntry(in->Header.NodeId, in->Fh);
  (void)n;
  if (f == nullptr) return;
  f->wg.wait();
  {
    std::lock_guard l(f->mu);
    if (f->dirStream != nullptr) {
      f->dirStream->Close();
      f->dirStream.reset();
    }
    f->hasOverflow = false;
  }
  std::lock_guard l(mu_);
  freeFiles_.push_back(uint32_t(in->Fh));
}

Status rawBridge::FsyncDir(Cancel cancel, const FsyncIn* in) {
  auto [n, f] = inode(in->Header.NodeId, in->Fh);
  (void)f;
  auto* s = dynamic_cast<NodeFsyncer*>(n.get());
  if (s == nullptr) return ENOTSUP;
  Context ctx = NewContext(&in->Header, &cancel);
  // Directory handles carry no FileHandle, so the node is given a null one.
  return s->Fsync(ctx, nullptr, in->FsyncFlags);
}

}  // namespace norvak::fuse::fs
