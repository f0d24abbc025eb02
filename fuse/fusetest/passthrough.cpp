/*
 * Serves node-based requests from a host folder, keeping one O_PATH descriptor for each node in
 * nodes_. Lookup and the calls that make a name finish in entry, which opens the name below its
 * parent, finds or adds the node for that inode and counts one lookup; Forget takes counts back
 * and closes the descriptor when none remain. mu_ guards the node maps. File handles are host
 * descriptors passed as numbers and closed by Release, while folder handles are pointers to a
 * DirHandle freed by ReleaseDir.
 */
#include "fuse/fusetest/passthrough.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvak::fuse::fusetest {

namespace {

// An O_PATH descriptor cannot itself be used for chmod, truncate or data access. Its /proc link,
// such as /proc/self/fd/7, leads those calls to the same file even after a rename.
std::string procPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Must be called straight after the failing call, while errno still holds its value.
Status Errno() { return Status(errno); }

Status statNode(int fd, Attr* a) {
  struct stat st;
  // The empty path with AT_EMPTY_PATH means the descriptor itself, so a node that is a symbolic
  // link reports the link.
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  a->FromStat(st);
  return OK;
}

struct timespec toTimespec(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Whole seconds and the remaining nanoseconds: 2250000000 ns gives 2 and 250000000.
  return {time_t(ns / 1000000000), long(ns % 1000000000)};
}

// Directory listings are taken whole at OPENDIR and served from that snapshot.
struct DirHandle {
  // A position in this list is the offset that ReadDir receives.
  std::vector<DirEntry> entries;
};

}  // namespace

Passthrough::Passthrough(const std::string& root, int64_t timeout) : timeout_(timeout) {
  Node n;
  n.fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  n.nlookup = 1;
  // The root gets the fixed id 1, which Forget refuses to drop.
  nodes_[1] = n;
}

Passthrough::~Passthrough() {
  // Closes the descriptors of nodes that were not forgotten; those from Open and Create belong to
  // Release.
  for (auto& [id, n] : nodes_) ::close(n.fd);
}

// Returns -1 for an unknown node, which the host calls then reject with EBADF. The number is valid
// only until Forget drops the node.
int Passthrough::fdOf(uint64_t node) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  return it == nodes_.end() ? -1 : it->second.fd;
}

void Passthrough::fillTimeouts(EntryOut* out) const {
  out->SetEntryTimeout(timeout_);
  out->SetAttrTimeout(timeout_);
}

// Each success adds one lookup to the node, to be given back through Forget, so call it just once
// for each entry sent in a reply.
Status Passthrough::entry(int parentFd, std::string_view name, EntryOut* out) {
  std::string n(name);
  // O_PATH needs no read permission on the file, and with O_NOFOLLOW a symbolic link is opened as
  // itself.
  int fd = ::openat(parentFd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno();
  struct stat st;
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    Status s = Errno();
    ::close(fd);
    return s;
  }
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // Device and inode together identify a file, so two hard links share one node. The node's open
    // descriptor keeps the inode number from being reused while it is in the map.
    auto it = byInode_.find({st.st_dev, st.st_ino});
    if (it != byInode_.end()) {
      id = it->second;
      // The node already has a descriptor, so the count goes up and the new one is closed.
      nodes_[id].nlookup++;
      ::close(fd);
    } else {
      id = next_++;
      // The node takes over fd and starts with one lookup.
      nodes_[id] = Node{fd, 1, st.st_dev, st.st_ino};
      byInode_[{st.st_dev, st.st_ino}] = id;
    }
  }
  out->NodeId = id;
  out->Attr.FromStat(st);
  fillTimeouts(out);
  return OK;
}

Status Passthrough::Lookup(Cancel, const InHeader* h, std::string_view name, EntryOut* out) {
  return entry(fdOf(h->NodeId), name, out);
}

