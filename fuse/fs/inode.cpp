/*
 * Keeps a tree of nodes linked both ways: a parent holds its children strongly by name, and a
 * child records each name and parent it hangs from through a weak reference. Both sides change
 * together under the locks of the nodes involved, taken in address order. A call learns which
 * nodes it needs only by looking, so it reads the entries and changeCounter_, lets go, locks the
 * full set and starts over if the counter moved. removeRef drops lookups or persistence, unlinks a
 * node that is no longer live and then checks its parents the same way.
 */
#include <algorithm>
#include <random>

#include "base/format.h"
#include "base/panic.h"
#include "fuse/fs/bridge.h"

namespace norvak::fuse::fs {

namespace {

const char* typeName(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "reg";
    case S_IFLNK: return "lnk";
    case S_IFDIR: return "dir";
    case S_IFSOCK: return "soc";
    case S_IFIFO: return "pip";
    case S_IFCHR: return "chr";
    case S_IFBLK: return "blk";
    default: return "";
  }
}

bool nodeLess(const Inode* a, const Inode* b) { return std::less<const Inode*>()(a, b); }

}  // namespace

// Address order is the same for every caller, so two threads cannot each hold a node the other
// waits for. Sorting also puts duplicates side by side, which lets the test against prev lock each
// mutex once; null entries stand for children that were not found. For {b, null, a, b} with a
// below b, it locks a, then b.
void lockNodes(std::vector<Inode*>& ns) {
  std::sort(ns.begin(), ns.end(), nodeLess);
  Inode* prev = nullptr;
  for (Inode* n : ns) {
    if (n != nullptr && n != prev) n->mu_.lock();
    prev = n;
  }
}

void unlockNodes(std::vector<Inode*>& ns) {
  std::sort(ns.begin(), ns.end(), nodeLess);
  Inode* prev = nullptr;
  for (Inode* n : ns) {
    if (n != nullptr && n != prev) n->mu_.unlock();
    prev = n;
  }
}

// Follows the same order as lockNodes, so the two can be mixed. Both pointers must be non-null but
// may be equal, as in a rename within one directory.
void lockNode2(Inode* a, Inode* b) {
  if (a == b) {
    a->mu_.lock();
  } else if (nodeLess(a, b)) {
    a->mu_.lock();
    b->mu_.lock();
  } else {
    b->mu_.lock();
    a->mu_.lock();
  }
}

void unlockNode2(Inode* a, Inode* b) {
  a->mu_.unlock();
  if (b != a) b->mu_.unlock();
}

// Keeps the latest link in newest and the rest in other, never the same link in both. With newest
// A and other {B}, adding B moves A into other, takes B out of it and leaves newest B, other {A}.
void Inode::inodeParents::add(parentData p) {
  if (!newest) {
    newest = std::move(p);
    return;
  }
  if (*newest == p) return;
  other.insert(std::move(*newest));
  other.erase(p);
  newest = std::move(p);
}

// Callers pass an empty ref, so a match has to rest on name and parent alone. When the newest link
// goes, one of the others takes its place, so newest is empty only when no link remains.
void Inode::inodeParents::erase(const parentData& p) {
  if (!newest) return;
  if (!(*newest == p)) {
    other.erase(p);
    return;
  }
  if (other.empty()) {
    newest.reset();
    return;
  }
  auto it = other.begin();
  newest = *it;
  other.erase(it);
}

std::vector<Inode::parentData> Inode::inodeParents::all() const {
  std::vector<parentData> out;
  if (newest) out.push_back(*newest);
  for (const auto& p : other) out.push_back(p);
  return out;
}

std::shared_ptr<Inode> Inode::inodeChildren::get(std::string_view name) const {
  if (!childrenMap) return nullptr;
  auto it = childrenMap->find(std::string(name));
  return it == childrenMap->end() ? nullptr : children[it->second].Inode;
}

