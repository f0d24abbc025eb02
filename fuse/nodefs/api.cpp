#include "fuse/nodefs/api.h"

namespace norvak::fuse::nodefs {

Status File::Allocate(uint64_t, uint64_t, uint32_t) { return ENOSYS; }
Status File::Chmod(uint32_t) { return ENOSYS; }
Status File::Chown(uint32_t, uint32_t) { return ENOSYS; }
Status File::Flush() { return OK; }
Status File::Fsync(int) { return ENOSYS; }
Status File::GetAttr(Attr*) { return ENOSYS; }
Status File::GetLk(uint64_t, const FileLock*, uint32_t, FileLock*) { return ENOSYS; }
File* File::InnerFile() { return nullptr; }
std::pair<std::unique_ptr<ReadResult>, Status> File::Read(std::span<uint8_t>, int64_t) { return {nullptr, ENOSYS}; }
void File::Release() {}
void File::SetInode(nodefs::Inode*) {}
Status File::SetLk(uint64_t, const FileLock*, uint32_t) { return ENOSYS; }
Status File::SetLkw(uint64_t, const FileLock*, uint32_t) { return ENOSYS; }
std::string File::String() { return "defaultFile"; }
Status File::Truncate(uint64_t) { return ENOSYS; }
Status File::Utimens(OptionalTime, OptionalTime) { return ENOSYS; }
std::pair<uint32_t, Status> File::Write(std::span<const uint8_t>, int64_t) { return {0, ENOSYS}; }

Status WithFlags::Allocate(uint64_t off, uint64_t size, uint32_t mode) { return File->Allocate(off, size, mode); }
Status WithFlags::Chmod(uint32_t perms) { return File->Chmod(perms); }
Status WithFlags::Chown(uint32_t uid, uint32_t gid) { return File->Chown(uid, gid); }
Status WithFlags::Flush() { return File->Flush(); }
Status WithFlags::Fsync(int flags) { return File->Fsync(flags); }
Status WithFlags::GetAttr(Attr* out) { return File->GetAttr(out); }
Status WithFlags::GetLk(uint64_t owner, const FileLock* lk, uint32_t flags, FileLock* out) {
  return File->GetLk(owner, lk, flags, out);
}
std::pair<std::unique_ptr<ReadResult>, Status> WithFlags::Read(std::span<uint8_t> dest, int64_t off) {
  return File->Read(dest, off);
}
void WithFlags::Release() { File->Release(); }
void WithFlags::SetInode(nodefs::Inode* inode) { File->SetInode(inode); }
Status WithFlags::SetLk(uint64_t owner, const FileLock* lk, uint32_t flags) { return File->SetLk(owner, lk, flags); }
Status WithFlags::SetLkw(uint64_t owner, const FileLock* lk, uint32_t flags) {
  return File->SetLkw(owner, lk, flags);
}
std::string WithFlags::String() { return Description.empty() ? File->String() : Description; }
Status WithFlags::Truncate(uint64_t size) { return File->Truncate(size); }
Status WithFlags::Utimens(OptionalTime atime, OptionalTime mtime) { return File->Utimens(atime, mtime); }
std::pair<uint32_t, Status> WithFlags::Write(std::span<const uint8_t> data, int64_t off) {
  return File->Write(data, off);
}

Status Node::Access(uint32_t, Context*) { return ENOSYS; }
Status Node::Chmod(nodefs::File*, uint32_t, Context*) { return ENOSYS; }
Status Node::Chown(nodefs::File*, uint32_t, uint32_t, Context*) { return ENOSYS; }
std::tuple<std::shared_ptr<nodefs::File>, std::shared_ptr<nodefs::Inode>, Status> Node::Create(std::string_view,
                                                                                               uint32_t, uint32_t,
                                                                                               Context*) {
  return {nullptr, nullptr, ENOSYS};
}
bool Node::Deletable() { return true; }
Status Node::Fallocate(nodefs::File*, uint64_t, uint64_t, uint32_t, Context*) { return ENOSYS; }
Status Node::GetAttr(Attr* out, nodefs::File* file, Context*) {
  if (file != nullptr) return file->GetAttr(out);
  return ENOSYS;
}
Status Node::GetLk(nodefs::File*, uint64_t, const FileLock*, uint32_t, FileLock*, Context*) { return ENOSYS; }
std::pair<std::vector<uint8_t>, Status> Node::GetXAttr(std::string_view, Context*) { return {{}, ENODATA}; }
std::pair<std::shared_ptr<nodefs::Inode>, Status> Node::Link(std::string_view, Node*, Context*) {
  return {nullptr, ENOSYS};
}
std::pair<std::vector<std::string>, Status> Node::ListXAttr(Context*) { return {{}, ENOSYS}; }
std::pair<std::shared_ptr<nodefs::Inode>, Status> Node::Lookup(Attr*, std::string_view, Context*) {
  return {nullptr, ENOENT};
}
std::pair<std::shared_ptr<nodefs::Inode>, Status> Node::Mkdir(std::string_view, uint32_t, Context*) {
  return {nullptr, ENOSYS};
}
std::pair<std::shared_ptr<nodefs::Inode>, Status> Node::Mknod(std::string_view, uint32_t, uint32_t, Context*) {
  return {nullptr, ENOSYS};
}
void Node::OnForget() {}
void Node::OnMount(FileSystemConnector*) {}
void Node::OnUnmount() {}
std::pair<std::shared_ptr<nodefs::File>, Status> Node::Open(uint32_t, Context*) { return {nullptr, ENOSYS}; }
std::pair<std::vector<DirEntry>, Status> Node::OpenDir(Context*) { return {{}, ENOSYS}; }
std::pair<std::unique_ptr<ReadResult>, Status> Node::Read(nodefs::File* file, std::span<uint8_t> dest, int64_t off,
                                                          Context*) {
  if (file != nullptr) return file->Read(dest, off);
  return {nullptr, ENOSYS};
}
std::pair<std::string, Status> Node::Readlink(Context*) { return {{}, ENOSYS}; }
Status Node::RemoveXAttr(std::string_view, Context*) { return ENOSYS; }
Status Node::Rename(std::string_view, Node*, std::string_view, Context*) { return ENOSYS; }
Status Node::Rmdir(std::string_view, Context*) { return ENOSYS; }
Status Node::SetLk(nodefs::File*, uint64_t, const FileLock*, uint32_t, Context*) { return ENOSYS; }
Status Node::SetLkw(nodefs::File*, uint64_t, const FileLock*, uint32_t, Context*) { return ENOSYS; }
Status Node::SetXAttr(std::string_view, std::span<const uint8_t>, int, Context*) { return ENOSYS; }
std::optional<StatfsOut> Node::StatFs() { return std::nullopt; }
std::pair<std::shared_ptr<nodefs::Inode>, Status> Node::Symlink(std::string_view, std::string_view, Context*) {
  return {nullptr, ENOSYS};
}
Status Node::Truncate(nodefs::File* file, uint64_t size, Context*) {
  if (file != nullptr) return file->Truncate(size);
  return ENOSYS;
}
Status Node::Unlink(std::string_view, Context*) { return ENOSYS; }
Status Node::Utimens(nodefs::File* file, OptionalTime atime, OptionalTime mtime, Context*) {
  if (file != nullptr) return file->Utimens(atime, mtime);
  return ENOSYS;
}
std::pair<uint32_t, Status> Node::Write(nodefs::File* file, std::span<const uint8_t> data, int64_t off, Context*) {
  if (file != nullptr) return file->Write(data, off);
  return {0, ENOSYS};
}

}  // namespace norvak::fuse::nodefs
