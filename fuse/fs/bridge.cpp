/*
 * Keeps the tables that tie the kernel's numbers to node objects: node ids, stable attributes and
 * open file handles. A new node gets its identity and id in newInode, enters the tables in
 * addNewChild when a reply hands it to the kernel, is found again through inode, and gives up its
 * kernel references through Forget. Replies pass through shared helpers that fill in default
 * permissions, owners, block counts and timeouts. The tables are guarded by mu_, which addNewChild
 * takes after the node locks.
 */
#include "fuse/fs/bridge.h"

#include <fcntl.h>
#include <malloc.h>

#include "base/format.h"
#include "base/panic.h"

namespace norvak::fuse::fs {

namespace {

constexpr uint64_t kDefaultFirstIno = uint64_t(1) << 63;

// The FUSE server as the bridge's notification target.
class serverAdapter : public ServerCallbacks {
 public:
  explicit serverAdapter(Server* s) : s_(s) {}
  Status DeleteNotify(uint64_t parent, uint64_t child, std::string_view name) override {
    return s_->DeleteNotify(parent, child, name);
  }
  Status EntryNotify(uint64_t parent, std::string_view name) override { return s_->EntryNotify(parent, name); }
  Status InodeNotify(uint64_t node, int64_t off, int64_t length) override {
    return s_->InodeNotify(node, off, length);
  }
  Status InodeNotifyStoreCache(uint64_t node, int64_t offset, std::span<const uint8_t> data) override {
    return s_->InodeNotifyStoreCache(node, offset, data);
  }
  std::pair<int, Status> InodeRetrieveCache(uint64_t node, int64_t offset, std::span<uint8_t> dest) override {
    return s_->InodeRetrieveCache(node, offset, dest);
  }