// Drops the slots that del blanked and renumbers the rest in their existing order, which is why
// childrenMap is rebuilt along with them. The new cap leaves room to grow: with len() at 3 it is
// 7, so four more names fit before set compacts again.
void Inode::inodeChildren::compact() {
  std::vector<childEntry> fresh;
  cap = 2 * len() + 1;
  fresh.reserve(cap);
  if (!childrenMap) init();
  childrenMap->clear();
  for (auto& e : children) {
    if (e.Inode == nullptr) continue;
    (*childrenMap)[e.Name] = fresh.size();
    fresh.push_back(std::move(e));
  }
  children = std::move(fresh);
}

// Writes both sides of a link, so the caller holds both locks and child must not be null. A name
// already present reuses its slot, but the replaced child's parent record stays as it is; the
// caller has to remove that first, as AddChild does.
void Inode::inodeChildren::set(fs::Inode* parent, const std::string& name, std::shared_ptr<fs::Inode> child) {
  if (!childrenMap) init();
  size_t idx;
  auto it = childrenMap->find(name);
  if (it != childrenMap->end()) {
    idx = it->second;
  } else {
    if (children.size() == cap) compact();
    idx = children.size();
    children.push_back({});
    (*childrenMap)[name] = idx;
  }
  fs::Inode* raw = child.get();
  children[idx] = childEntry{name, std::move(child)};
  parent->changeCounter_++;
  raw->parents_.add(parentData{name, parent, parent->weak_from_this()});
  raw->changeCounter_++;
}

// Needs the same locks as set. The slot is blanked rather than erased, because erasing would shift
// the positions that childrenMap holds for later entries.
void Inode::inodeChildren::del(fs::Inode* parent, std::string_view name) {
  if (!childrenMap) return;
  auto it = childrenMap->find(std::string(name));
  if (it == childrenMap->end()) return;
  size_t idx = it->second;
  childrenMap->erase(it);
  std::shared_ptr<fs::Inode> ch = std::move(children[idx].Inode);
  children[idx] = childEntry{};
  ch->parents_.erase(parentData{std::string(name), parent, {}});
  ch->changeCounter_++;
  parent->changeCounter_++;
}

std::map<std::string, std::shared_ptr<Inode>> Inode::inodeChildren::toMap() const {
  std::map<std::string, std::shared_ptr<fs::Inode>> out;
  for (const auto& e : children) {
    if (e.Inode != nullptr) out.emplace(e.Name, e.Inode);
  }
  return out;
}

std::vector<Inode::childEntry> Inode::inodeChildren::list() const {
  std::vector<childEntry> out;
  for (const auto& e : children) {
    if (e.Inode != nullptr) out.push_back(e);
  }
  return out;
}

std::string Inode::inodeChildren::String() const {
  std::string out;
  for (const auto& e : children) {
    if (e.Inode == nullptr) continue;
    if (!out.empty()) out += ',';
    out += base::Sprintf("%q=i%d[%s]", e.Name, e.Inode->stableAttr_.Ino, typeName(e.Inode->stableAttr_.Mode));
  }
  return out;
}

Inode::~Inode() = default;

Inode* Inode::Root() const { return bridge_ != nullptr ? bridge_->root_.get() : nullptr; }

std::string Inode::String() {
  std::lock_guard l(mu_);
  return base::Sprintf("i%d (%s): %s", stableAttr_.Ino, typeName(stableAttr_.Mode), children_.String());
}

std::shared_ptr<Inode> Inode::NewInode(Context& ctx, std::shared_ptr<Inode> node, fs::StableAttr attr) {
  return bridge_->newInode(ctx, std::move(node), attr, false);
}

std::shared_ptr<Inode> Inode::NewPersistentInode(Context& ctx, std::shared_ptr<Inode> node, fs::StableAttr attr) {
  return bridge_->newInode(ctx, std::move(node), attr, true);
}

void Inode::ForgetPersistent() { (void)removeRef(0, true); }

