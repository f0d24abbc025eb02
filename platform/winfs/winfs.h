// The Windows file API over a folder of drives: the drives folder's `c/` is the root of
// drive C:, `d/` of D:, and so on. Calls take Windows paths (with or without the \\?\ prefix)
// and answer Windows error numbers, so the code above is written as for the real system.
//
// What Windows does differently from this machine and what is emulated here:
// - names are matched without regard to letter case (an exact match is tried first; only a
//   miss looks at the directory's names), and two names that differ only in case never coexist;
// - a final symbolic link or junction is opened itself (O_NOFOLLOW), links inside a path
//   are followed, and no path reaches above the drives folder (RESOLVE_IN_ROOT);
// - symbolic links keep Windows targets: a relative ..\data is stored as ../data, an absolute
//   C:\data as /c/data; a junction (mount point) is a link whose target ends in "/.", so it
//   resolves only to a directory, as junctions do;
// - a directory cannot be replaced by a rename and a read-only file cannot be deleted;
// - the read-only attribute is the owner-write bit; the system attribute is kept in an
//   extended attribute.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::platform::winfs {

// Windows error numbers these calls answer.
enum WinErrorCode : uint32_t {
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_HANDLE_EOF = 38,
  ERROR_BAD_NETPATH = 53,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_DIRECTORY = 267,
  ERROR_CANT_RESOLVE_FILENAME = 1921,
  ERROR_NOT_A_REPARSE_POINT = 4390,
};

// A bare Windows error (Go's syscall.Errno on Windows).
struct WinError : base::ErrorImpl {
  uint32_t code;
  explicit WinError(uint32_t c) : code(c) {}
  std::string Message() const override;
};
base::Error NewWinError(uint32_t code);
// The code of err when err itself is a bare Windows error, else 0.
uint32_t WinErrorCodeOf(const base::Error& err);
// The Windows error a Linux errno stands for.
base::Error FromErrno(int e);

// A failed rename or link names both paths (Go's *os.LinkError): "op old new: cause".
struct LinkError : base::ErrorImpl {
  std::string op, old_path, new_path;
  base::Error err;
  LinkError(std::string o, std::string a, std::string b, base::Error e)
      : op(std::move(o)), old_path(std::move(a)), new_path(std::move(b)), err(std::move(e)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return err; }
};

// The drives folder. Set once at start-up (tests set their own); the default is
// NORVAK_DRIVES_DIR, else /var/lib/norvak/drives.
void SetDrivesRoot(const std::string& dir);
std::string DrivesRoot();
// How many times a folder was listed to match a name without regard to case, since the start.
uint64_t CaseMatchListings();

// CreateFile's desired access, creation disposition and flags.
inline constexpr uint32_t GENERIC_READ = 0x80000000, GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t FILE_LIST_DIRECTORY = 0x1, FILE_WRITE_ATTRIBUTES = 0x100;
enum Disposition : uint32_t { CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, OPEN_ALWAYS = 4 };
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000, FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// File attributes.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1, FILE_ATTRIBUTE_HIDDEN = 0x2, FILE_ATTRIBUTE_SYSTEM = 0x4,
                          FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_DEVICE = 0x40, FILE_ATTRIBUTE_NORMAL = 0x80,
                          FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
enum FileType : uint32_t { FILE_TYPE_UNKNOWN = 0, FILE_TYPE_DISK = 1, FILE_TYPE_CHAR = 2, FILE_TYPE_PIPE = 3 };

// Nanoseconds since the Unix epoch <-> FILETIME (100 ns since 1601).
int64_t FiletimeToUnixNanos(uint64_t filetime);
uint64_t UnixNanosToFiletime(int64_t nanos);

// An open file or directory; closed when destroyed.
class Handle {
 public:
  Handle(int fd, bool readable, bool writable) : fd_(fd), readable_(readable), writable_(writable) {}
  // A handle whose share mode holds others back (see CreateFile).
  Handle(int fd, bool readable, bool writable, uint64_t dev, uint64_t ino, uint32_t share)
      : fd_(fd), readable_(readable), writable_(writable), dev_(dev), ino_(ino), share_(share), registered_(true) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int fd() const { return fd_; }
  bool writable() const { return writable_; }
  bool readable() const { return readable_; }
  base::Error Close();

 private:
  int fd_;
  bool readable_, writable_;
  uint64_t dev_ = 0, ino_ = 0;
  uint32_t share_ = 0;
  bool registered_ = false;
};

inline constexpr uint32_t FILE_SHARE_READ = 0x1, FILE_SHARE_WRITE = 0x2, FILE_SHARE_DELETE = 0x4,
                          FILE_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW. Of the share modes, write and delete sharing are kept: while a handle that
