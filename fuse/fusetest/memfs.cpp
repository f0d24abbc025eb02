/*
 * Serves a file tree held in memory, where nodes_ maps a node id to its mode, times, data and
 * child names, and id 1 is the root. Requests take mu_, find the node by id and reply through
 * attrLocked or entryLocked, which expect the lock to be held already. Removing a name drops only
 * the folder entry: the node stays in nodes_, so an id handed out earlier still reaches its data.
 * File handles are fresh numbers that no lookup uses, since data is found by node id.
 */
#include <cerrno>
#include <cstring>

#include "fuse/fusetest/passthrough.h"

namespace norvak::fuse::fusetest {

MemFs::MemFs() {
  Node root;
  root.mode = S_IFDIR | 0755;
  // A folder starts with two links, its own name and its "." entry.
  root.nlink = 2;
  nodes_[1] = root;
}

// Needs mu_ held. A child that already has this name is replaced in the parent's map, so callers
// that must not replace one check first.
uint64_t MemFs::addLocked(uint64_t parent, std::string_view name, uint32_t mode) {
  uint64_t id = next_++;
  Node n;
  n.mode = mode;
  n.mtime = std::chrono::system_clock::now();
  nodes_[id] = n;
  nodes_[parent].children[std::string(name)] = id;
  return id;
}

uint64_t MemFs::Put(const std::string& name, const std::string& content) {
  std::lock_guard lock(mu_);
  auto& root = nodes_[1];
  auto it = root.children.find(name);
  // An existing child keeps its id and mode and gets only new data; otherwise a regular file with
  // mode 0644 is added.
  uint64_t id = it != root.children.end() ? it->second : addLocked(1, name, S_IFREG | 0644);
  nodes_[id].data = content;
  return id;
}

void MemFs::SetContent(uint64_t node, const std::string& content) {
  std::lock_guard lock(mu_);
  nodes_[node].data = content;
  nodes_[node].mtime = std::chrono::system_clock::now();
}

void MemFs::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  nodes_[1].children.erase(name);
}

void MemFs::attrLocked(uint64_t id, Attr* a) {
  const Node& n = nodes_[id];
  a->Ino = id;
  a->Mode = n.mode;
  a->Size = n.data.size();
  // Counts 512-byte units, rounded up: 1000 bytes give 1511 / 512 = 2, and an empty file gives 0.
  a->Blocks = (n.data.size() + 511) / 512;
  a->Nlink = n.nlink;
  a->Blksize = 4096;
  // One stored time stands for access, modification and change time alike.
  a->SetTimes(n.mtime, n.mtime, n.mtime);
}

// Needs mu_ held. It always returns OK, so callers can end with its result.
Status MemFs::entryLocked(uint64_t id, EntryOut* out) {
  out->NodeId = id;
  attrLocked(id, &out->Attr);
  out->SetEntryTimeout(timeout);
  out->SetAttrTimeout(timeout);
  return OK;
}

Status MemFs::GetAttr(Cancel, const GetAttrIn* in, AttrOut* out) {
  std::lock_guard lock(mu_);
  // Checked first because indexing nodes_ with an unknown id would insert an empty node.
  if (!nodes_.count(in->Header.NodeId)) return ENOENT;
  attrLocked(in->Header.NodeId, &out->Attr);
  out->SetTimeout(timeout);
  return OK;
}

Status MemFs::SetAttr(Cancel, const SetAttrIn* in, AttrOut* out) {
  std::lock_guard lock(mu_);
  Node& n = nodes_[in->Header.NodeId];
  // Keeps the type bits and replaces the rest: a regular file with 0644 that is given 0600 stays a
  // regular file.
  if (auto [mode, ok] = in->GetMode(); ok) n.mode = (n.mode & S_IFMT) | mode;
  // Growing pads the data with zero bytes; shrinking cuts off the tail.
  if (auto [size, ok] = in->GetSize(); ok) n.data.resize(size);
  if (auto [t, ok] = in->GetMTime(); ok) n.mtime = t;
  attrLocked(in->Header.NodeId, &out->Attr);
  out->SetTimeout(timeout);
  return OK;
}

Status MemFs::Lookup(Cancel, const InHeader* h, std::string_view name, EntryOut* out) {
  std::lock_guard lock(mu_);
  auto& dir = nodes_[h->NodeId];
  auto it = dir.children.find(name);
  if (it == dir.children.end()) return ENOENT;
  return entryLocked(it->second, out);
}

Status MemFs::Mkdir(Cancel, const MkdirIn* in, std::string_view name, EntryOut* out) {
  std::lock_guard lock(mu_);
  // Without this check addLocked would point the name at a new node and hide the old folder.
  if (nodes_[in->Header.NodeId].children.count(name)) return EEXIST;
  uint64_t id = addLocked(in->Header.NodeId, name, S_IFDIR | (in->Mode & 07777));
  nodes_[id].nlink = 2;
  return entryLocked(id, out);
}