bool Inode::Forgotten() {
  std::lock_guard l(mu_);
  return lookupCount_ == 0 && parents_.count() == 0 && !persistent_;
}

std::shared_ptr<Inode> Inode::GetChild(std::string_view name) {
  std::lock_guard l(mu_);
  return children_.get(name);
}

std::map<std::string, std::shared_ptr<Inode>> Inode::Children() {
  std::lock_guard l(mu_);
  return children_.toMap();
}

// The name can come with a null node, since the weak reference does not keep the parent alive.
std::pair<std::string, std::shared_ptr<Inode>> Inode::Parent() {
  std::lock_guard l(mu_);
  auto p = parents_.get();
  if (!p) return {"", nullptr};
  return {p->name, p->ref.lock()};
}

// Holds one node's lock at a time, so a rename during the climb can mix old and new names. Names
// are gathered leaf first and joined backwards: c, then b, gives b/c. A null root means climbing
// until no parent is left, and root's own path is empty.
std::string Inode::Path(Inode* root) {
  std::vector<std::string> segments;
  std::shared_ptr<Inode> n = shared_from_this();
  while (n != nullptr && n.get() != root) {
    std::optional<parentData> p;
    {
      std::lock_guard l(n->mu_);
      p = n->parents_.get();
    }
    if (!p) {
      n = nullptr;
      break;
    }
    segments.push_back(p->name);
    n = p->ref.lock();
  }
  // The climb ran out of parents before meeting root, so a made-up top segment marks the path as
  // detached.
  if (root != nullptr && n.get() != root) {
    static std::mutex rmu;
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t r;
    {
      std::lock_guard l(rmu);
      r = rng();
    }
    std::string seg = base::Sprintf(".vellum.%d/deleted", r);
    if (bridge_ != nullptr) {
      bridge_->logf(base::Sprintf("warning: Inode.Path: n%d is orphaned, replacing segment with %q", nodeId_, seg));
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

void Inode::setEntry(const std::string& name, std::shared_ptr<Inode> child) {
  // A directory has one parent: a new link replaces every earlier one.
  if (child->stableAttr_.Mode == S_IFDIR) child->parents_.clear();
  children_.set(this, name, std::move(child));
}

void Inode::setEntryOut(EntryOut* out) const {
  out->NodeId = nodeId_;
  out->Attr.Ino = stableAttr_.Ino;
  // Permission bits stay as the node answered and the file type comes from the inode: 0600 on a
  // regular file becomes 0100600.
  out->Attr.Mode = (out->Attr.Mode & 07777) | stableAttr_.Mode;
}

// A replaced child must be locked too, but it is known only after the lookup, and adding its lock
// to the two already held could break the address order. So they are released, all three are taken
// afresh, and the counter tells whether the entry read earlier still stands.
bool Inode::AddChild(std::string_view name, std::shared_ptr<Inode> child, bool overwrite) {
  if (name.empty()) base::ThrowPanic("empty name for inode");
  std::string key(name);
  while (true) {
    lockNode2(this, child.get());
    std::shared_ptr<Inode> prev = children_.get(key);
    uint32_t cc = changeCounter_;
    if (prev == nullptr) {
      children_.set(this, key, child);
      unlockNode2(this, child.get());
      return true;
    }
    unlockNode2(this, child.get());
    if (!overwrite) return false;
    std::vector<Inode*> ns{this, child.get(), prev.get()};
    lockNodes(ns);
    if (changeCounter_ != cc) {
      unlockNodes(ns);
      continue;
    }
    prev->parents_.erase(parentData{key, this, {}});
    children_.set(this, key, child);
    prev->changeCounter_++;
    unlockNodes(ns);
    return true;
  }
}

// The first result says whether the names were removed, the second whether this directory is still
// live. One missing name returns before anything is deleted. kids keeps the children alive while
// their mutexes are held, even after del has dropped the tree's reference.
std::pair<bool, bool> Inode::RmChild(const std::vector<std::string>& names) {
  auto self = shared_from_this();
  while (true) {
    std::vector<std::shared_ptr<Inode>> kids;
    uint32_t cc;
    {
      std::lock_guard l(mu_);
      cc = changeCounter_;
      for (const auto& n : names) {
        auto ch = children_.get(n);
        if (ch == nullptr) return {false, true};
        kids.push_back(std::move(ch));
      }
    }
    std::vector<Inode*> ns{this};
    for (auto& k : kids) ns.push_back(k.get());
    lockNodes(ns);
    if (changeCounter_ != cc) {
      unlockNodes(ns);
      continue;
    }
    for (const auto& n : names) children_.del(this, n);
    bool live = liveLocked();
    unlockNodes(ns);
    if (live) return {true, true};
    return {true, removeRef(0, false).second};
  }
}

bool Inode::MvChild(std::string_view old, Inode* newParent, std::string_view newName, bool overwrite) {
  if (newName.empty()) base::ThrowPanic("empty newName for MvChild");
  std::string oldKey(old), newKey(newName);
  std::shared_ptr<Inode> target;
  while (true) {
    lockNode2(this, newParent);
    uint32_t cc1 = changeCounter_, cc2 = newParent->changeCounter_;
    std::shared_ptr<Inode> child = children_.get(oldKey);
    target = newParent->children_.get(newKey);
    unlockNode2(this, newParent);
    if (target != nullptr && !overwrite) return false;
    std::vector<Inode*> ns{this, newParent, child.get(), target.get()};
    lockNodes(ns);
    if (changeCounter_ != cc1 || newParent->changeCounter_ != cc2) {
      unlockNodes(ns);
      continue;
    }
    // Old entries go before the new one is written: setEntry on an occupied name would leave
    // target with a record of a link it no longer has.
    if (child != nullptr) children_.del(this, oldKey);
    if (target != nullptr) newParent->children_.del(newParent, newKey);
    if (child != nullptr) newParent->setEntry(newKey, child);
    unlockNodes(ns);
    break;
  }
  // target may have lost its last link, so its liveness is checked again. removeRef takes locks of
  // its own and can run only after the loop has released these.
  if (target != nullptr) (void)target->removeRef(0, false);
  return true;
}

void Inode::ExchangeChild(std::string_view old, Inode* newParent, std::string_view newName) {
  std::string oldKey(old), newKey(newName);
  while (true) {
    lockNode2(this, newParent);
    uint32_t cc1 = changeCounter_, cc2 = newParent->changeCounter_;
    std::shared_ptr<Inode> child = children_.get(oldKey);
    std::shared_ptr<Inode> target = newParent->children_.get(newKey);
    unlockNode2(this, newParent);
    // Also covers two names that are both missing.
    if (child == target) return;
    std::vector<Inode*> ns{this, newParent, child.get(), target.get()};
    lockNodes(ns);
    if (changeCounter_ != cc1 || newParent->changeCounter_ != cc2) {
      unlockNodes(ns);
      continue;
    }
    if (child != nullptr) children_.del(this, oldKey);
    if (target != nullptr) newParent->children_.del(newParent, newKey);
    if (child != nullptr) newParent->setEntry(newKey, child);
    if (target != nullptr) setEntry(oldKey, target);
    unlockNodes(ns);
    return;
  }
}

// Works from a snapshot, so no lock is held during the recursion, and looks again in case entries
// were added meanwhile.
void Inode::RmAllChildren() {
  while (true) {
    auto kids = Children();
    if (kids.empty()) break;
    for (auto& [name, ch] : kids) {
      ch->RmAllChildren();
      (void)RmChild({name});
    }
  }
  (void)removeRef(0, true);
}

// Returns {forgotten, live}: whether no lookups are left, and whether the node is still kept.
// Arguments (0, false) change nothing and only repeat the liveness check, which is what a parent
// needs after losing a child.
std::pair<bool, bool> Inode::removeRef(uint64_t nlookup, bool dropPersistence) {
  // The tables may hold the last references; keep this inode alive to the end.
  auto self = shared_from_this();
  std::unique_lock l(mu_);
  if (nlookup > 0 && dropPersistence) base::ThrowPanic("only one allowed");
  if (nlookup > lookupCount_) {
    base::ThrowPanic(base::Sprintf("n%d lookupCount underflow: lookupCount=%d, decrement=%d", nodeId_,
                                   lookupCount_, nlookup));
  }
  if (nlookup > 0) {
    lookupCount_ -= nlookup;
    changeCounter_++;
  } else if (dropPersistence && persistent_) {
    persistent_ = false;
    changeCounter_++;
  }
  bool forgotten = false;
  // The bridge lock is taken while mu_ is held, so the zero test and the removal from the tables
  // are one step for other holders of either lock.
  if (bridge_ != nullptr) {
    std::lock_guard bl(bridge_->mu_);
    forgotten = lookupCount_ == 0;
    if (forgotten) bridge_->removeFromTables(this);
  } else {
    forgotten = lookupCount_ == 0;
  }
  while (true) {
    uint32_t cc = changeCounter_;
    bool live = liveLocked();
    std::vector<parentData> parents = parents_.all();
    l.unlock();
    if (live) return {forgotten, true};
    std::vector<std::shared_ptr<Inode>> held;
    // Parents already gone are left out; p.parent is then only compared, never followed.
    std::vector<Inode*> ns{this};
    for (const auto& p : parents) {
      if (auto sp = p.ref.lock()) {
        ns.push_back(sp.get());
        held.push_back(std::move(sp));
      }
    }
    lockNodes(ns);
    if (changeCounter_ != cc) {
      unlockNodes(ns);
      l.lock();
      continue;
    }
    for (const auto& p : parents) {
      auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.get() == p.parent; });
      if (it == held.end()) continue;
      if ((*it)->children_.get(p.name).get() == this) (*it)->children_.del(it->get(), p.name);
    }
    if (lookupCount_ != 0) {
      base::ThrowPanic(base::Sprintf("n%d %p lookupCount changed: %d", nodeId_, static_cast<void*>(this),
                                     lookupCount_));
    }
    unlockNodes(ns);
    // Each parent locks itself and its own parents, so this waits until the locks above are
    // released.
    for (auto& h : held) (void)h->removeRef(0, false);
    return {forgotten, false};
  }
}

// Null without a bridge or a server, which the calls below answer with ENOTCONN.
ServerCallbacks* Inode::server() const { return bridge_ != nullptr ? bridge_->server_.get() : nullptr; }

Errno Inode::NotifyEntry(std::string_view name) {
  ServerCallbacks* s = server();
  return s != nullptr ? s->EntryNotify(nodeId_, name) : Errno(ENOTCONN);
}

Errno Inode::NotifyDelete(std::string_view name, Inode* child) {
  ServerCallbacks* s = server();
  return s != nullptr ? s->DeleteNotify(nodeId_, child->nodeId_, name) : Errno(ENOTCONN);
}

Errno Inode::NotifyContent(int64_t off, int64_t sz) {
  ServerCallbacks* s = server();
  return s != nullptr ? s->InodeNotify(nodeId_, off, sz) : Errno(ENOTCONN);
}

Errno Inode::WriteCache(int64_t offset, std::span<const uint8_t> data) {
  ServerCallbacks* s = server();
  return s != nullptr ? s->InodeNotifyStoreCache(nodeId_, offset, data) : Errno(ENOTCONN);
}

std::pair<int, Errno> Inode::ReadCache(int64_t offset, std::span<uint8_t> dest) {
  ServerCallbacks* s = server();
  return s != nullptr ? s->InodeRetrieveCache(nodeId_, offset, dest) : std::make_pair(0, Errno(ENOTCONN));
}

}  // namespace norvak::fuse::fs