 private:
  Server* s_;
};

std::string stableAttrLiteral(const StableAttr& a) {
  return base::Sprintf("fs.StableAttr{Mode:0x%x, Ino:0x%x, Gen:0x%x}", a.Mode, a.Ino, a.Gen);
}

}  // namespace

Context NewContext(const InHeader* header, const CancelSignal* cancel) {
  Context ctx;
  if (header != nullptr) ctx.Caller = header->Caller;
  if (cancel != nullptr) {
    // The aliasing constructor with an empty owner gives a pointer that owns nothing, so the
    // Context does not keep the signal alive and must not be used after the request ends.
    ctx.Cancel = std::shared_ptr<CancelSignal>(std::shared_ptr<CancelSignal>(), const_cast<CancelSignal*>(cancel));
  }
  return ctx;
}

std::unique_ptr<RawFileSystem> NewNodeFS(std::shared_ptr<Inode> root, const Options& opts) {
  return std::make_unique<rawBridge>(std::move(root), opts);
}

rawBridge::rawBridge(std::shared_ptr<Inode> root, const Options& opts)
    : options_(opts),
      root_(std::move(root)),
      server_(opts.ServerCallbacks),
      automaticIno_(opts.FirstAutomaticIno != 0 ? opts.FirstAutomaticIno : kDefaultFirstIno) {
  Inode* r = root_.get();
  r->stableAttr_.Mode = S_IFDIR;
  if (opts.RootStableAttr) {
    r->stableAttr_.Ino = opts.RootStableAttr->Ino;
    r->stableAttr_.Gen = opts.RootStableAttr->Gen;
  } else {
    r->stableAttr_.Gen = 0;
  }
  r->bridge_ = this;
  r->persistent_ = false;
  // Node id 1 is the root in the FUSE protocol, which is why nextNodeId_ starts at 2.
  r->nodeId_ = 1;
  r->children_.init();
  r->lookupCount_ = 1;
  kernelNodeIds_[1] = root_;
  // Slot 0 is a placeholder without a file. Requests with no handle pass fh 0 and get this entry,
  // and real handles start at 1.
  files_.push_back(std::make_unique<fileEntry>());

  Context ctx;
  // This runs last, when the root already has its bridge and child map, so the callback can build
  // the tree below it.
  if (options_.OnAdd) {
    options_.OnAdd(ctx);
  } else if (auto* a = dynamic_cast<NodeOnAdder*>(r)) {
    a->OnAdd(ctx);
  }
}

rawBridge::~rawBridge() {
  // Node objects may outlive the bridge (a file system keeps its own): cut their way back.
  std::lock_guard l(mu_);
  for (auto& [id, n] : kernelNodeIds_) n->bridge_ = nullptr;
  for (auto& [a, n] : stableAttrs_) n->bridge_ = nullptr;
  // The tree is walked as well as the tables, because a child the kernel was never told about may
  // be in neither of them.
  std::vector<std::shared_ptr<Inode>> todo{root_};
  while (!todo.empty()) {
    auto n = std::move(todo.back());
    todo.pop_back();
    std::lock_guard nl(n->mu_);
    n->bridge_ = nullptr;
    for (auto& e : n->children_.list()) todo.push_back(e.Inode);
  }
}

void rawBridge::logf(const std::string& line) const {
  if (options_.Logger) options_.Logger(line);
}

void rawBridge::Init(Server* server) {
  std::lock_guard l(mu_);
  server_ = std::make_shared<serverAdapter>(server);
}

// Gives node its identity and node id but enters it in no table; addNewChild does that. A node
// that already has a bridge keeps its identity, and attr is then ignored.
std::shared_ptr<Inode> rawBridge::newInode(Context& ctx, std::shared_ptr<Inode> node, StableAttr attr,
                                           bool persistent) {
  {
    std::lock_guard l(mu_);
    if (attr.Reserved()) base::ThrowPanic(base::Sprintf("using reserved ID %d for inode number", attr.Ino));
    if (node->bridge_ == nullptr) {
      // Only the type bits are kept, and a missing type means a regular file: 0100644 becomes
      // 0100000, and so does a plain 0644.
      attr.Mode &= S_IFMT;
      if (attr.Mode == 0) attr.Mode = S_IFREG;
      if (attr.Ino == 0) {
        // Numbers already registered with the same Mode and Gen are skipped, so an automatic
        // number cannot merge two nodes in addNewChild.
        do {
          attr.Ino = automaticIno_++;
        } while (stableAttrs_.count(attr) != 0);
      }
      node->stableAttr_ = attr;
      node->bridge_ = this;
      node->persistent_ = persistent;
      node->nodeId_ = nextNodeId_++;
      if (attr.Mode == S_IFDIR) node->children_.init();
    }
  }
  // Called with mu_ released, since creating further nodes from inside OnAdd takes mu_ again.
  if (auto* a = dynamic_cast<NodeOnAdder*>(node.get())) a->OnAdd(ctx);
  return node;
}

// Links child under parent and counts one kernel lookup for it. If another node with the same
// stable attributes is already registered, that one is linked instead, so callers must go on with
// the returned node.
std::pair<std::shared_ptr<Inode>, uint32_t> rawBridge::addNewChild(Inode* parent, std::string_view name,
                                                                   std::shared_ptr<Inode> child,
                                                                   std::shared_ptr<FileHandle> file,
                                                                   uint32_t openFlags, EntryOut* out) {
  if (name == "." || name == "..") {
    base::ThrowPanic(base::Sprintf("BUG: tried to add virtual entry %q to the actual tree", name));
  }
  if ((child->stableAttr_.Mode & ~uint32_t(S_IFMT)) != 0) base::ThrowPanic(stableAttrLiteral(child->stableAttr_));
  std::shared_ptr<Inode> candidate = child;
  // The table can be read only under mu_, yet the node locks must be taken before it, so a
  // different find means unlocking and starting over. With new node A and registered node B of
  // equal attributes, the first pass locks A and finds B; the second locks B, finds B again and
  // stops. If B has gone by then, the loop returns to A.
  while (true) {
    lockNode2(parent, candidate.get());
    mu_.lock();
    // An exclusive create keeps the caller's node even when its attributes are taken; the
    // assignment to stableAttrs_ below then replaces the older entry.
    if ((openFlags & O_EXCL) != 0) break;
    auto it = stableAttrs_.find(child->stableAttr_);
    if (it == stableAttrs_.end()) {
      if (candidate == child) break;
      mu_.unlock();
      unlockNode2(parent, candidate.get());
      candidate = child;
      continue;
    }
    if (it->second == candidate) break;
    // Copied while mu_ is held, so the node stays alive after the unlock even if its table entry
    // is erased.
    std::shared_ptr<Inode> other = it->second;
    mu_.unlock();
    unlockNode2(parent, candidate.get());
    candidate = std::move(other);
  }
  candidate->lookupCount_++;
  candidate->changeCounter_++;
  kernelNodeIds_[candidate->nodeId_] = candidate;
  nodeCountHigh_ = std::max(nodeCountHigh_, kernelNodeIds_.size());
  stableAttrs_[candidate->stableAttr_] = candidate;
  uint32_t fh = 0;
  if (file != nullptr) fh = registerFile(candidate.get(), std::move(file));
  parent->setEntry(std::string(name), candidate);
  out->NodeId = candidate->nodeId_;
  out->Generation = candidate->stableAttr_.Gen;
  out->Attr.Ino = candidate->stableAttr_.Ino;
  mu_.unlock();
  unlockNode2(parent, candidate.get());
  return {candidate, fh};
}

// The entry pointer stays usable after mu_ is released: files_ holds entries through unique_ptr,
// so growing the vector does not move them. An unknown id or handle panics.
std::pair<std::shared_ptr<Inode>, fileEntry*> rawBridge::inode(uint64_t id, uint64_t fh) {
  std::lock_guard l(mu_);
  auto it = kernelNodeIds_.find(id);
  if (it == kernelNodeIds_.end()) base::ThrowPanic(base::Sprintf("unknown node %d", id));
  if (fh >= files_.size()) base::ThrowPanic(base::Sprintf("unknown file handle %d", fh));
  return {it->second, files_[fh].get()};
}

// The caller holds mu_, which guards files_, freeFiles_ and the node's openFiles_.
uint32_t rawBridge::registerFile(Inode* node, std::shared_ptr<FileHandle> f) {
  uint32_t fh;
  if (!freeFiles_.empty()) {
    fh = freeFiles_.back();
    freeFiles_.pop_back();
  } else {
    fh = uint32_t(files_.size());
    files_.push_back(std::make_unique<fileEntry>());
  }
  fileEntry* e = files_[fh].get();
  e->file = std::move(f);
  e->nodeIndex = uint32_t(node->openFiles_.size());
  node->openFiles_.push_back(fh);
  return fh;
}

// Takes the handle off its node's open list but does not free the slot. The caller puts fh into
// freeFiles_ once the entry is no longer in use; doing so earlier would let a new open share it.
std::pair<std::shared_ptr<Inode>, fileEntry*> rawBridge::releaseFileEntry(uint64_t nodeid, uint64_t fh) {
  std::lock_guard l(mu_);
  auto it = kernelNodeIds_.find(nodeid);
  if (it == kernelNodeIds_.end()) base::ThrowPanic(base::Sprintf("unknown node %d", nodeid));
  std::shared_ptr<Inode> n = it->second;
  if (fh == 0) return {n, nullptr};
  if (fh >= files_.size()) base::ThrowPanic(base::Sprintf("unknown file handle %d", fh));
  fileEntry* e = files_[fh].get();
  auto& of = n->openFiles_;
  uint32_t idx = e->nodeIndex;
  if (idx < of.size() && of[idx] == fh) {
    // The last handle fills the gap, so removal needs no shifting. With {4, 7, 9}, releasing 4
    // moves 9 to index 0, updates its nodeIndex and leaves {9, 7}.
    uint32_t last = of.back();
    of[idx] = last;
    files_[last]->nodeIndex = idx;
    of.pop_back();
  }
  return {n, e};
}

void rawBridge::removeFromTables(Inode* n) {
  // Called with the bridge's lock held.
  if (auto it = stableAttrs_.find(n->stableAttr_); it != stableAttrs_.end() && it->second.get() == n) {
    stableAttrs_.erase(it);
  }
  if (auto it = kernelNodeIds_.find(n->nodeId_); it != kernelNodeIds_.end() && it->second.get() == n) {
    kernelNodeIds_.erase(it);
  }
}

void rawBridge::setAttr(Attr* a) const {
  if (!options_.NullPermissions && (a->Mode & 07777) == 0) {
    a->Mode |= (a->Mode & S_IFDIR) != 0 ? 0755 : 0644;
  }
  if (options_.UID != 0 && a->Owner.Uid == 0) a->Owner.Uid = options_.UID;
  if (options_.GID != 0 && a->Owner.Gid == 0) a->Owner.Gid = options_.GID;
  if (a->Blksize == 0) {
    a->Blksize = 4096;
    // Blocks counts 512-byte units, eight per 4096-byte page: a Size of 5000 gives 2 pages and 16
    // blocks.
    uint64_t pages = (a->Size + 4095) / 4096;
    a->Blocks = pages * 8;
  }
}

void rawBridge::setEntryOutTimeout(EntryOut* out) const {
  setAttr(&out->Attr);
  // A timeout the node set itself wins. Zero counts as unset, so a node cannot ask for no caching
  // while the option has a value.
  if (options_.AttrTimeout && out->AttrTimeout() == 0) out->SetAttrTimeout(options_.AttrTimeout->count());
  if (options_.EntryTimeout && out->EntryTimeout() == 0) out->SetEntryTimeout(options_.EntryTimeout->count());
}

void rawBridge::setAttrTimeout(AttrOut* out) const {
  if (options_.AttrTimeout && out->Timeout() == 0) out->SetTimeout(options_.AttrTimeout->count());
}

void rawBridge::childFillIns(Inode* child, EntryOut* out) const {
  child->setEntryOut(out);
  setEntryOutTimeout(out);
}

Errno rawBridge::getattr(Context& ctx, Inode* n, FileHandle* f, AttrOut* out) {
  Errno code = OK;
  // The node is asked first and the open file only when the node lacks the capability. With
  // neither, the reply is built from what out already holds.
  if (auto* g = dynamic_cast<NodeGetattrer*>(n)) {
    code = g->Getattr(ctx, f, out);
  } else if (auto* fg = dynamic_cast<FileGetattrer*>(f)) {
    code = fg->Getattr(ctx, out);
  }
  if (!code.Ok()) return code;
  if (out->Attr.Ino != 0 && n->stableAttr_.Ino > 1 && out->Attr.Ino != n->stableAttr_.Ino) {
    logf(base::Sprintf("warning: rawBridge.getattr: overriding ino %d with %d", out->Attr.Ino, n->stableAttr_.Ino));
  }
  // Number and type come from the fixed identity, whatever the node reported: 0600 on a directory
  // becomes 040600.
  out->Attr.Ino = n->stableAttr_.Ino;
  out->Attr.Mode = (out->Attr.Mode & 07777) | n->stableAttr_.Mode;
  setAttr(&out->Attr);
  setAttrTimeout(out);
  return OK;
}

void rawBridge::Forget(uint64_t nodeid, uint64_t nlookup) {
  std::shared_ptr<Inode> n;
  {
    std::lock_guard l(mu_);
    auto it = kernelNodeIds_.find(nodeid);
    if (it == kernelNodeIds_.end()) return;  // the kernel only forgets what it holds
    // This reference keeps the node alive through removeRef, which runs without mu_.
    n = it->second;
  }
  auto [forgotten, live] = n->removeRef(nlookup, false);
  (void)live;
  if (forgotten) compactMemory();
}

void rawBridge::compactMemory() {
  {
    std::lock_guard l(mu_);
    // Rebuilds only below one percent of the peak. With a peak of 10000, 100 nodes give 10000 and
    // return; 99 give 9900 and go on.
    if (kernelNodeIds_.size() * 100 >= nodeCountHigh_) return;
    // Erasing from an unordered_map does not give back its bucket array, so fresh copies sized for
    // the remaining nodes replace the old maps. The copies hold their own references, so dropping
    // the old maps destroys no node.
    decltype(stableAttrs_) sa(stableAttrs_.begin(), stableAttrs_.end());
    decltype(kernelNodeIds_) ids(kernelNodeIds_.begin(), kernelNodeIds_.end());
    stableAttrs_.swap(sa);
    kernelNodeIds_.swap(ids);
    nodeCountHigh_ = kernelNodeIds_.size();
  }
  ::malloc_trim(0);
}

}  // namespace norvak::fuse::fs