void Passthrough::Forget(uint64_t node, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end() || node == 1) return;
  // With 3 lookups counted, forgetting 2 leaves 1 and keeps the node; forgetting 1 more closes and
  // removes it.
  if (it->second.nlookup > n) {
    it->second.nlookup -= n;
    return;
  }
  ::close(it->second.fd);
  // Must come before the node is erased, because the key is read through the same iterator.
  byInode_.erase({it->second.dev, it->second.ino});
  nodes_.erase(it);
}

Status Passthrough::GetAttr(Cancel, const GetAttrIn* in, AttrOut* out) {
  out->SetTimeout(timeout_);
  // With a file handle given, the open file is asked directly and the node id is not used.
  if (in->Flags() & FUSE_GETATTR_FH) {
    struct stat st;
    if (::fstat(int(in->Fh()), &st) != 0) return Errno();
    out->Attr.FromStat(st);
    return OK;
  }
  return statNode(fdOf(in->Header.NodeId), &out->Attr);
}

// Applies mode, owner, size and times in that order and stops at the first failure, leaving
// earlier changes in place. The reply is read back from the host afterwards.
Status Passthrough::SetAttr(Cancel, const SetAttrIn* in, AttrOut* out) {
  int fd = fdOf(in->Header.NodeId);
  std::string path = procPath(fd);
  auto [fh, hasFh] = in->GetFh();
  if (auto [mode, ok] = in->GetMode(); ok) {
    if (::chmod(path.c_str(), mode) != 0) return Errno();
  }
  auto [uid, uok] = in->GetUID();
  auto [gid, gok] = in->GetGID();
  if (uok || gok) {
    // An id of -1 tells the host to leave that owner or group unchanged.
    if (::fchownat(fd, "", uok ? uid : uid_t(-1), gok ? gid : gid_t(-1), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return Errno();
    }
  }
  if (auto [size, ok] = in->GetSize(); ok) {
    // A handle open for writing is preferred because ftruncate relies on the access granted at
    // open, while truncate checks the file's permissions again.
    int r = hasFh ? ::ftruncate(int(fh), off_t(size)) : ::truncate(path.c_str(), off_t(size));
    if (r != 0) return Errno();
  }
  // Times are set after the size because truncating updates the modification time and would
  // overwrite the requested one.
  auto [atime, aok] = in->GetATime();
  auto [mtime, mok] = in->GetMTime();
  if (aok || mok) {
    Attr cur{};
    if (Status s = statNode(fd, &cur); !s.Ok()) return s;
    // The times of a symbolic link itself cannot be set through its descriptor.
    if (!cur.IsSymlink()) {
      // Both start as unchanged, so a request for one time leaves the other alone.
      struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
      if (aok) ts[0] = toTimespec(atime);
      if (mok) ts[1] = toTimespec(mtime);
      // Flags of 0 let the call follow the /proc link to the file; the path is absolute, so
      // AT_FDCWD plays no part.
      if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return Errno();
    }
  }
  out->SetTimeout(timeout_);
  return statNode(fd, &out->Attr);
}

Status Passthrough::Access(Cancel, const AccessIn* in) {
  if (::faccessat(AT_FDCWD, procPath(fdOf(in->Header.NodeId)).c_str(), int(in->Mask), 0) != 0) return Errno();
  return OK;
}

Status Passthrough::Mkdir(Cancel, const MkdirIn* in, std::string_view name, EntryOut* out) {
  int parent = fdOf(in->Header.NodeId);
  if (::mkdirat(parent, std::string(name).c_str(), in->Mode) != 0) return Errno();
  // The reply needs a node id and attributes, so the new folder is looked up, which also counts
  // its first lookup.
  return entry(parent, name, out);
}

Status Passthrough::Mknod(Cancel, const MknodIn* in, std::string_view name, EntryOut* out) {
  int parent = fdOf(in->Header.NodeId);
  if (::mknodat(parent, std::string(name).c_str(), in->Mode, in->Rdev) != 0) return Errno();
  return entry(parent, name, out);
}

Status Passthrough::Symlink(Cancel, const InHeader* h, std::string_view target, std::string_view name, EntryOut* out) {
  int parent = fdOf(h->NodeId);
  if (::symlinkat(std::string(target).c_str(), parent, std::string(name).c_str()) != 0) return Errno();
  return entry(parent, name, out);
}

Status Passthrough::Link(Cancel, const LinkIn* in, std::string_view name, EntryOut* out) {
  int parent = fdOf(in->Header.NodeId);
  int old = fdOf(in->Oldnodeid);
  // Links the old node through its descriptor, without needing a name for it. The inode is the
  // same, so entry normally returns the id the node already has.
  if (::linkat(old, "", parent, std::string(name).c_str(), AT_EMPTY_PATH) != 0) return Errno();
  return entry(parent, name, out);
}

std::pair<std::string, Status> Passthrough::Readlink(Cancel, const InHeader* h) {
  char buf[4096];
  // The empty path reads the link the descriptor stands for, which works because entry opened it
  // without following it.
  ssize_t n = ::readlinkat(fdOf(h->NodeId), "", buf, sizeof buf);
  if (n < 0) return {{}, Errno()};
  return {std::string(buf, size_t(n)), OK};
}

Status Passthrough::Unlink(Cancel, const InHeader* h, std::string_view name) {
  if (::unlinkat(fdOf(h->NodeId), std::string(name).c_str(), 0) != 0) return Errno();
  return OK;
}

Status Passthrough::Rmdir(Cancel, const InHeader* h, std::string_view name) {
  if (::unlinkat(fdOf(h->NodeId), std::string(name).c_str(), AT_REMOVEDIR) != 0) return Errno();
  return OK;
}

Status Passthrough::Rename(Cancel, const RenameIn* in, std::string_view oldName, std::string_view newName) {
  // renameat2 is used so that flags such as RENAME_NOREPLACE reach the host. The node maps need no
  // update, since they are keyed by inode and a descriptor follows its file.
  if (::renameat2(fdOf(in->Header.NodeId), std::string(oldName).c_str(), fdOf(in->Newdir),
                  std::string(newName).c_str(), in->Flags) != 0) {
    return Errno();
  }
  return OK;
}

Status Passthrough::Open(Cancel, const OpenIn* in, OpenOut* out) {
  // O_NOFOLLOW has to go because the /proc path is itself a symbolic link and the open would fail
  // with ELOOP.
  int fd = ::open(procPath(fdOf(in->Header.NodeId)).c_str(), int(in->Flags & ~uint32_t(O_NOFOLLOW)) | O_CLOEXEC);
  if (fd < 0) return Errno();
  out->Fh = uint64_t(fd);
  return OK;
}

Status Passthrough::Create(Cancel, const CreateIn* in, std::string_view name, CreateOut* out) {
  int parent = fdOf(in->Header.NodeId);
  int fd = ::openat(parent, std::string(name).c_str(), int(in->Flags) | O_CREAT | O_CLOEXEC, in->Mode);
  if (fd < 0) return Errno();
  // The node gets its own O_PATH descriptor beside fd. If that fails, no handle reaches the
  // caller, so fd is closed here; the file itself remains.
  if (Status s = entry(parent, name, &out->EntryOut); !s.Ok()) {
    ::close(fd);
    return s;
  }
  out->OpenOut.Fh = uint64_t(fd);
  return OK;
}

std::pair<std::unique_ptr<ReadResult>, Status> Passthrough::Read(Cancel, const ReadIn* in, std::span<uint8_t>) {
  // The reply names a range of the open file, so the supplied buffer is not used.
  return {ReadResultFd(int(in->Fh), int64_t(in->Offset), int64_t(in->Size)), OK};
}

std::pair<uint32_t, Status> Passthrough::Write(Cancel, const WriteIn* in, std::span<const uint8_t> data) {
  // The explicit offset keeps concurrent writes on one handle from disturbing a shared position. A
  // short write returns its real count.
  ssize_t n = ::pwrite(int(in->Fh), data.data(), data.size(), off_t(in->Offset));
  if (n < 0) return {0, Errno()};
  return {uint32_t(n), OK};
}

Status Passthrough::Flush(Cancel, const FlushIn* in) {
  int fd = ::dup(int(in->Fh));
  if (fd < 0) return Errno();
  // Closing a duplicate reports close-time errors while the handle itself stays open until
  // Release.
  if (::close(fd) != 0) return Errno();
  return OK;
}

Status Passthrough::Fsync(Cancel, const FsyncIn* in) {
  // Bit 0 asks for a data-only sync.
  int r = (in->FsyncFlags & 1) ? ::fdatasync(int(in->Fh)) : ::fsync(int(in->Fh));
  return r == 0 ? OK : Errno();
}

void Passthrough::Release(Cancel, const ReleaseIn* in) { ::close(int(in->Fh)); }

Status Passthrough::Fallocate(Cancel, const FallocateIn* in) {
  if (::fallocate(int(in->Fh), int(in->Mode), off_t(in->Offset), off_t(in->Length)) != 0) return Errno();
  return OK;
}

Status Passthrough::Lseek(Cancel, const LseekIn* in, LseekOut* out) {
  // This moves the handle's file position, which Write does not depend on because it passes its
  // own offset.
  off_t r = ::lseek(int(in->Fh), off_t(in->Offset), int(in->Whence));
  if (r < 0) return Errno();
  out->Offset = uint64_t(r);
  return OK;
}

std::pair<uint32_t, Status> Passthrough::CopyFileRange(Cancel, const CopyFileRangeIn* in) {
  // The host advances these local copies instead of the files' positions, and they are then
  // discarded. The count returned may be less than asked.
  loff_t offIn = loff_t(in->OffIn), offOut = loff_t(in->OffOut);
  ssize_t n = ::copy_file_range(int(in->FhIn), &offIn, int(in->FhOut), &offOut, size_t(in->Len), unsigned(in->Flags));
  if (n < 0) return {0, Errno()};
  return {uint32_t(n), OK};
}

Status Passthrough::OpenDir(Cancel, const OpenIn* in, OpenOut* out) {
  // Opening "." below the node gives a readable descriptor for the same folder, since an O_PATH
  // one cannot be listed.
  int fd = ::openat(fdOf(in->Header.NodeId), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    Status s = Errno();
    ::close(fd);
    return s;
  }
  auto* h = new DirHandle();
  while (struct dirent* e = ::readdir(d)) {
    h->entries.push_back(DirEntry{uint32_t(DTTOIF(e->d_type)), e->d_name, e->d_ino});
  }
  ::closedir(d);
  // The pointer itself is the handle, so the snapshot lives until ReleaseDir gets the same value
  // back.
  out->Fh = reinterpret_cast<uint64_t>(h);
  return OK;
}

Status Passthrough::ReadDir(Cancel, const ReadIn* in, DirEntryList* list) {
  auto* h = reinterpret_cast<DirHandle*>(in->Fh);
  // Offsets index the snapshot, so changes to the folder during a listing do not shift them. An
  // offset at or past the end adds nothing.
  for (size_t i = size_t(in->Offset); i < h->entries.size(); i++) {
    if (!list->AddDirEntry(h->entries[i])) break;
  }
  return OK;
}

// Frees what OpenDir allocated; it must run once for each handle, after the last ReadDir on it.
void Passthrough::ReleaseDir(const ReleaseIn* in) { delete reinterpret_cast<DirHandle*>(in->Fh); }

Status Passthrough::StatFs(Cancel, const InHeader* h, StatfsOut* out) {
  struct statfs s;
  if (::fstatfs(fdOf(h->NodeId), &s) != 0) return Errno();
  out->FromStatfsT(s);
  return OK;
}

}  // namespace norvak::fuse::fusetest