Status MemFs::Create(Cancel, const CreateIn* in, std::string_view name, CreateOut* out) {
  std::lock_guard lock(mu_);
  auto& dir = nodes_[in->Header.NodeId];
  auto it = dir.children.find(name);
  uint64_t id;
  if (it != dir.children.end()) {
    // Only O_EXCL makes an existing name an error; otherwise that file is used and keeps its mode.
    if (in->Flags & O_EXCL) return EEXIST;
    id = it->second;
  } else {
    id = addLocked(in->Header.NodeId, name, S_IFREG | (in->Mode & 07777));
  }
  // A new node is empty already, so this matters only for a file that existed.
  if (in->Flags & O_TRUNC) nodes_[id].data.clear();
  out->OpenOut.Fh = nextFh_++;
  return entryLocked(id, &out->EntryOut);
}

Status MemFs::Open(Cancel, const OpenIn* in, OpenOut* out) {
  std::lock_guard lock(mu_);
  if (!nodes_.count(in->Header.NodeId)) return ENOENT;
  if (in->Flags & O_TRUNC) nodes_[in->Header.NodeId].data.clear();
  out->Fh = nextFh_++;
  // Tells the kernel not to drop the pages it has cached for this file when it is opened.
  if (keepCache) out->OpenFlags |= FOPEN_KEEP_CACHE;
  return OK;
}

Status MemFs::OpenDir(Cancel, const OpenIn*, OpenOut* out) {
  std::lock_guard lock(mu_);
  out->Fh = nextFh_++;
  return OK;
}

std::pair<std::unique_ptr<ReadResult>, Status> MemFs::Read(Cancel cancel, const ReadIn* in, std::span<uint8_t> buf) {
  // Runs before mu_ is taken, so a hook that blocks does not hold up other requests. A failing
  // status ends the read without touching the data.
  if (readHook) {
    if (Status s = readHook(cancel, in); !s.Ok()) return {nullptr, s};
  }
  std::lock_guard lock(mu_);
  const std::string& data = nodes_[in->Header.NodeId].data;
  // Capping the offset first keeps the next subtraction from wrapping: with 10 bytes and offset
  // 12, off is 10 and n is 0, an empty read.
  size_t off = std::min<size_t>(in->Offset, data.size());
  size_t n = std::min(buf.size(), data.size() - off);
  std::memcpy(buf.data(), data.data() + off, n);
  return {ReadResultData(buf.subspan(0, n)), OK};
}

Status MemFs::ReadDir(Cancel, const ReadIn* in, DirEntryList* list) {
  std::lock_guard lock(mu_);
  std::vector<DirEntry> entries = {{S_IFDIR, ".", in->Header.NodeId}, {S_IFDIR, "..", 1}};
  for (auto& [name, id] : nodes_[in->Header.NodeId].children) entries.push_back({nodes_[id].mode, name, id});
  // The offset is an index into this list: 0 is ".", 1 is ".." and 2 is the first child. The loop
  // stops when the reply takes no more; an offset past the end adds nothing.
  for (size_t i = size_t(in->Offset); i < entries.size(); i++) {
    if (!list->AddDirEntry(entries[i])) break;
  }
  return OK;
}

std::pair<std::string, Status> MemFs::Readlink(Cancel, const InHeader* h) {
  std::lock_guard lock(mu_);
  // Symlink stores the target as the node's data.
  return {nodes_[h->NodeId].data, OK};
}

void MemFs::Release(Cancel, const ReleaseIn* in) {
  // Called without mu_ held.
  if (releaseHook) releaseHook(in);
}

Status MemFs::Rename(Cancel, const RenameIn* in, std::string_view oldName, std::string_view newName) {
  std::lock_guard lock(mu_);
  auto& from = nodes_[in->Header.NodeId].children;
  auto it = from.find(oldName);
  if (it == from.end()) return ENOENT;
  // Copied out because the erase invalidates the iterator.
  uint64_t id = it->second;
  from.erase(it);
  // A child already bearing the new name is replaced.
  nodes_[in->Newdir].children[std::string(newName)] = id;
  return OK;
}

// Takes mu_ itself, so it must not be called with the lock held. The folder flag adds only the
// check for remaining children.
Status MemFs::removeName(uint64_t parent, std::string_view name, bool folder) {
  std::lock_guard lock(mu_);
  auto& dir = nodes_[parent].children;
  auto it = dir.find(name);
  if (it == dir.end()) return ENOENT;
  if (folder && !nodes_[it->second].children.empty()) return ENOTEMPTY;
  dir.erase(it);
  return OK;
}

Status MemFs::Rmdir(Cancel, const InHeader* h, std::string_view name) { return removeName(h->NodeId, name, true); }

Status MemFs::Unlink(Cancel, const InHeader* h, std::string_view name) { return removeName(h->NodeId, name, false); }

Status MemFs::Symlink(Cancel, const InHeader* h, std::string_view target, std::string_view name, EntryOut* out) {
  std::lock_guard lock(mu_);
  uint64_t id = addLocked(h->NodeId, name, S_IFLNK | 0777);
  nodes_[id].data = std::string(target);
  return entryLocked(id, out);
}

std::pair<uint32_t, Status> MemFs::Write(Cancel, const WriteIn* in, std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  std::string& d = nodes_[in->Header.NodeId].data;
  // A write past the end extends the data first: with 4 bytes stored, 5 bytes at offset 10 give
  // size 15, and bytes 4 to 9 read as zero.
  if (d.size() < in->Offset + data.size()) d.resize(in->Offset + data.size());
  std::memcpy(d.data() + in->Offset, data.data(), data.size());
  return {uint32_t(data.size()), OK};
}

}  // namespace norvak::fuse::fusetest
