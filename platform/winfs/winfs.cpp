/*
 * Serves Win32-style file calls from a Linux folder whose one-letter subfolders stand for drives.
 * A path is parsed as text, walked below that folder with a second try that ignores case, and
 * opened; the calls that act on the object or its parent folder first put the path the kernel
 * reports for the descriptor to the thread's Reach, if one is set. CreateFile counts its handles
 * in a table keyed by device and inode, which later opens, renames and deletes consult and
 * Handle::Close clears again. The drives folder and that table are shared by all threads, with a
 * mutex for each. Failures come back as Windows error codes.
 */
#include "platform/winfs/winfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "platform/beneath.h"
#include "platform/winfs/foldindex.h"

namespace norvak::platform::winfs {

namespace {

// Where the system and hidden attributes live: Linux has no place of its own for them.
constexpr const char* kAttrXattr = "user.norvak.attributes";
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601 -> 1970 in 100 ns units

// Held through shared_ptr, so a call keeps its descriptor open even when SetDrivesRoot swaps the
// folder meanwhile; the last holder closes it. An fd of -1 means the folder could not be opened.
struct Root {
  std::string path;  // real path, no trailing slash
  int fd = -1;
  ~Root() {
    if (fd >= 0) ::close(fd);
  }
};

// Guards the pointer g_root alone. A Root is filled in before it is published and not changed
// afterwards, so holders read it without the lock.
std::mutex g_rootMu;
std::shared_ptr<Root> g_root;

// What open handles hold back, by file identity.
struct Held {
  // noDelete and noWrite count handles opened without that share flag, writers counts handles that
  // can write. An entry is erased once all three are back at 0.
  int noDelete = 0, noWrite = 0, writers = 0;
};
// Guards g_held. The key is device and inode rather than a path, so two hard links to one file, or
// two spellings of its name, meet in the same entry. Handles of other processes are not seen.
std::mutex g_heldMu;
std::map<std::pair<uint64_t, uint64_t>, Held> g_held;

// ERROR_SHARING_VIOLATION while a handle that does not share delete holds the file.
base::Error CheckDeletable(int dirfd, const std::string& name) {
  struct stat st;
  // A failed stat is not reported here: the rename or unlink that follows meets the same trouble
  // and gives the proper error. Links are not followed, since those calls act on the link itself.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  std::lock_guard lock(g_heldMu);
  auto it = g_held.find({st.st_dev, st.st_ino});
  if (it != g_held.end() && it->second.noDelete > 0) return NewWinError(ERROR_SHARING_VIOLATION);
  return {};
}

// The real path is needed because FinalPathOf compares it with paths from /proc, in which links
// are already resolved. When the folder does not exist yet, dir is kept as given and fd stays -1,
// which makes GetRoot try again later.
std::shared_ptr<Root> MakeRoot(const std::string& dir) {
  auto r = std::make_shared<Root>();
  char buf[PATH_MAX];
  r->path = ::realpath(dir.c_str(), buf) ? std::string(buf) : dir;
  r->fd = ::open(r->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return r;
}

std::shared_ptr<Root> GetRoot() {
  std::lock_guard lock(g_rootMu);
  if (!g_root) {
    // Read only while no root is set, so a change to the variable after the first use has no
    // effect, and an earlier SetDrivesRoot wins over it. An empty value counts as unset.
    const char* env = std::getenv("NORVAK_DRIVES_DIR");
    g_root = MakeRoot(env && *env ? env : "/var/lib/norvak/drives");
  } else if (g_root->fd < 0) {
    // A drives folder made after the first look (the WSL start makes drive C:) is found then.
    g_root = MakeRoot(g_root->path);
  }
  return g_root;
}

// Sole owner of a descriptor: declaring the moves removes the copies, so two objects cannot close
// the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to o, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The path of a Windows path relative to the drives folder: "c/Users/me".
struct Parsed {
  // Lower case, as the drive folders are named on disk.
  std::string drive;  // "c"
  std::vector<std::string> elems;
  // Keeps the spelling the caller gave. Lookup is what turns it into stored names.
  std::string Rel() const {
    std::string out = drive;
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
};

bool ValidElement(std::string_view e) {
  // The unsigned type matters: with a signed char the bytes of UTF-8 letters would be negative and
  // fail the test against 0x20. Separators need no test, as Parse has split at them. Refusing ':'
  // also keeps out stream names such as "a.txt:s".
  for (unsigned char c : e) {
    if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') return false;
  }
  return true;
}

// Works on the text alone, so ".." is resolved before any link is looked at.
// `\\?\C:\Users\.\me\..\x` gives drive "c" and the elements "Users" and "x".
base::Result<Parsed> Parse(std::string_view path) {
  if (path.starts_with(R"(\\?\)")) path.remove_prefix(4);
  if (path.starts_with(R"(\??\)")) path.remove_prefix(4);
  // Runs after the prefixes are gone, so `\\?\UNC\server\share`, by now `UNC\server\share`, is
  // refused as a network path too.
  if (path.starts_with(R"(\\)") || path.starts_with("UNC\\")) return NewWinError(ERROR_BAD_NETPATH);
  if (path.size() < 2 || path[1] != ':' || !((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return NewWinError(ERROR_INVALID_NAME);
  Parsed p;
  // Setting bit 0x20 lower-cases an ASCII letter: 'C' is 0x43 and becomes 0x63, 'c'. The check
  // above has made sure it is a letter.
  p.drive = std::string(1, static_cast<char>(path[0] | 0x20));
  std::string_view rest = path.substr(2);
  // "C:" alone is the drive's root, but "C:x", relative to a current folder on the drive, is
  // refused.
  if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') return NewWinError(ERROR_INVALID_NAME);
  size_t i = 0;
  // The bound includes rest.size() so that an empty rest or a trailing separator yields one empty
  // element, which is skipped below; i = j + 1 then passes the end and stops the loop.
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view e = rest.substr(i, j - i);
    if (e == "..") {
      // At the drive's root ".." stays where it is, so a path cannot climb out of its drive.
      if (!p.elems.empty()) p.elems.pop_back();
    } else if (!e.empty() && e != ".") {
      if (!ValidElement(e)) return NewWinError(ERROR_INVALID_NAME);
      p.elems.emplace_back(e);
    }
    i = j + 1;
  }
  return p;
}

// Callers read errno after a negative return to tell ENOENT, EISDIR and ELOOP apart, so nothing
// that may change it belongs in between.
int OpenIn(int rootfd, const std::string& rel, int flags, mode_t mode = 0) {
  return ::norvak::platform::OpenInRoot(rootfd, rel, flags, mode);
}

// The stored name in directory rel that equals name without regard to case.
std::optional<std::string> FindFold(int rootfd, const std::string& rel, const std::string& name) {
  int fd = OpenIn(rootfd, rel, O_PATH | O_DIRECTORY);
  // A folder that cannot be opened counts as having no match, and Lookup then reports the name as
  // missing.
  if (fd < 0) return std::nullopt;
  auto found = FindFoldIn(fd, name);
  ::close(fd);
  return found;
}

struct Looked {
  std::string rel;     // stored names for what exists
  bool exists = true;  // the final element exists
  // Equal to rel for a drive's root and for nothing else, since otherwise rel is parent plus "/"
  // and a name. Callers test this to refuse renaming or deleting a drive.
  std::string parent;  // rel of the parent directory
  std::string name;    // final element (stored name when it exists, else as given)
};

// Walks the path element by element, matching names without regard to case. Links inside
// the path are followed; the final element is looked at itself.
base::Result<Looked> Lookup(int rootfd, const Parsed& p, bool missing_ok) {
  Looked out;
  out.rel = p.drive;
  {
    // The drive folder is tried first so that a missing drive gives ERROR_PATH_NOT_FOUND even for
    // a path with no elements.
    int fd = OpenIn(rootfd, out.rel, O_PATH | O_DIRECTORY);
    if (fd < 0) return NewWinError(ERROR_PATH_NOT_FOUND);
    ::close(fd);
  }
  for (size_t i = 0; i < p.elems.size(); ++i) {
    const bool last = i + 1 == p.elems.size();
    out.parent = out.rel;
    std::string cand = out.rel + "/" + p.elems[i];
    // The exact spelling is tried first, which spares the folder search in the usual case and
    // picks the right one when "Readme" and "README" both exist. O_NOFOLLOW on the last element
    // makes a link count as existing even when its target is gone.
    int fd = OpenIn(rootfd, cand, O_PATH | (last ? O_NOFOLLOW : 0));
    if (fd >= 0) {
      ::close(fd);
      out.rel = std::move(cand);
      out.name = p.elems[i];
      continue;
    }
    // Only a missing name is worth a search without regard to case; a refusal or a loop would not
    // be cured by another spelling.
    if (errno != ENOENT) return FromErrno(errno);
    if (auto stored = FindFold(rootfd, out.rel, p.elems[i])) {
      out.rel += "/" + *stored;
      out.name = *stored;
      continue;
    }
    // missing_ok excuses the last element alone. rel then ends in the name as given, ready for the
    // caller to create.
    if (last && missing_ok) {
      out.rel = std::move(cand);
      out.name = p.elems[i];
      out.exists = false;
      return out;
    }
    // Windows tells the two cases apart: a missing last element is a missing file, a missing one
    // before it a missing path.
    return NewWinError(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  }
  if (p.elems.empty()) out.parent = out.rel;
  return out;
}

// root is an output: it keeps the folder's descriptor open for the calls the caller makes with the
// rel names found here.
base::Result<Looked> LookupPath(std::string_view path, bool missing_ok, std::shared_ptr<Root>& root) {
  auto p = Parse(path);
  if (!p.ok()) return p.error();
  root = GetRoot();
  if (root->fd < 0) return NewWinError(ERROR_PATH_NOT_FOUND);
  return Lookup(root->fd, *p, missing_ok);
}

base::Error PathErr(std::string op, std::string_view path, base::Error err) {
  return base::NewPathError(std::move(op), std::string(path), std::move(err));
}

// A trailing "/." leads to the same folder on Linux, so it can serve as the mark that tells a
// junction from a symbolic link. CreateJunction adds it and CreateSymbolicLink strips it.
bool IsJunctionTarget(std::string_view t) { return t.starts_with("/") && t.ends_with("/."); }

// The Windows form of an absolute link target stored as /c/x/y.
std::string WindowsFromStored(std::string_view t) {
  std::string out;
  // "/c/x/y" becomes "C:" and a backslash, then the text from position 3 with its slashes turned:
  // C:\x\y. "/c" gives just the drive's root, and less than two characters gives an empty string.
  // The first element must be a single letter, as position 2 is skipped unread.
  if (t.size() >= 2) {
    out = std::string(1, static_cast<char>(t[1] & ~0x20)) + ":\\";
    std::string_view rest = t.size() > 3 ? t.substr(3) : std::string_view();
    for (char c : rest) out += c == '/' ? '\\' : c;
  }
  return out;
}

// Such a path reaches the open object itself, also for an O_PATH descriptor, which calls like
// fchmod and fsetxattr refuse.
std::string ProcFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

#ifndef SYS_getxattrat
// For system headers that do not name the call yet.
#define SYS_getxattrat 464
#endif
// Once set it stays set for the life of the process. Relaxed order is enough: no other data hangs
// on it, and a thread that misses the change makes one more failing call.
std::atomic<bool> g_noGetxattrat{false};

// The system and hidden attributes of the element name in the folder open at dirfd, or of
// what dirfd itself is open at for an empty name. getxattrat reads an element's without a
// walk through /proc, which costs a listing more than everything else it does per entry; a
// kernel without it, and a descriptor it does not take (O_PATH), take that walk.
uint32_t ReadAttrXattrAt(int dirfd, const std::string& name) {
  // Zeroed, and read with one byte less than its size, so strtoul finds a terminator whatever
  // length comes back.
  char buf[16] = {};
  ssize_t n = -1;
  // Stands in for the call's own errno when the call is skipped below, so that the test for
  // ENODATA sends this case to the /proc walk.
  errno = ENOSYS;
  if (!g_noGetxattrat.load(std::memory_order_relaxed)) {
    struct {
      uint64_t value;
      uint32_t size;
      uint32_t flags;
    } args{reinterpret_cast<uintptr_t>(buf), sizeof buf - 1, 0};
    n = ::syscall(SYS_getxattrat, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0),
                  kAttrXattr, &args, sizeof args);
    if (n < 0 && errno == ENOSYS) g_noGetxattrat.store(true, std::memory_order_relaxed);
  }
  // ENODATA is an answer, the attribute is not set, so it needs no second try.
  if (n < 0 && errno != ENODATA) {
    const std::string path = name.empty() ? ProcFd(dirfd) : ProcFd(dirfd) + "/" + name;
    // getxattr follows links, so a name given here must not be a link; both callers read a link's
    // target instead of asking for its attributes.
    n = ::getxattr(path.c_str(), kAttrXattr, buf, sizeof buf - 1);
  }
  if (n <= 0) return 0;
  // The value is decimal text: hidden (2) and system (4) together are stored as "6". The mask
  // keeps other bits in the value from posing as attributes that are worked out from the file's
  // type and mode.
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
}

uint64_t Filetime(const struct statx_timestamp& t) {
  return static_cast<uint64_t>(UnixNanosToFiletime(t.tv_sec * 1000000000LL + t.tv_nsec));
}

// A link returns early because its mode bits say nothing about read-only. Otherwise the owner's
// write bit alone decides: 0444 is read-only, 0644 is not. A plain writable file with no extra
// bits gives 0.
uint32_t AttributesOf(const struct statx& st, uint32_t extra, const std::string& link_target) {
  uint32_t a = extra;
  if (S_ISLNK(st.stx_mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (IsJunctionTarget(link_target)) a |= FILE_ATTRIBUTE_DIRECTORY;
    return a;
  }
  if (S_ISDIR(st.stx_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.stx_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

// With an empty name this reads the link that dirfd itself is open on, which needs a descriptor
// opened with O_PATH and O_NOFOLLOW. readlinkat adds no terminator, hence the explicit length. A
// failure gives an empty string.
std::string LinkTargetAt(int dirfd, const char* name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The Windows path (C:\Users\me) of an open descriptor, as the kernel has it now.
base::Result<std::string> FinalPathOf(int fd) {
  char buf[PATH_MAX];
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(proc, buf, sizeof buf);
  if (n < 0) return FromErrno(errno);
  std::string_view p(buf, static_cast<size_t>(n));
  // The kernel adds these 10 characters to the path of a file that has been removed while open.
  if (p.ends_with(" (deleted)")) p.remove_suffix(10);
  auto root = GetRoot();
  // The slash test keeps a sibling out: with the root /srv/drives, /srv/drives2/x starts with the
  // same text but is not below it.
  if (!p.starts_with(root->path) || (p.size() > root->path.size() && p[root->path.size()] != '/'))
    return NewWinError(ERROR_PATH_NOT_FOUND);
  p.remove_prefix(root->path.size());
  // What is left must hold a slash and a drive letter, so the drives folder itself has no Windows
  // path. /srv/drives/c/Users/me leaves "/c/Users/me" and gives C:\Users\me.
  if (p.size() < 2) return NewWinError(ERROR_PATH_NOT_FOUND);
  return WindowsFromStored(p);
}

// Null means nothing is held back. Being per thread, a Confine made on one thread has no effect on
// work done on another.
thread_local Reach* t_reach = nullptr;

// Asks the thread's Reach about the object open at fd, or about the element name inside
// the folder open at fd.
base::Error CheckReached(int fd, std::string_view name = {}) {
  Reach* reach = t_reach;
  if (!reach) return {};
  // Asking about the kernel's path rather than the caller's means that links followed on the way
  // and differences of case are settled before Check sees the name.
  auto p = FinalPathOf(fd);
  if (!p.ok()) return p.error();
  if (!name.empty()) {
    // A drive's root, C:\, already ends in a backslash; C:\Users does not.
    if (!p->ends_with('\\')) *p += '\\';
    *p += name;
  }
  // Sets the Reach aside while Check runs, so file calls that Check may make on this thread do not
  // come back here without end. The destructor restores it after the result is formed.
  Confine unconfined(nullptr);
  return reach->Check(*p);
}

// Opens the directory that holds the final element, for the *at calls, once the thread's
// Reach allows the element there.
base::Result<Fd> OpenParent(const Root& root, const Looked& l) {
  Fd fd(OpenIn(root.fd, l.parent, O_PATH | O_DIRECTORY));
  if (fd.get() < 0) return FromErrno(errno);
  // A drive's root has no element name, so the folder itself is what gets asked about.
  if (base::Error err = CheckReached(fd.get(), l.parent == l.rel ? std::string_view() : l.name)) return err;
  return fd;
}

// Only the type and mode bits are requested, so other fields of st must not be relied on. target
// is filled for links alone.
struct StatAt {
  struct statx st;
  std::string target;
};
base::Result<StatAt> LstatAt(int dirfd, const std::string& name) {
  StatAt s{};
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE, &s.st) != 0) return FromErrno(errno);
  if (S_ISLNK(s.st.stx_mode)) s.target = LinkTargetAt(dirfd, name.c_str());
  return s;
}

}  // namespace

std::string WinError::Message() const {
  switch (code) {
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_BAD_NETPATH: return "The network path was not found.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_CANT_RESOLVE_FILENAME: return "The name of the file cannot be resolved by the system.";
    case ERROR_NOT_A_REPARSE_POINT: return "The file or directory is not a reparse point.";
  }
  // Reached for codes without a text above; code 1234 reads "Windows error 1234".
  return "Windows error " + std::to_string(code);
}

base::Error NewWinError(uint32_t code) { return base::Error(std::make_shared<WinError>(code)); }

// Gives 0 for whatever the cast does not take as a WinError, a null pointer included, so 0 does
// not prove success.
uint32_t WinErrorCodeOf(const base::Error& err) {
  auto* w = dynamic_cast<const WinError*>(err.get());
  return w ? w->code : 0;
}

// Several errno values share one code, so the way back is lost; unlisted ones such as EIO become
// ERROR_GEN_FAILURE. ENOENT is always a missing file here, and Lookup picks ERROR_PATH_NOT_FOUND
// itself. Pass errno as saved before any close, which may overwrite it.
base::Error FromErrno(int e) {
  switch (e) {
    case ENOENT: return NewWinError(ERROR_FILE_NOT_FOUND);
    case ENOTDIR: return NewWinError(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return NewWinError(ERROR_ACCESS_DENIED);
    case EBADF: return NewWinError(ERROR_INVALID_HANDLE);
    case EEXIST: return NewWinError(ERROR_ALREADY_EXISTS);
    case ENOTEMPTY: return NewWinError(ERROR_DIR_NOT_EMPTY);
    case EBUSY:
    case ETXTBSY: return NewWinError(ERROR_SHARING_VIOLATION);
    case ENAMETOOLONG: return NewWinError(ERROR_FILENAME_EXCED_RANGE);
    case EINVAL: return NewWinError(ERROR_INVALID_PARAMETER);
    case EXDEV: return NewWinError(ERROR_NOT_SAME_DEVICE);
    case ENOSPC:
    case EDQUOT: return NewWinError(ERROR_DISK_FULL);
    case ELOOP: return NewWinError(ERROR_CANT_RESOLVE_FILENAME);
  }
  return NewWinError(ERROR_GEN_FAILURE);
}

// Nests: the former Reach is kept and put back by the destructor, so objects must end on the
// thread that made them and in reverse order, as local variables do.
Confine::Confine(Reach* reach) : saved_(std::exchange(t_reach, reach)) {}
Confine::~Confine() { t_reach = saved_; }

std::string LinkError::Message() const { return op + " " + old_path + " " + new_path + ": " + err.Message(); }

void SetDrivesRoot(const std::string& dir) {
  // Resolved and opened before the lock is taken, so other threads do not wait on the disk. Calls
  // already under way go on with the Root they hold.
  auto r = MakeRoot(dir);
  std::lock_guard lock(g_rootMu);
  g_root = std::move(r);
}

std::string DrivesRoot() { return GetRoot()->path; }

int64_t FiletimeToUnixNanos(uint64_t filetime) {
  // 116444736010000000 less the epoch difference is 10000000 units, times 100 is 1000000000 ns:
  // one second after 1970 began. Times before 1970 come out negative.
  return (static_cast<int64_t>(filetime) - kEpochDiff100ns) * 100;
}
// The division drops what is below 100 ns, so 1550 ns counts as 15 units and comes back as 1500.
uint64_t UnixNanosToFiletime(int64_t nanos) { return static_cast<uint64_t>(nanos / 100 + kEpochDiff100ns); }

// A destructor cannot report failure, so a caller that cares about the result calls Close first;
// the second close then does nothing.
Handle::~Handle() { Close().IgnoreError(); }

base::Error Handle::Close() {
  if (fd_ < 0) return {};
  // Mirrors the counting in CreateFile's finish and must test the same flags, or counts would stay
  // behind and block the file. It runs before the descriptor is closed: while that is open the
  // inode number cannot pass to a new file, so the key still means this file.
  if (registered_) {
    std::lock_guard lock(g_heldMu);
    auto it = g_held.find({dev_, ino_});
    if (it != g_held.end()) {
      if (!(share_ & FILE_SHARE_DELETE)) --it->second.noDelete;
      if (!(share_ & FILE_SHARE_WRITE)) --it->second.noWrite;
      if (writable_) --it->second.writers;
      if (it->second.noDelete == 0 && it->second.noWrite == 0 && it->second.writers == 0) g_held.erase(it);
    }
  }
  // Cleared before closing, so a later Close or the destructor cannot close a number that by then
  // belongs to something else, even if this close fails.
  int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 ? base::Error() : FromErrno(errno);
}

base::Result<std::unique_ptr<Handle>> CreateFile(std::string_view path, uint32_t access, uint32_t disposition,
                                                 uint32_t flags, uint32_t share) {
  auto parsed = Parse(path);
  if (!parsed.ok()) return parsed.error();
  auto root = GetRoot();
  if (root->fd < 0) return NewWinError(ERROR_PATH_NOT_FOUND);
  const bool want_write = access & GENERIC_WRITE;
  // Access without GENERIC_WRITE is opened for reading, even when no read access was asked for.
  const bool want_read = !want_write || (access & GENERIC_READ);
  const bool nofollow = flags & FILE_FLAG_OPEN_REPARSE_POINT;
  const int mode = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end.
  const int base_flags = mode | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0);

  // Opens what exists at rel; directories and links open for what they allow.
  auto open_existing = [&](const std::string& rel) -> int {
    int fd = OpenIn(root->fd, rel, base_flags);
    // Linux refuses to open a folder for writing, so it is opened read-only instead. The handle
    // then reports that it is not writable, whatever access was asked for.
    if (fd < 0 && errno == EISDIR) fd = OpenIn(root->fd, rel, O_RDONLY | O_DIRECTORY | (nofollow ? O_NOFOLLOW : 0));
    // With O_NOFOLLOW, ELOOP is the sign that the last element is a link. O_PATH opens the link
    // itself, which GetReparsePoint can then read. Without the flag ELOOP is a true failure and
    // stays one.
    if (fd < 0 && errno == ELOOP && nofollow) fd = OpenIn(root->fd, rel, O_PATH | O_NOFOLLOW);
    return fd;
  };
  // Emptying waits for every check: what is emptied is what was allowed.
  auto finish = [&](int fd, bool truncate = false) -> base::Result<std::unique_ptr<Handle>> {
    // From here on fd is this function's to close, on each failing return, until the Handle takes
    // it.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // Saved because close may change errno.
      int e = errno;
      ::close(fd);
      return FromErrno(e);
    }
    if (base::Error err = CheckReached(fd)) {
      ::close(fd);
      return err;
    }
    // Read back from the descriptor because open_existing may have settled for less than was
    // asked: a folder opened read-only, or a link opened with O_PATH.
    int fl = ::fcntl(fd, F_GETFL);
    const bool opath = (fl & O_PATH) != 0;
    // A read-only file refuses write access, whoever asks.
    if (want_write && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
      ::close(fd);
      return NewWinError(ERROR_ACCESS_DENIED);
    }
    const int acc = fl & O_ACCMODE;
    const bool writable = !opath && acc != O_RDONLY;
    {
      std::lock_guard lock(g_heldMu);
      Held& held = g_held[{st.st_dev, st.st_ino}];
      // The rule runs both ways: a writer is refused while some handle does not share writing, and
      // an opener that does not share writing is refused while a writer is open. A reader without
      // FILE_SHARE_WRITE sets noWrite to 1, and the next open for writing fails. The test and the
      // counting share one lock, so two openers cannot both pass.
      if ((writable && held.noWrite > 0) || (!(share & FILE_SHARE_WRITE) && held.writers > 0)) {
        if (held.noDelete == 0 && held.noWrite == 0 && held.writers == 0) g_held.erase({st.st_dev, st.st_ino});
        ::close(fd);
        return NewWinError(ERROR_SHARING_VIOLATION);
      }
      // noDelete is not tested on open; CheckDeletable looks at it before a rename or a delete.
      if (!(share & FILE_SHARE_DELETE)) ++held.noDelete;
      if (!(share & FILE_SHARE_WRITE)) ++held.noWrite;
      if (writable) ++held.writers;
    }
    auto h = std::make_unique<Handle>(fd, !opath && acc != O_WRONLY, writable, st.st_dev, st.st_ino, share);
    // Comes after the sharing test, so a refused open leaves the content alone. h owns fd by now,
    // so its destructor closes it when this fails.
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return FromErrno(errno);
    return h;
  };

  // The path is tried in one open as it was given; the walk element by element is paid for only
  // when that finds nothing.
  if (disposition == OPEN_EXISTING) {
    std::string rel = parsed->Rel();
    int fd = open_existing(rel);
    if (fd < 0 && errno == ENOENT) {
      auto l = Lookup(root->fd, *parsed, false);
      if (!l.ok()) return l.error();
      fd = open_existing(l->rel);
    }
    if (fd < 0) return FromErrno(errno);
    return finish(fd);
  }
  // A drive's root cannot be created or emptied.
  if (parsed->elems.empty()) return NewWinError(ERROR_ACCESS_DENIED);
  auto l = Lookup(root->fd, *parsed, true);
  if (!l.ok()) return l.error();
  if (l->exists) {
    // Chosen here because FromErrno would turn EEXIST into ERROR_ALREADY_EXISTS.
    if (disposition == CREATE_NEW) return NewWinError(ERROR_FILE_EXISTS);
    int fd = open_existing(l->rel);
    if (fd < 0) return FromErrno(errno);
    // Other dispositions than CREATE_ALWAYS open the existing file with its content kept.
    return finish(fd, disposition == CREATE_ALWAYS);
  }
  // Made inside the folder that was allowed to hold it.
  auto dir = OpenParent(*root, *l);
  if (!dir.ok()) return dir.error();
  // O_EXCL makes the call fail if something took the name since Lookup, rather than open an object
  // nobody has looked at. The process's umask narrows 0666.
  int fd = ::openat(dir->get(), l->name.c_str(), base_flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return FromErrno(errno);
  return finish(fd);
}

base::Result<FileInformation> GetFileInformationByHandle(const Handle& h) {
  struct statx st;
  // The empty name with AT_EMPTY_PATH asks about the descriptor itself and works for O_PATH ones
  // too, so a handle on a link describes the link.
  if (::statx(h.fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return FromErrno(errno);
  FileInformation fi;
  std::string target;
  uint32_t extra = 0;
  if (S_ISLNK(st.stx_mode)) {
    // Linux allows no user attributes on a link, so there is nothing to read; its target is needed
    // to tell a junction.
    target = LinkTargetAt(h.fd(), "");
  } else {
    extra = ReadAttrXattrAt(h.fd(), "");
  }
  fi.attributes = AttributesOf(st, extra, target);
  // Not all file systems record a birth time; the time of the last status change stands in when
  // the mask says it is missing.
  fi.creationTime = Filetime((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
  fi.lastAccessTime = Filetime(st.stx_atime);
  fi.lastWriteTime = Filetime(st.stx_mtime);
  // Built from the device numbers, so files on one file system share it: major 8 and minor 1 give
  // 8388608 ^ 1 = 8388609.
  fi.volumeSerialNumber = (st.stx_dev_major << 20) ^ st.stx_dev_minor;
  fi.size = S_ISREG(st.stx_mode) ? st.stx_size : 0;
  fi.numberOfLinks = st.stx_nlink;
  fi.fileIndex = st.stx_ino;
  return fi;
}

base::Result<FileType> GetFileType(const Handle& h) {
  struct stat st;
  if (::fstat(h.fd(), &st) != 0) return FromErrno(errno);
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  // Folders, links and block devices count as disk, along with regular files.
  return FILE_TYPE_DISK;
}

base::Result<uint64_t> GetFileSizeEx(const Handle& h) {
  struct stat st;
  if (::fstat(h.fd(), &st) != 0) return FromErrno(errno);
  // st_size of a folder or device is no content length, so it is refused rather than returned.
  if (!S_ISREG(st.st_mode)) return NewWinError(ERROR_INVALID_FUNCTION);
  return static_cast<uint64_t>(st.st_size);
}

base::Result<std::string> GetFinalPathNameByHandle(const Handle& h) {
  auto p = FinalPathOf(h.fd());
  if (!p.ok()) return p.error();
  return R"(\\?\)" + *p;
}

// pread takes the offset itself and leaves the file position alone, so reads on one handle do not
// disturb each other. Fewer than n bytes may come back, and 0 means the end of the file, not an
// error.
base::Result<size_t> ReadFile(const Handle& h, void* buf, size_t n, uint64_t offset) {
  if (!h.readable()) return NewWinError(ERROR_ACCESS_DENIED);
  ssize_t r;
  do {
    r = ::pread(h.fd(), buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FromErrno(errno);
  return static_cast<size_t>(r);
}

// May write fewer than n bytes; the caller has to go on from offset plus the returned count.
base::Result<size_t> WriteFile(const Handle& h, const void* buf, size_t n, uint64_t offset) {
  if (!h.writable()) return NewWinError(ERROR_ACCESS_DENIED);
  ssize_t r;
  do {
    r = ::pwrite(h.fd(), buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FromErrno(errno);
  return static_cast<size_t>(r);
}

base::Error SetEndOfFile(const Handle& h, uint64_t size) {
  if (!h.writable()) return NewWinError(ERROR_ACCESS_DENIED);
  // Works in both directions: a smaller size cuts the file, a larger one extends it with zero
  // bytes.
  return ::ftruncate(h.fd(), static_cast<off_t>(size)) == 0 ? base::Error() : FromErrno(errno);
}

base::Error SetFileTime(const Handle& h, uint64_t access, uint64_t write) {
  struct timespec ts[2];
  auto conv = [](uint64_t ft, struct timespec& t) {
    // A FILETIME of 0 means leave this time as it is, which futimens knows as UTIME_OMIT.
    if (ft == 0) {
      t.tv_sec = 0;
      t.tv_nsec = UTIME_OMIT;
      return;
    }
    int64_t ns = FiletimeToUnixNanos(ft);
    t.tv_sec = ns / 1000000000;
    t.tv_nsec = ns % 1000000000;
    // Division rounds toward zero, so half a second before 1970 gives 0 s and -500000000 ns.
    // futimens wants nanoseconds from 0 to 999999999, so this becomes -1 s and 500000000 ns.
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
  };
  conv(access, ts[0]);
  conv(write, ts[1]);
  // A handle that is neither readable nor writable is an O_PATH one, which futimens does not take.
  if (h.readable() || h.writable()) return ::futimens(h.fd(), ts) == 0 ? base::Error() : FromErrno(errno);
  return NewWinError(ERROR_ACCESS_DENIED);
}

base::Error SetFileAttributesByHandle(const Handle& h, uint32_t attributes) {
  if (!h.writable()) return NewWinError(ERROR_ACCESS_DENIED);
  struct stat st;
  if (::fstat(h.fd(), &st) != 0) return FromErrno(errno);
  mode_t mode = st.st_mode & 07777;
  // Read-only clears the write bit for owner, group and others, but lifting it gives back the
  // owner's alone: 0664 becomes 0444 and then 0644.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  if (::fchmod(h.fd(), mode) != 0) return FromErrno(errno);
  std::string v = std::to_string(attributes & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
  // A failure to store "0" is let pass: on a file system without user attributes there is nothing
  // to record, and changing read-only should still work there.
  if (::fsetxattr(h.fd(), kAttrXattr, v.data(), v.size(), 0) != 0 && v != "0") return FromErrno(errno);
  return {};
}

base::Result<ReparsePoint> GetReparsePoint(const Handle& h) {
  struct stat st;
  if (::fstat(h.fd(), &st) != 0) return FromErrno(errno);
  if (!S_ISLNK(st.st_mode)) return NewWinError(ERROR_NOT_A_REPARSE_POINT);
  std::string t = LinkTargetAt(h.fd(), "");
  ReparsePoint rp;
  if (IsJunctionTarget(t)) {
    rp.tag = IO_REPARSE_TAG_MOUNT_POINT;
    rp.substituteName = R"(\??\)" + WindowsFromStored(std::string_view(t).substr(0, t.size() - 2));
    if (t.size() <= 4) rp.substituteName += "\\";
    return rp;
  }
  rp.tag = IO_REPARSE_TAG_SYMLINK;
  if (t.starts_with("/")) {
    rp.substituteName = R"(\??\)" + WindowsFromStored(t);
    return rp;
  }
  // A relative target has no drive to translate, so only its slashes are turned: "../x" gives
  // `..\x`.
  rp.relative = true;
  for (char c : t) rp.substituteName += c == '/' ? '\\' : c;
  return rp;
}

base::Result<uint32_t> GetFileAttributes(std::string_view path) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, false, root);
  if (!l.ok()) return PathErr("GetFileAttributes", path, l.error());
  // O_NOFOLLOW, so a link's own attributes are reported and not those of its target.
  int fd = OpenIn(root->fd, l->rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) return PathErr("GetFileAttributes", path, FromErrno(errno));
  // Takes over fd and closes it on the returns below. Nothing is added to g_held, so looking at
  // attributes neither causes nor meets a sharing violation.
  Handle h(fd, false, false);
  if (base::Error err = CheckReached(fd)) return PathErr("GetFileAttributes", path, err);
  auto fi = GetFileInformationByHandle(h);
  if (!fi.ok()) return PathErr("GetFileAttributes", path, fi.error());
  return fi->attributes;
}

base::Error SetFileAttributes(std::string_view path, uint32_t attributes) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, false, root);
  if (!l.ok()) return PathErr("SetFileAttributes", path, l.error());
  Fd fd(OpenIn(root->fd, l->rel, O_PATH | O_NOFOLLOW));
  if (fd.get() < 0) return PathErr("SetFileAttributes", path, FromErrno(errno));
  if (base::Error err = CheckReached(fd.get())) return PathErr("SetFileAttributes", path, err);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathErr("SetFileAttributes", path, FromErrno(errno));
  // A link has no mode or user attributes of its own to change, so the call succeeds and does
  // nothing.
  if (S_ISLNK(st.st_mode)) return {};
  mode_t mode = st.st_mode & 07777;
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  // fd is an O_PATH descriptor, which fchmod and fsetxattr refuse. Going through /proc changes the
  // very object that was checked, even if its name has come to mean another.
  std::string proc = ProcFd(fd.get());
  if (::chmod(proc.c_str(), mode) != 0) return PathErr("SetFileAttributes", path, FromErrno(errno));
  std::string v = std::to_string(attributes & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
  if (::setxattr(proc.c_str(), kAttrXattr, v.data(), v.size(), 0) != 0 && v != "0")
    return PathErr("SetFileAttributes", path, FromErrno(errno));
  return {};
}

base::Error MoveFileEx(std::string_view old_path, std::string_view new_path, uint32_t flags) {
  auto fail = [&](base::Error e) {
    return base::Error(std::make_shared<LinkError>("rename", std::string(old_path), std::string(new_path), e));
  };
  std::shared_ptr<Root> root;
  auto from = LookupPath(old_path, false, root);
  if (!from.ok()) return fail(from.error());
  auto to = LookupPath(new_path, true, root);
  if (!to.ok()) return fail(to.error());
  // A drive's root can be neither moved nor replaced.
  if (from->parent == from->rel || to->parent == to->rel) return fail(NewWinError(ERROR_ACCESS_DENIED));
  auto fromDir = OpenParent(*root, *from);
  if (!fromDir.ok()) return fail(fromDir.error());
  auto toDir = OpenParent(*root, *to);
  if (!toDir.ok()) return fail(toDir.error());
  if (base::Error held = CheckDeletable(fromDir->get(), from->name)) return fail(held);
  // to->name is the stored spelling when the target exists, so the one the caller wants has to be
  // taken from the path again. The same text has parsed in LookupPath, and drive roots are refused
  // above, so there is a last element.
  auto p = Parse(new_path);
  const std::string wanted = p->elems.back();
  if (to->exists) {
    // Renaming a.txt to A.txt finds the file itself as its target. It needs no replace flag, since
    // nothing else is lost; RENAME_NOREPLACE guards against an A.txt made meanwhile.
    if (to->rel == from->rel) {
      // A change of letter case only.
      if (wanted == to->name) return {};
      if (::renameat2(fromDir->get(), from->name.c_str(), toDir->get(), wanted.c_str(), RENAME_NOREPLACE) != 0)
        return fail(FromErrno(errno));
      return {};
    }
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(NewWinError(ERROR_ALREADY_EXISTS));
    auto st = LstatAt(toDir->get(), to->name);
    if (!st.ok()) return fail(st.error());
    // Folders and junctions are not replaced, even with MOVEFILE_REPLACE_EXISTING.
    if (S_ISDIR(st->st.stx_mode) || IsJunctionTarget(st->target)) return fail(NewWinError(ERROR_ACCESS_DENIED));
    if (base::Error held = CheckDeletable(toDir->get(), to->name)) return fail(held);
    // The move goes over the stored name first, then to the wanted spelling. With README stored
    // and readme wanted, a move straight to readme would leave both files in the folder.
    if (::renameat2(fromDir->get(), from->name.c_str(), toDir->get(), to->name.c_str(), 0) != 0)
      return fail(FromErrno(errno));
    if (to->name != wanted &&
        ::renameat2(toDir->get(), to->name.c_str(), toDir->get(), wanted.c_str(), RENAME_NOREPLACE) != 0)
      return fail(FromErrno(errno));
    return {};
  }
  // RENAME_NOREPLACE, because a target made since the lookup would otherwise be overwritten
  // without the flag having been asked for.
  if (::renameat2(fromDir->get(), from->name.c_str(), toDir->get(), to->name.c_str(), RENAME_NOREPLACE) != 0)
    return fail(FromErrno(errno));
  return {};
}

base::Error DeleteFile(std::string_view path) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, false, root);
  if (!l.ok()) return PathErr("DeleteFile", path, l.error());
  if (l->parent == l->rel) return PathErr("DeleteFile", path, NewWinError(ERROR_ACCESS_DENIED));
  auto dir = OpenParent(*root, *l);
  if (!dir.ok()) return PathErr("DeleteFile", path, dir.error());
  auto st = LstatAt(dir->get(), l->name);
  if (!st.ok()) return PathErr("DeleteFile", path, st.error());
  // Linux looks at the folder's permissions when it unlinks, not at the file's, so the Windows
  // rule that a read-only file cannot be deleted has to be applied here. Folders and junctions
  // belong to RemoveDirectory.
  if (S_ISDIR(st->st.stx_mode) || IsJunctionTarget(st->target) ||
      (S_ISREG(st->st.stx_mode) && !(st->st.stx_mode & S_IWUSR)))
    return PathErr("DeleteFile", path, NewWinError(ERROR_ACCESS_DENIED));
  if (base::Error held = CheckDeletable(dir->get(), l->name)) return PathErr("DeleteFile", path, held);
  if (::unlinkat(dir->get(), l->name.c_str(), 0) != 0) return PathErr("DeleteFile", path, FromErrno(errno));
  return {};
}

base::Error RemoveDirectory(std::string_view path) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, false, root);
  if (!l.ok()) return PathErr("RemoveDirectory", path, l.error());
  if (l->parent == l->rel) return PathErr("RemoveDirectory", path, NewWinError(ERROR_ACCESS_DENIED));
  auto dir = OpenParent(*root, *l);
  if (!dir.ok()) return PathErr("RemoveDirectory", path, dir.error());
  auto st = LstatAt(dir->get(), l->name);
  if (!st.ok()) return PathErr("RemoveDirectory", path, st.error());
  if (S_ISLNK(st->st.stx_mode)) {
    if (!IsJunctionTarget(st->target)) return PathErr("RemoveDirectory", path, NewWinError(ERROR_DIRECTORY));
    // A junction is a link on disk, so it is unlinked as a file; the folder it leads to and its
    // content stay.
    if (::unlinkat(dir->get(), l->name.c_str(), 0) != 0) return PathErr("RemoveDirectory", path, FromErrno(errno));
    return {};
  }
  if (!S_ISDIR(st->st.stx_mode)) return PathErr("RemoveDirectory", path, NewWinError(ERROR_DIRECTORY));
  if (base::Error held = CheckDeletable(dir->get(), l->name)) return PathErr("RemoveDirectory", path, held);
  // The kernel refuses a folder that is not empty, and FromErrno turns that into
  // ERROR_DIR_NOT_EMPTY.
  if (::unlinkat(dir->get(), l->name.c_str(), AT_REMOVEDIR) != 0)
    return PathErr("RemoveDirectory", path, FromErrno(errno));
  return {};
}

namespace {
// Runs make(parent fd, name) for a new element; an element that exists in any case fails.
template <typename F>
base::Error CreateNew(std::string_view op, std::string_view path, F make) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, true, root);
  if (!l.ok()) return PathErr(std::string(op), path, l.error());
  if (l->exists) return PathErr(std::string(op), path, NewWinError(ERROR_ALREADY_EXISTS));
  auto dir = OpenParent(*root, *l);
  if (!dir.ok()) return PathErr(std::string(op), path, dir.error());
  // make must return 0 or leave errno set. If the name was taken since the lookup, its EEXIST
  // gives the same ERROR_ALREADY_EXISTS as the test above.
  if (make(dir->get(), l->name) != 0) return PathErr(std::string(op), path, FromErrno(errno));
  return {};
}

// The stored form of a link target given in Windows form.
std::string StoredTarget(std::string_view target) {
  std::string_view t = target;
  if (t.starts_with(R"(\??\)") || t.starts_with(R"(\\?\)")) t.remove_prefix(4);
  std::string out;
  if (t.size() >= 2 && t[1] == ':') {
    out = "/" + std::string(1, static_cast<char>(t[0] | 0x20));
    t.remove_prefix(2);
    if (t.empty()) out += "/";
  }
  for (char c : t) out += c == '\\' ? '/' : c;
  return out;
}
}  // namespace

base::Error CreateDirectory(std::string_view path) {
  return CreateNew("CreateDirectory", path, [](int dirfd, const std::string& name) {
    return ::mkdirat(dirfd, name.c_str(), 0777);
  });
}

base::Error CreateHardLink(std::string_view new_path, std::string_view existing) {
  std::shared_ptr<Root> root;
  auto from = LookupPath(existing, false, root);
  auto fail = [&](base::Error e) {
    return base::Error(std::make_shared<LinkError>("link", std::string(existing), std::string(new_path), e));
  };
  if (!from.ok()) return fail(from.error());
  // The existing file's folder goes through OpenParent too, so the Reach is asked about both names
  // and not just the new one.
  auto fromDir = OpenParent(*root, *from);
  if (!fromDir.ok()) return fail(fromDir.error());
  auto to = LookupPath(new_path, true, root);
  if (!to.ok()) return fail(to.error());
  if (to->exists) return fail(NewWinError(ERROR_ALREADY_EXISTS));
  auto toDir = OpenParent(*root, *to);
  if (!toDir.ok()) return fail(toDir.error());
  // Without AT_SYMLINK_FOLLOW a link is linked itself, not its target. The kernel refuses folders
  // with EPERM, which comes out as ERROR_ACCESS_DENIED.
  if (::linkat(fromDir->get(), from->name.c_str(), toDir->get(), to->name.c_str(), 0) != 0)
    return fail(FromErrno(errno));
  return {};
}

base::Error CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t) {
  std::string stored = StoredTarget(target);
  // Drops the dot: "/c/x/." becomes "/c/x/", which leads to the same folder but no longer reads as
  // a junction.
  if (IsJunctionTarget(stored)) stored.pop_back();  // only junctions end in "/."
  return CreateNew("CreateSymbolicLink", link, [&](int dirfd, const std::string& name) {
    return ::symlinkat(stored.c_str(), dirfd, name.c_str());
  });
}

base::Error CreateJunction(std::string_view link, std::string_view target) {
  std::string stored = StoredTarget(target);
  // A junction holds an absolute target; a relative one would also fail IsJunctionTarget later.
  if (!stored.starts_with("/")) return PathErr("CreateJunction", link, NewWinError(ERROR_INVALID_PARAMETER));
  // `C:\x` is stored as "/c/x", then "/c/x/", then "/c/x/."; a target that ends in a separator
  // gets no second one.
  if (!stored.ends_with("/")) stored += "/";
  stored += ".";
  return CreateNew("CreateJunction", link, [&](int dirfd, const std::string& name) {
    return ::symlinkat(stored.c_str(), dirfd, name.c_str());
  });
}

// Takes the folder itself, not a search pattern, and reads it whole before returning.
base::Result<std::vector<FindData>> FindFiles(std::string_view path) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, false, root);
  if (!l.ok()) return PathErr("FindFirstFile", path, l.error());
  // Without O_NOFOLLOW, so a link or junction to a folder lists what it leads to; the Reach is
  // then asked about that folder.
  int fd = OpenIn(root->fd, l->rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return PathErr("FindFirstFile", path, FromErrno(errno));
  if (base::Error err = CheckReached(fd)) {
    ::close(fd);
    return PathErr("FindFirstFile", path, err);
  }
  // On success the stream owns fd and closedir closes it; until then the failing paths close it by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return PathErr("FindFirstFile", path, FromErrno(e));
  }
  std::vector<FindData> out;
  base::Error err;
  while (auto* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    FindData fd_{std::string(n)};
    struct statx st;
    // Asks just for the fields used below, which spares the file system the rest for each entry.
    if (::statx(::dirfd(d), ent->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &st) !=
        0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      err = PathErr("FindNextFile", path, FromErrno(errno));
      // Leaves the loop rather than the function, so the stream is still closed. The entries read
      // so far are dropped, as a partial list would look complete.
      break;
    }
    std::string target;
    uint32_t extra = 0;
    if (S_ISLNK(st.stx_mode)) {
      target = LinkTargetAt(::dirfd(d), ent->d_name);
    } else {
      extra = ReadAttrXattrAt(::dirfd(d), fd_.name);
    }
    fd_.attributes = AttributesOf(st, extra, target);
    if (S_ISCHR(st.stx_mode) || S_ISFIFO(st.stx_mode) || S_ISSOCK(st.stx_mode) || S_ISBLK(st.stx_mode))
      fd_.attributes |= FILE_ATTRIBUTE_DEVICE;
    fd_.size = S_ISREG(st.stx_mode) ? st.stx_size : 0;
    fd_.fileId = st.stx_ino;
    out.push_back(std::move(fd_));
  }
  ::closedir(d);
  if (err) return err;
  // readdir promises no order. Byte order makes the listing repeatable, with "B" before "a".
  std::sort(out.begin(), out.end(), [](const FindData& a, const FindData& b) { return a.name < b.name; });
  return out;
}

base::Result<DiskFreeSpace> GetDiskFreeSpaceEx(std::string_view path) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, false, root);
  if (!l.ok()) return PathErr("GetDiskFreeSpaceEx", path, l.error());
  // Follows a link, so the figures are those of the file system its target is on.
  Fd fd(OpenIn(root->fd, l->rel, O_PATH));
  if (fd.get() < 0) return PathErr("GetDiskFreeSpaceEx", path, FromErrno(errno));
  if (base::Error err = CheckReached(fd.get())) return PathErr("GetDiskFreeSpaceEx", path, err);
  struct statfs sf;
  if (::fstatfs(fd.get(), &sf) != 0) return PathErr("GetDiskFreeSpaceEx", path, FromErrno(errno));
  DiskFreeSpace out;
  // Widened before multiplying, so large disks do not overflow: 1000 blocks of 4096 bytes are
  // 4096000.
  out.totalBytes = static_cast<uint64_t>(sf.f_blocks) * static_cast<uint64_t>(sf.f_bsize);
  out.totalFreeBytes = static_cast<uint64_t>(sf.f_bfree) * static_cast<uint64_t>(sf.f_bsize);
  // f_bavail leaves out blocks reserved for the superuser, which f_bfree counts, so this can be
  // the smaller figure.
  out.freeBytesAvailable = static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize);
  return out;
}

// The last element may be missing, so the result can name a file yet to be created. What exists
// comes out in its stored spelling.
base::Result<std::string> LinuxPath(std::string_view path) {
  std::shared_ptr<Root> root;
  auto l = LookupPath(path, true, root);
  if (!l.ok()) return l.error();
  return root->path + "/" + l->rel;
}

base::Result<std::string> WindowsPath(std::string_view linux_path) {
  auto root = GetRoot();
  std::string_view p = linux_path;
  // There must be a slash and at least one character after the root. The rest is text work:
  // nothing checks that the file exists.
  if (!p.starts_with(root->path) || p.size() < root->path.size() + 2 || p[root->path.size()] != '/')
    return NewWinError(ERROR_PATH_NOT_FOUND);
  p.remove_prefix(root->path.size());
  // Only a folder named by one letter is a drive: "<root>/data/x" is on none.
  if (!isalpha(static_cast<unsigned char>(p[1])) || (p.size() > 2 && p[2] != '/')) return NewWinError(ERROR_PATH_NOT_FOUND);
  return WindowsFromStored(p);
}

std::vector<char> LogicalDrives() {
  auto root = GetRoot();
  std::vector<char> out;
  // Without a drives folder the list is empty, not an error.
  if (root->fd < 0) return out;
  for (char c = 'a'; c <= 'z'; ++c) {
    struct stat st;
    char name[2] = {c, 0};
    // Flags of 0 follow links, so a drive may be a link to a folder elsewhere. Going from a to z
    // leaves the letters in order.
    if (::fstatat(root->fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) out.push_back(static_cast<char>(c & ~0x20));
  }
  return out;
}

}  // namespace norvak::platform::winfs
