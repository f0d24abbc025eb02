// The engine's file-system layer: directory handles that work one validated name at a time
// relative to an open descriptor, never following a symbolic link at the last component,
// plus the path, ownership and permission helpers the sessions and endpoints share. The
// host and the agent both run it on Linux.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "sync/pkg/state/marker.h"
#include "sync/pkg/stream/io.h"

namespace norvak::sync::filesystem {

// Raw POSIX st_mode: file-type bits with the permission bits.
using Mode = uint32_t;
inline constexpr Mode ModeTypeMask = 0170000;
inline constexpr Mode ModeTypeDirectory = 0040000;
inline constexpr Mode ModeTypeFile = 0100000;
inline constexpr Mode ModeTypeSymbolicLink = 0120000;
inline constexpr Mode ModePermissionsMask = 0777;

// "0" followed by the mode in octal.
std::string MarshalModeText(Mode m);
// Octal, at most 32 bits, and only permission bits.
base::Error UnmarshalModeText(std::string_view text, Mode& m);

struct Metadata {
  std::string Name;
  filesystem::Mode Mode = 0;
  uint64_t Size = 0;
  struct timespec ModificationTime {};
  uint64_t DeviceID = 0;
  uint64_t FileID = 0;
};

// A read-only regular file; the owner closes it.
class File final : public stream::ReadSeekCloser {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  stream::IOResult Read(uint8_t* p, size_t n) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Error Close() override;
  int Descriptor() const { return fd_; }

 private:
  int fd_;
};

// A writable file made by CreateTemporaryFile.
class WritableFile final : public stream::WriteCloser {
 public:
  explicit WritableFile(int fd) : fd_(fd) {}
  ~WritableFile() override;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  stream::IOResult Write(const uint8_t* p, size_t n) override;
  using stream::Writer::Write;
  base::Error Close() override;
  int Descriptor() const { return fd_; }

 private:
  int fd_;
};

struct OwnershipSpecification {
  int64_t ownerID = -1;
  int64_t groupID = -1;
};

class Directory {
 public:
  Directory(int fd, std::string name) : descriptor_(fd), name_(std::move(name)) {}
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int Descriptor() const { return descriptor_; }
  const std::string& Name() const { return name_; }
  base::Error Close();

  base::Error CreateDirectory(std::string_view name);
  base::Error CreateSymbolicLink(std::string_view name, std::string_view target);
  struct TemporaryFile {
    std::string name;
    std::unique_ptr<WritableFile> file;
  };
  // The last "*" of the pattern is replaced by a random number (appended without one).
  base::Result<TemporaryFile> CreateTemporaryFile(std::string_view pattern);
  base::Error SetPermissions(std::string_view name, const OwnershipSpecification* ownership, Mode mode);
  // "." reopens this directory.
  base::Result<std::unique_ptr<Directory>> OpenDirectory(std::string_view name);
  struct OpenedFile {
    std::unique_ptr<File> file;
    Metadata metadata;
  };
  base::Result<OpenedFile> OpenFile(std::string_view name);
  base::Result<std::vector<std::string>> ReadContentNames();
  base::Result<Metadata> ReadContentMetadata(std::string_view name);
  base::Result<std::vector<Metadata>> ReadContents();
  base::Result<std::string> ReadSymbolicLink(std::string_view name);
  base::Error RemoveDirectory(std::string_view name);
  base::Error RemoveFile(std::string_view name);
  base::Error RemoveSymbolicLink(std::string_view name);

  // Set once a no-replace rename into this directory was refused by its file system.
  state::Marker renameatNoReplaceUnsupported;

 private:
  int descriptor_;
  std::string name_;
  bool exhausted_ = false;
};

// Refuses ".", ".." and names with a "/".
base::Error EnsureValidName(std::string_view name);

// Opens a path: a Directory for a directory, a File for a regular file; anything else is
// "unsupported open type". Open errors are the raw system errors.
using Opened = std::variant<std::unique_ptr<Directory>, std::unique_ptr<File>>;
base::Result<std::pair<Opened, Metadata>> Open(const std::string& path, bool allowSymbolicLinkLeaf);
base::Result<std::pair<std::unique_ptr<Directory>, Metadata>> OpenDirectory(const std::string& path,
                                                                           bool allowSymbolicLinkLeaf);
base::Result<Directory::OpenedFile> OpenFile(const std::string& path, bool allowSymbolicLinkLeaf);

extern const base::Error ErrUnsupportedOpenType;

// Opens files below a root by "/"-separated relative paths, keeping the parent chain of the
// last path open for the next one.
class Opener {
 public:
  explicit Opener(std::string root) : root_(std::move(root)) {}
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  base::Result<Directory::OpenedFile> OpenFile(std::string_view path);
  base::Error Close();

 private:
  std::string root_;
  std::unique_ptr<Directory> rootDirectory_;
  std::vector<std::string> openParentNames_;
  std::vector<std::unique_ptr<Directory>> openParentDirectories_;
};

// Either directory may be absent: the name is then a path from the working directory.
// Without replace, an existing target is the already-exists error (EEXIST).
base::Error Rename(Directory* sourceDirectory, const std::string& sourceName, Directory* targetDirectory,
                   const std::string& targetName, bool replace);

// Replaces the file whole (temporary file, rename) with the given permissions.
base::Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, Mode permissions);

// Every entry of the directory (links followed for the directory itself) with its lstat.
base::Result<std::vector<Metadata>> DirectoryContentsByPath(const std::string& path);

// The temporary-name prefix: scanners skip such names and watchers drop their events.
inline constexpr std::string_view TemporaryNamePrefix = ".syncwright-temporary-";

// A path inside the engine's data directory (the one set below, else SYNCWRIGHT_DATA_DIRECTORY,
// else ~/.syncwright).
base::Result<std::string> Syncwright(bool create, const std::vector<std::string>& components);
// The data directory for the whole process, as the environment variable would give it. A program
// with threads sets it here: changing the environment would race their reads of it.
void SetDataDirectory(std::string path);
base::Result<std::string> Normalize(const std::string& path);
base::Error MarkHidden(const std::string& path);

enum OwnershipIdentifierKind {
  OwnershipIdentifierKindInvalid = 0,
  OwnershipIdentifierKindPOSIXID = 1,
  OwnershipIdentifierKindWindowsSID = 2,
  OwnershipIdentifierKindName = 3,
};
std::pair<OwnershipIdentifierKind, std::string> ParseOwnershipIdentifier(std::string_view text);
base::Result<OwnershipSpecification> NewOwnershipSpecification(std::string_view owner, std::string_view group);
base::Error SetPermissionsByPath(const std::string& path, const OwnershipSpecification* ownership, Mode mode);

// The long-path form of a Windows path ("\\?\C:\..."), for data that really names a
// Windows path; it never touches this machine's file system.
std::string FixLongPath(const std::string& path);

// An exclusive lock on a file (the engine's daemon lock).
class Locker {
 public:
  static base::Result<std::unique_ptr<Locker>> New(const std::string& path, Mode permissions);
  ~Locker();
  base::Error Lock(bool block);
  base::Error Unlock();

 private:
  explicit Locker(int fd) : fd_(fd) {}
  int fd_;
  bool held_ = false;
};

}  // namespace norvak::sync::filesystem