// does not share delete is open, the file cannot be deleted, renamed or replaced; while one
// that does not share write is open, nobody opens it for writing (ERROR_SHARING_VIOLATION).
base::Result<std::unique_ptr<Handle>> CreateFile(std::string_view path, uint32_t access, uint32_t disposition,
                                                 uint32_t flags, uint32_t share = FILE_SHARE_ALL);

struct FileInformation {  // BY_HANDLE_FILE_INFORMATION
  uint32_t attributes = 0;
  uint64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;  // FILETIME
  uint32_t volumeSerialNumber = 0;
  uint64_t size = 0;
  uint32_t numberOfLinks = 0;
  uint64_t fileIndex = 0;
};
base::Result<FileInformation> GetFileInformationByHandle(const Handle& h);
base::Result<FileType> GetFileType(const Handle& h);
// The size of an open file; a directory, device or pipe has none (ERROR_INVALID_FUNCTION).
base::Result<uint64_t> GetFileSizeEx(const Handle& h);
// \\?\C:\Users\me: the path of the open file with every element as stored.
base::Result<std::string> GetFinalPathNameByHandle(const Handle& h);

// Positional reads and writes; a read at or past the end answers 0 bytes.
base::Result<size_t> ReadFile(const Handle& h, void* buf, size_t n, uint64_t offset);
base::Result<size_t> WriteFile(const Handle& h, const void* buf, size_t n, uint64_t offset);
base::Error SetEndOfFile(const Handle& h, uint64_t size);
// Times as FILETIME; 0 leaves a time unchanged.
base::Error SetFileTime(const Handle& h, uint64_t access, uint64_t write);
base::Error SetFileAttributesByHandle(const Handle& h, uint32_t attributes);

// Reparse data (FSCTL_GET_REPARSE_POINT).
inline constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003, IO_REPARSE_TAG_SYMLINK = 0xA000000C;
struct ReparsePoint {
  uint32_t tag = 0;
  std::string substituteName;  // \??\C:\target, or the relative text ..\data
  bool relative = false;       // SYMLINK_FLAG_RELATIVE
};
base::Result<ReparsePoint> GetReparsePoint(const Handle& h);

// Path calls. Attributes are those of the final element itself (a link is not followed).
base::Result<uint32_t> GetFileAttributes(std::string_view path);
base::Error SetFileAttributes(std::string_view path, uint32_t attributes);
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
base::Error MoveFileEx(std::string_view old_path, std::string_view new_path, uint32_t flags);
base::Error DeleteFile(std::string_view path);
base::Error RemoveDirectory(std::string_view path);
base::Error CreateDirectory(std::string_view path);
base::Error CreateHardLink(std::string_view new_path, std::string_view existing);
inline constexpr uint32_t SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1, SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;
base::Error CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t flags);
// mklink /J: a directory junction to an absolute target.
base::Error CreateJunction(std::string_view link, std::string_view target);

// A listed entry as FILE_ID_BOTH_DIR_INFO gives it: what a listing can tell of an entry
// without opening it. Character devices, pipes and sockets carry FILE_ATTRIBUTE_DEVICE.
struct FindData {
  std::string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t fileId = 0;
};
// The entries of a directory without "." and "..", in byte order of their names.
base::Result<std::vector<FindData>> FindFiles(std::string_view dir);

struct DiskFreeSpace {
  uint64_t freeBytesAvailable = 0, totalBytes = 0, totalFreeBytes = 0;
};
base::Result<DiskFreeSpace> GetDiskFreeSpaceEx(std::string_view path);

// This machine's path of a Windows path (letter case resolved for what exists), and the
// Windows path of one of this machine's paths inside the drives folder. For the tools
// that watch the drives folder from outside.
base::Result<std::string> LinuxPath(std::string_view path);
base::Result<std::string> WindowsPath(std::string_view linux_path);

// The drive letters (upper case) that exist.
std::vector<char> LogicalDrives();

// What the path calls of one thread may use. While a Confine is in place, every path call
// asks its Reach about the object it is about to use, by that object's final path
// (C:\Users\me\x, every element as stored), once it holds it open: an existing file or
// folder that it opens, or the folder that holds an element that it makes, removes or
// renames, joined with the element's name. The object asked about is the object used, so a
// link swapped into the path after a check by name cannot lead the call elsewhere.
class Reach {
 public:
  // Empty when the object may be used; otherwise the call fails with this error.
  virtual base::Error Check(const std::string& final_path) = 0;

 protected:
  ~Reach() = default;
};

// Confines this thread's path calls to what reach allows, until destroyed; null lifts an
// outer confinement for the scope (to look at a link's target that is only named, not used).
// Reach::Check itself runs unconfined.
class Confine {
 public:
  explicit Confine(Reach* reach);
  ~Confine();
  Confine(const Confine&) = delete;
  Confine& operator=(const Confine&) = delete;

 private:
  Reach* saved_;
};

}  // namespace norvak::platform::winfs
