/*
 * Maintains the links between Inodes and the records of their open files. AddChild and RmChild
 * take the mount's exclusive tree lock and call addChild and rmChild, which expect it to be held
 * already. registerFileHandle puts one shared record in both the Inode's list and the mount's
 * handle map, and unregisterFileHandle takes it out of both. The fill methods complete kernel
 * replies from the mount's options.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "fuse/nodefs/connector.h"

namespace norvak::fuse::nodefs {

namespace {
// O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND: an open that may change the file.
constexpr uint32_t kWriteFlags = 0x643;
// The flag values depend on the platform, so the build stops where they differ from 0x1 + 0x2 +
// 0x40 + 0x200 + 0x400 = 0x643.
static_assert(kWriteFlags == (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND));
}  // namespace

// These calls forward to the innermost file found by registerFileHandle, so they need a record
// with a File. A directory's record has none, which String allows for.
Status openedFile::Allocate(uint64_t off, uint64_t size, uint32_t mode) { return WithFlags.File->Allocate(off, size, mode); }
Status openedFile::Chmod(uint32_t perms) { return WithFlags.File->Chmod(perms); }
Status openedFile::Chown(uint32_t uid, uint32_t gid) { return WithFlags.File->Chown(uid, gid); }
Status openedFile::Flush() { return WithFlags.File->Flush(); }
Status openedFile::Fsync(int flags) { return WithFlags.File->Fsync(flags); }
Status openedFile::GetAttr(Attr* out) { return WithFlags.File->GetAttr(out); }
Status openedFile::GetLk(uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out) {
  return WithFlags.File->GetLk(owner, lk, flags, out);
}
std::pair<std::unique_ptr<ReadResult>, Status> openedFile::Read(std::span<uint8_t> dest, int64_t off) {
  return WithFlags.File->Read(dest, off);
}
void openedFile::Release() { WithFlags.File->Release(); }
void openedFile::SetInode(nodefs::Inode* inode) { WithFlags.File->SetInode(inode); }
Status openedFile::SetLk(uint64_t owner, const FileLock* lk, uint32_t flags) {
  return WithFlags.File->SetLk(owner, lk, flags);
}
Status openedFile::SetLkw(uint64_t owner, const FileLock* lk, uint32_t flags) {
  return WithFlags.File->SetLkw(owner, lk, flags);
}
std::string openedFile::String() { return WithFlags.File ? WithFlags.File->String() : "dir"; }
Status openedFile::Truncate(uint64_t size) { return WithFlags.File->Truncate(size); }
Status openedFile::Utimens(OptionalTime atime, OptionalTime mtime) { return WithFlags.File->Utimens(atime, mtime); }
std::pair<uint32_t, Status> openedFile::Write(std::span<const uint8_t> data, int64_t off) {
  return WithFlags.File->Write(data, off);
}
openedFile::~openedFile() = default;

// An empty directory still gets a table, because the table's presence is what IsDir tests. mount_
// is unset until NewChild or mountFs fills it in, and the locking methods need it.
Inode::Inode(bool isDir, std::shared_ptr<nodefs::Node> fsi) : fsInode_(std::move(fsi)) {
  if (isDir) children_ = std::make_unique<ChildTable>();
}

Inode::~Inode() = default;

std::string Inode::String() const {
  const fileSystemMount* m = mount_.get();
  uint64_t id = m != nullptr && m->connector != nullptr ? m->connector->nodeId(this) : handle;
  return base::Sprintf("node{%d}", id);
}

// Returns nullptr for a mount root, so its Node is not told of being added or removed, and for a
// Node that is no TreeWatcher.
TreeWatcher* Inode::watcher() const {
  if (mountPoint_ != nullptr) return nullptr;
  return dynamic_cast<TreeWatcher*>(fsInode_.get());
}

// The Node gets its Inode and the child its mount before AddChild, since from then on other
// threads can find the child and OnAdd may run.
std::shared_ptr<Inode> Inode::NewChild(std::string_view name, bool isDir, std::shared_ptr<nodefs::Node> fsi) {
  auto child = std::make_shared<Inode>(isDir, fsi);
  fsi->SetInode(child.get());
  child->mount_ = mount_;
  AddChild(name, child);
  return child;
}

std::shared_ptr<Inode> Inode::GetChild(std::string_view name) {
  std::shared_lock lock(mount_->treeLock);
  if (!children_) return nullptr;
  auto it = children_->find(name);
  return it == children_->end() ? nullptr : it->second;
}

void Inode::AddChild(std::string_view name, std::shared_ptr<Inode> child) {
  if (child == nullptr) base::ThrowPanic(base::Sprintf("adding nil child as %q", name));
  std::unique_lock lock(mount_->treeLock);
  addChild(name, std::move(child));
}

void Inode::addChild(std::string_view name, std::shared_ptr<Inode> child) {
  // A directory-less Inode has nowhere to keep children; the tree never asks it to.
  if (!children_) base::ThrowPanic(base::Sprintf("adding child %q to a node that is not a directory", name));
  Inode* raw = child.get();
  (*children_)[std::string(name)] = std::move(child);
  // The weak pointer keeps parent and child from owning each other, and the raw key lets rmChild
  // match the parent by address. An Inode has one pair for each name it was added under.
  raw->parents_.push_back(parentData{weak_from_this(), this, std::string(name)});
  // Watchers run under the exclusive tree lock, so OnAdd and OnRemove must not call methods that
  // take it again, such as GetChild or Children.
  if (TreeWatcher* w = raw->watcher()) w->OnAdd(this, name);
}

std::shared_ptr<Inode> Inode::RmChild(std::string_view name) {
  std::unique_lock lock(mount_->treeLock);
  return rmChild(name);
}

std::shared_ptr<Inode> Inode::rmChild(std::string_view name) {
  if (!children_) return nullptr;
  auto it = children_->find(name);
  if (it == children_->end()) return nullptr;
  std::shared_ptr<Inode> ch = std::move(it->second);
  children_->erase(it);
  auto& ps = ch->parents_;
  for (auto p = ps.begin(); p != ps.end(); ++p) {
    if (p->key == this && p->name == name) {
      ps.erase(p);
      break;
    }
  }
  if (TreeWatcher* w = ch->watcher()) w->OnRemove(this, name);
  return ch;
}

Inode::ChildTable Inode::Children() {
  // The lock covers only the copying. The caller's table may fall behind the tree, but its shared
  // pointers keep the Inodes alive.
  std::shared_lock lock(mount_->treeLock);
  return children_ ? *children_ : ChildTable{};
}

Inode::ChildTable Inode::FsChildren() {
  std::shared_lock lock(mount_->treeLock);
  ChildTable out;
  if (!children_) return out;
  for (const auto& [name, ch] : *children_) {
    if (ch->mount_ == mount_) out.emplace(name, ch);
  }
  return out;
}

std::optional<std::pair<std::shared_ptr<Inode>, std::string>> Inode::Parent() {
  if (mountPoint_ != nullptr) return std::nullopt;
  std::shared_lock lock(mount_->treeLock);
  for (const auto& p : parents_) {
    if (auto parent = p.parent.lock()) return std::make_pair(std::move(parent), p.name);
  }
  return std::nullopt;
}

std::vector<nodefs::WithFlags> Inode::Files(uint32_t mask) {
  std::lock_guard lock(openFilesMutex_);
  std::vector<nodefs::WithFlags> out;
  for (const auto& f : openFiles_) {
    if (mask == 0 || (f->WithFlags.OpenFlags & mask) != 0) out.push_back(f->WithFlags);
  }
  return out;
}

std::shared_ptr<nodefs::File> Inode::AnyFile() {
  std::lock_guard lock(openFilesMutex_);
  std::shared_ptr<nodefs::File> result;
  for (const auto& f : openFiles_) {
    // The first file is taken whatever its flags; later ones replace it only if opened with a
    // write flag. A list of read, write, read gives the second. Directory records have no File and
    // are passed over.
    if (result == nullptr || (f->WithFlags.OpenFlags & kWriteFlags) != 0) {
      if (f->WithFlags.File != nullptr) result = f->WithFlags.File;
    }
  }
  return result;
}

// The caller must hold this mount's tree lock, as Unmount does, because the whole subtree is read.
// Children are visited before this Inode's own list is locked, so the recursion never holds two
// open-files locks at once.
bool Inode::canUnmount() {
  if (children_) {
    for (const auto& [name, ch] : *children_) {
      if (ch->mountPoint_ != nullptr) return false;
      if (!ch->canUnmount()) return false;
    }
  }
  std::lock_guard lock(openFilesMutex_);
  return openFiles_.empty();
}

std::vector<DirEntry> Inode::getMountDirEntries() {
  std::shared_lock lock(mount_->treeLock);
  std::vector<DirEntry> out;
  if (!children_) return out;
  for (const auto& [name, ch] : *children_) {
    if (ch->mountPoint_ != nullptr) out.push_back(DirEntry{S_IFDIR, name, 0});
  }
  return out;
}

std::pair<uint64_t, std::shared_ptr<openedFile>> fileSystemMount::registerFileHandle(
    Inode* node, std::unique_ptr<connectorDir> dir, std::shared_ptr<File> f, uint32_t flags) {
  auto b = std::make_shared<openedFile>();
  b->dir = std::move(dir);
  b->WithFlags.File = std::move(f);
  b->WithFlags.OpenFlags = flags;
  // Unwrap described files, outer wrappers first, so the record holds the file that does
  // the work and every wrapper's reply flags.
  while (auto* w = dynamic_cast<WithFlags*>(b->WithFlags.File.get())) {
    // The copy comes first because replacing the record's File may destroy the wrapper w points
    // to; its flags and description are read before that too.
    std::shared_ptr<File> inner = w->File;
    b->WithFlags.FuseFlags |= w->FuseFlags;
    b->WithFlags.Description += w->Description;
    b->WithFlags.File = std::move(inner);
  }
  if (b->dir != nullptr && b->WithFlags.File != nullptr) {
    base::ThrowPanic("registerFileHandle: both dir and file are set.");
  }
  // Nothing is registered without a directory or a file. Handle 0 means none, and the record still
  // carries the wrappers' merged flags.
  if (b->dir == nullptr && b->WithFlags.File == nullptr) return {0, b};
  if (b->WithFlags.File != nullptr) b->WithFlags.File->SetInode(node);

  std::lock_guard lock(node->openFilesMutex_);
  node->openFiles_.push_back(b);
  auto [h, gen] = openFiles.Register(b);
  (void)gen;
  return {h, b};
}

std::shared_ptr<openedFile> fileSystemMount::getOpenedFile(uint64_t h) {
  if (h == 0) return nullptr;
  auto b = openFiles.Decode(h);
  if (b != nullptr && connector != nullptr && connector->debug_ && !b->WithFlags.Description.empty()) {
    connector->logf(base::Sprintf("File %d = %q", h, b->WithFlags.Description));
  }
  return b;
}

std::shared_ptr<openedFile> fileSystemMount::unregisterFileHandle(uint64_t h, Inode* node) {
  // Each record is registered once, so taking 1 off frees the number. Slot 0 is always empty, so
  // handle 0 ends in nullptr here.
  auto [forgotten, obj] = openFiles.Forget(h, 1);
  (void)forgotten;
  if (obj == nullptr) return nullptr;
  std::lock_guard lock(node->openFilesMutex_);
  auto& files = node->openFiles_;
  auto it = std::find(files.begin(), files.end(), obj);
  // The last record fills the gap, which avoids shifting the rest but changes the list order that
  // AnyFile goes by.
  if (it != files.end()) {
    *it = std::move(files.back());
    files.pop_back();
  }
  return obj;
}

void fileSystemMount::setOwner(Attr* attr) const {
  if (options->Owner) attr->Owner = *options->Owner;
}

void fileSystemMount::fillEntry(EntryOut* out) const {
  out->SetEntryTimeout(options->EntryTimeout.count());
  out->SetAttrTimeout(options->AttrTimeout.count());
  setOwner(&out->Attr);
  if ((out->Attr.Mode & S_IFDIR) == 0 && out->Attr.Nlink == 0) out->Attr.Nlink = 1;
}

void fileSystemMount::fillAttr(AttrOut* out, uint64_t nodeId) const {
  out->SetTimeout(options->AttrTimeout.count());
  setOwner(&out->Attr);
  // A Node that sets no inode number gets the node id, which no other Inode shares while the
  // kernel holds it.
  if (out->Attr.Ino == 0) out->Attr.Ino = nodeId;
}

// Node id 0 with a timeout lets the kernel remember that the name does not exist. Without a
// positive NegativeTimeout, out is left untouched and the caller has to report the failed lookup
// itself.
bool fileSystemMount::negativeEntry(EntryOut* out) const {
  if (options->NegativeTimeout.count() <= 0) return false;
  out->NodeId = 0;
  out->SetEntryTimeout(options->NegativeTimeout.count());
  return true;
}

}  // namespace norvak::fuse::nodefs
