/*
 * Supplies the default answers of a path file system: operations that return a status report
 * ENOSYS, the mount hooks do nothing, and an implementation replaces just what it supports. The
 * node layer relies on that code, since it takes ENOSYS from an open file as a cue to try the path
 * instead. HasAccess stands apart as a permission check on plain numbers, which turns to the
 * system's user and group database when the mode bits alone don't settle the answer.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "fuse/pathfs/pathfs.h"

namespace norvak::fuse::pathfs {

Status FileSystem::Access(std::string_view, uint32_t, Context*) { return ENOSYS; }
Status FileSystem::Chmod(std::string_view, uint32_t, Context*) { return ENOSYS; }
// Returning false lets pathInode::Utimens try open files first; true sends the call straight to
// the path.
bool FileSystem::OwnCall(std::string_view, Context*) { return false; }
Status FileSystem::Chown(std::string_view, uint32_t, uint32_t, Context*) { return ENOSYS; }
std::pair<std::shared_ptr<nodefs::File>, Status> FileSystem::Create(std::string_view, uint32_t, uint32_t, Context*) {
  return {nullptr, ENOSYS};
}
// The empty value goes with a failing status: pathInode::Lookup and pathInode::GetAttr turn OK
// without attributes into EINVAL.
std::pair<std::optional<Attr>, Status> FileSystem::GetAttr(std::string_view, Context*) {
  return {std::nullopt, ENOSYS};
}
std::pair<std::vector<uint8_t>, Status> FileSystem::GetXAttr(std::string_view, std::string_view, Context*) {
  return {{}, ENOSYS};
}
Status FileSystem::Link(std::string_view, std::string_view, Context*) { return ENOSYS; }
std::pair<std::vector<std::string>, Status> FileSystem::ListXAttr(std::string_view, Context*) { return {{}, ENOSYS}; }
Status FileSystem::Mkdir(std::string_view, uint32_t, Context*) { return ENOSYS; }
Status FileSystem::Mknod(std::string_view, uint32_t, uint32_t, Context*) { return ENOSYS; }
void FileSystem::OnMount(PathNodeFs*) {}
void FileSystem::OnUnmount() {}
std::pair<std::shared_ptr<nodefs::File>, Status> FileSystem::Open(std::string_view, uint32_t, Context*) {
  return {nullptr, ENOSYS};
}
std::pair<std::vector<DirEntry>, Status> FileSystem::OpenDir(std::string_view, Context*) { return {{}, ENOSYS}; }
std::pair<std::string, Status> FileSystem::Readlink(std::string_view, Context*) { return {{}, ENOSYS}; }
Status FileSystem::RemoveXAttr(std::string_view, std::string_view, Context*) { return ENOSYS; }
Status FileSystem::Rename(std::string_view, std::string_view, Context*) { return ENOSYS; }
Status FileSystem::Rmdir(std::string_view, Context*) { return ENOSYS; }
void FileSystem::SetDebug(bool) {}
Status FileSystem::SetXAttr(std::string_view, std::string_view, std::span<const uint8_t>, int, Context*) {
  return ENOSYS;
}
std::optional<StatfsOut> FileSystem::StatFs(std::string_view) { return std::nullopt; }
std::string FileSystem::String() const { return "defaultFileSystem"; }
Status FileSystem::Symlink(std::string_view, std::string_view, Context*) { return ENOSYS; }
Status FileSystem::Truncate(std::string_view, uint64_t, Context*) { return ENOSYS; }
Status FileSystem::Unlink(std::string_view, Context*) { return ENOSYS; }
Status FileSystem::Utimens(std::string_view, OptionalTime, OptionalTime, Context*) { return ENOSYS; }

bool HasAccess(uint32_t callerUid, uint32_t callerGid, uint32_t fileUid, uint32_t fileGid, uint32_t perms,
               uint32_t mask) {
  if (callerUid == 0) return true;
  mask &= 7;
  if (mask == 0) return true;
  if (callerUid == fileUid && ((perms >> 6) & mask) == mask) return true;
  // With perms 0640 and mask 4, shifting by 3 leaves 064, whose low digit 4 covers the mask.
  if (callerGid == fileGid && ((perms >> 3) & mask) == mask) return true;
  if ((perms & mask) == mask) return true;
  // Stops before the costly database lookups when group membership couldn't grant the request
  // anyway.
  if (((perms >> 3) & mask) != mask) return false;

  // The group bits allow it: grant when the file's group is one of the caller's
  // supplementary groups.
  long bufSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(bufSize > 0 ? size_t(bufSize) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(callerUid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. Doubling ends at 1 MiB, where a further ERANGE falls
    // through to a denial.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A zero rc with a null result means no such user, so access is denied.
    if (rc != 0 || found == nullptr) return false;
    break;
  }
  int ngroups = 64;
  std::vector<gid_t> groups(size_t(ngroups), 0);
  // pw_name points into buf, which must stay alive and unchanged here. With 64 slots and 100
  // groups, the call returns -1, sets ngroups to 100, and the retry fits.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ngroups) == -1) {
    // Without a larger count to grow to, the loop would repeat forever.
    if (ngroups <= int(groups.size())) return false;
    groups.resize(size_t(ngroups));
  }
  for (int i = 0; i < ngroups; i++) {
    if (groups[size_t(i)] == fileGid) return true;
  }
  return false;
}

}  // namespace norvak::fuse::pathfs
