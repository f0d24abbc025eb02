// The host file server's way to Windows paths: long-path form, opening without following a
// final link, refusing names whose letter case differs from the stored one, canonical
// paths, the host root above the drive letters, and the attributes, listings, links,
// renames and removals built on them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/grpcfuse/pb/pathfs.pb.h"
#include "platform/winfs/winfs.h"

namespace norvak::grpcfuse::platform {

namespace winfs = ::norvak::platform::winfs;

// As a path: the host root, a virtual directory whose entries are the drive letters.
inline constexpr std::string_view kEmptyPath = "__@@EMPTYPATH@@__";

// A rename that would replace a directory that still has entries.
extern const base::Error ErrDirNotEmpty;

// The \\?\ form of a host path; the marker stays, a path below it names a drive.
std::string LongPath(std::string_view path);

// An open host file; the host-root object has no handle.
class File {
 public:
  File(std::unique_ptr<winfs::Handle> h, std::string name) : handle_(std::move(h)), name_(std::move(name)) {}
  bool IsHostRoot() const { return handle_ == nullptr; }
  const winfs::Handle& handle() const { return *handle_; }
  const std::string& Name() const { return name_; }
  base::Error Close();

 private:
  std::unique_ptr<winfs::Handle> handle_;
  std::string name_;
};

// Opens a host path with Linux open flags (the access mode, O_CREAT and O_EXCL count) without
// following a final link, and refuses a name that is not the stored one.
base::Result<std::shared_ptr<File>> Open(std::string_view path, int32_t flags);
// Empty when the path exists (links followed).
base::Error Access(std::string_view path);
// The final path (\\?\C:\Users\Me) of an existing path.
base::Result<std::string> CanonicalizePath(std::string_view path);

// One request's resolutions on its thread, from its construction to its end: a path that
// CanonicalizePath resolved is answered again from what it found, to the request's approval
// as to its naming, instead of walked once more (a missing name's folder listed once more
// to look for a name that differs only in case), and the handle that resolution opened
// stays open for GetAttr of the same path. Scopes nest; each sees what the enclosing ones
// found.
class ResolveOnce {
 public:
  ResolveOnce();
  ~ResolveOnce();
  ResolveOnce(const ResolveOnce&) = delete;
  ResolveOnce& operator=(const ResolveOnce&) = delete;

  // What opening path found, as Open(path, 0) would: the handle kept open for its final
  // path, or the failure of the open that resolving it tried; null when it was not resolved
  // here.
  const base::Result<std::shared_ptr<File>>* Opened(std::string_view path) const;

 private:
  friend base::Result<std::string> CanonicalizePath(std::string_view path);
  struct Entry {
    std::string key;       // the path asked, in a form that names one object
    std::string finalKey;  // the final path in that form; empty after a failure
    base::Result<std::string> answer;
    base::Result<std::shared_ptr<File>> opened;  // what the resolution opened
  };
  const Entry* Find(const std::string& key) const;

  ResolveOnce* saved_;
  std::vector<Entry> entries_;
};

// Keeps a directory from being deleted or renamed until AllowDelete of the same path text;
// repeated calls hold it once.
base::Error PreventDelete(std::string_view dir);
base::Error AllowDelete(std::string_view dir);

bool IsSharingViolation(const base::Error& err);
bool IsNotSupportedOnWindows(const base::Error& err);
// The error classes the errno mapping answers with: the named condition, a Windows error
// of the class, or a path error directly caused by one of them.
bool IsNotExistClass(const base::Error& err);
bool IsExistClass(const base::Error& err);
bool IsPermissionClass(const base::Error& err);

// Beside every attribute reply.
struct ExtraMetadata {
  std::string Junction;  // target of a junction reported as a directory
  bool HostRoot = false;
};
struct Attributes {
  pb::GetAttrResponse reply;
  ExtraMetadata extra;
};
// With once, a path it resolved is answered through the handle it opened: for a caller whose
// thread no winfs::Confine holds, as once's resolutions ran unconfined.
base::Result<Attributes> GetAttr(std::string_view path, const pb::Owner* owner, bool mf_symlinks,
                                 const ResolveOnce* once = nullptr);
base::Result<Attributes> GetAttrFD(const File& file, const pb::Owner* owner, bool mf_symlinks);

// What the listing tells of an entry (FindData's fields; the host root's drives carry only
// their names).
struct DirEntry {
  std::string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t fileId = 0;
  bool listed = false;  // attributes, size and fileId came with the listing
};
// Entries in byte order, without system files; the host root lists its drives.
base::Result<std::vector<DirEntry>> ReadDir(std::string_view path);
// The mode GetAttr would answer for a listed entry, when the listing tells it: not for links
// and junctions, devices and pipes, or a file that may be a link file (mfsymlink); 0 then.
uint32_t ListedMode(const DirEntry& e, bool mf_symlinks);
// The target of a native link in the virtual machine's form (forward slashes).
base::Result<std::string> Readlink(std::string_view path);
// A rename that replaces its target the way POSIX does, moving a busy target aside.
base::Error Rename(std::string_view old_path, std::string_view new_path);
base::Result<pb::StatFsResponse> StatFs(std::string_view path);
// winfs::WriteFile of pieces in one call, in their order: the bytes written.
base::Result<size_t> WriteFileGather(const winfs::Handle& h, const std::vector<std::string_view>& pieces,
                                     uint64_t offset);
// Times in nanoseconds since the Unix epoch.
base::Error Fchtimes(const File& file, int64_t atime, int64_t mtime);
base::Error Mknod(std::string_view path, uint32_t mode, uint32_t dev);
// Removes a file, an empty directory, a junction or a read-only file.
base::Error Remove(std::string_view path);

}  // namespace norvak::grpcfuse::platform
