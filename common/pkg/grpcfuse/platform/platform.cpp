/*
 * Carries out file operations on Windows paths through the winfs layer and answers in Linux terms.
 * Paths are put in long form by LongPath, opened by OpenHandle and, in Open, held to the exact
 * letter case on disk; attributes and link targets are then read from the handle. The path
 * kEmptyPath stands for the host root above the drives, which has no handle, so the functions that
 * accept it answer it before opening anything. CanonicalizePath can leave its results in a
 * ResolveOnce scope of the same thread, from which GetAttr takes the open file again. Directories
 * held against deletion sit in one table behind a mutex.
 */
#include "common/pkg/grpcfuse/platform/platform.h"

#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/rand.h"
#include "base/strings.h"
#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"

namespace norvak::grpcfuse::platform {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("grpcfuse.platform");
  return log;
}

// The first flag is needed to open directories at all; the second opens a link or junction itself,
// not what it points to, so that ReadlinkHandle can read it.
constexpr uint32_t kOpenFlags = winfs::FILE_FLAG_BACKUP_SEMANTICS | winfs::FILE_FLAG_OPEN_REPARSE_POINT;

// The Windows error at the top of err or directly under one path error.
uint32_t CodeOf(const base::Error& err) {
  if (uint32_t c = winfs::WinErrorCodeOf(err)) return c;
  if (dynamic_cast<const base::PathError*>(err.get()) || dynamic_cast<const winfs::LinkError*>(err.get()))
    return winfs::WinErrorCodeOf(err.Unwrap());
  return 0;
}

// err itself, or the direct cause of a path error.
bool IsOrWraps(const base::Error& err, const base::Error& target) {
  if (err == target) return true;
  if (dynamic_cast<const base::PathError*>(err.get()) || dynamic_cast<const winfs::LinkError*>(err.get()))
    return err.Unwrap() == target;
  return false;
}

// Opens with Linux flags: the low two bits give the access, 0x40 creates and 0x80 with it demands
// a new file. 0xC2 thus means read and write with CREATE_NEW, while 0x80 without 0x40 changes
// nothing. A name that Windows cannot hold is answered as one that does not exist.
base::Result<std::unique_ptr<winfs::Handle>> OpenHandle(std::string_view path, int32_t flags) {
  std::string long_path = LongPath(path);
  // A zero byte would end the name early in a C string and open some other path.
  if (long_path.find('\0') != std::string::npos) return base::ErrInvalid;
  uint32_t access = 0;
  switch (flags & 3) {
    case 0: access = winfs::GENERIC_READ; break;
    case 1: access = winfs::GENERIC_WRITE; break;
    default: access = winfs::GENERIC_READ | winfs::GENERIC_WRITE; break;
  }
  uint32_t disposition = winfs::OPEN_EXISTING;
  if (flags & 0x40) disposition = (flags & 0x80) ? winfs::CREATE_NEW : winfs::OPEN_ALWAYS;
  auto h = winfs::CreateFile(long_path, access, disposition, kOpenFlags);
  if (!h.ok() && winfs::WinErrorCodeOf(h.error()) == winfs::ERROR_INVALID_NAME) return base::ErrNotExist;
  return h;
}

// The last element of a Windows path; a drive root's is the root separator.
std::string_view LastElement(std::string_view p) {
  if (p.starts_with(R"(\\?\)")) p.remove_prefix(4);
  if (p.starts_with(R"(UNC\)")) {
    p.remove_prefix(4);
    for (int i = 0; i < 2 && !p.empty(); ++i) {
      size_t j = p.find('\\');
      p = j == std::string_view::npos ? std::string_view() : p.substr(j + 1);
    }
  } else if (p.size() >= 2 && p[1] == ':') {
    p.remove_prefix(2);
  }
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  if (p.empty()) return "\\";
  size_t j = p.rfind('\\');
  return j == std::string_view::npos ? p : p.substr(j + 1);
}

// The directory of a Windows path (Go's filepath.Dir).
std::string DirOf(std::string_view p) {
  std::string vol = ::norvak::platform::WindowsVolumeName(p);
  size_t i = p.size();
  while (i > vol.size() && p[i - 1] != '\\' && p[i - 1] != '/') --i;
  std::string dir = ::norvak::platform::WindowsClean(p.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return vol;
  return vol + dir;
}

// Windows finds a file whatever the case of its name, Linux does not. The last element of the
// request is therefore compared with that of the handle's final path: equal passes, and a
// difference in case alone is "not found", so README does not open readme. Only the last element
// is judged, not the folders above it.
base::Error EnsureCanonicalCase(std::string_view requested, const winfs::Handle& h) {
  auto final_path = winfs::GetFinalPathNameByHandle(h);
  if (!final_path.ok()) {
    // Some file systems cannot give a final path; the file is then let through without the check.
    if (winfs::WinErrorCodeOf(final_path.error()) == winfs::ERROR_INVALID_FUNCTION) {
      Log().Warnf("GetFinalPathName(%s) returned ERROR_INVALID_FUNCTION: unable to check for case-sensitivity problems.",
                  requested);
      return {};
    }
    return final_path.error();
  }
  std::string_view want = LastElement(requested), got = LastElement(*final_path);
  if (want == got) return {};
  if (!base::EqualFold(want, got)) {
    // Reached under another name (a short alias, say): only a listed name of its own counts.
    auto entries = ReadDir(DirOf(requested));
    if (!entries.ok()) {
      Log().Infof("rejecting access to file %s: cannot readdir %v", want, entries.error());
      return base::ErrNotExist;
    }
    for (const auto& e : *entries) {
      if (e.name == want) return {};
    }
  }
  Log().Infof("rejecting access to file using non-canonical name %s (canonical name is %s)", want, got);
  return base::ErrNotExist;
}

// One shared File with no handle; code that gets a File must ask IsHostRoot before using its
// handle.
const std::shared_ptr<File>& HostRoot() {
  static const std::shared_ptr<File> root = std::make_shared<File>(nullptr, std::string(kEmptyPath));
  return root;
}

void SetTime(uint64_t filetime, uint64_t& sec, uint32_t& nsec) {
  int64_t t = winfs::FiletimeToUnixNanos(filetime);
  int64_t s = t / 1000000000;
  sec = static_cast<uint64_t>(s);
  nsec = static_cast<uint32_t>(t - s * 1000000000);
}

Attributes HostRootAttributes(const pb::Owner* owner) {
  Attributes a;
  auto* attr = a.reply.mutable_attr();
  // A directory open to everyone; the 4 blocks are the 2048 bytes in units of 512.
  attr->set_mode(040777);
  attr->set_sizeattr(2048);
  attr->set_blocks(4);
  auto* o = attr->mutable_owner();
  if (owner) *o = *owner;
  // Touching the message makes it present in the reply, with its default of success.
  a.reply.mutable_status();
  a.extra.HostRoot = true;
  return a;
}

// A link target as a Windows path: \??\C:\x becomes C:\x, resolved through the disk when it
// exists; \??\UNC\srv\share becomes \\srv\share.
base::Result<std::string> NormaliseLinkPath(const std::string& name) {
  if (!name.starts_with(R"(\??\)")) return name;
  std::string rest = name.substr(4);
  std::string candidate = name;
  if (rest.size() > 1 && rest[1] == ':') {
    candidate = rest;
  } else if (rest.size() > 3 && rest.starts_with(R"(UNC\)")) {
    return R"(\\)" + rest.substr(4);
  }
  // The target is only named here, wherever it leads; whoever goes there is judged then.
  winfs::Confine unconfined(nullptr);
  auto h = OpenHandle(candidate, 0);
  if (!h.ok()) {
    // A dangling link still has a target to report; other failures to open it are passed on.
    if (winfs::WinErrorCodeOf(h.error()) == winfs::ERROR_FILE_NOT_FOUND) return candidate;
    return h.error();
  }
  auto final_path = winfs::GetFinalPathNameByHandle(**h);
  if (!final_path.ok()) return final_path.error();
  const std::string& f = *final_path;
  if (f.size() > 4 && f.starts_with(R"(\\?\)")) {
    // \\?\UNC\srv\share from position 7 is \srv\share, and one more separator in front makes
    // \\srv\share.
    if (f.compare(4, 3, "UNC") == 0) return "\\" + f.substr(7);
    return f.substr(4);
  }
  return base::Error::New("GetFinalPathNameByHandle returned unexpected path: " + f);
}

// True only if the target opens and its final path is the same text, byte for byte. A target that
// is missing, spelled in another case or reached through a further link fails, and GetAttrFD then
// shows the junction as a symbolic link.
bool JunctionTargetIsValid(const std::string& target) {
  winfs::Confine unconfined(nullptr);
  auto h = OpenHandle(target, 0);
  if (!h.ok()) return false;
  auto final_path = winfs::GetFinalPathNameByHandle(**h);
  if (!final_path.ok()) return false;
  return *final_path == (target.starts_with(R"(\\?\)") ? target : R"(\\?\)" + target);
}

struct Link {
  std::string raw, normalised;
  bool symlink = false;
};

// Reads a link from its own handle, which must have been opened without following it. Junctions
// and absolute symbolic links get a normalised Windows path; a relative link keeps its text, since
// it means something only from the link's folder. Other kinds of reparse point answer "not found".
base::Result<Link> ReadlinkHandle(const winfs::Handle& h) {
  auto rp = winfs::GetReparsePoint(h);
  if (!rp.ok()) return rp.error();
  Link l;
  l.raw = rp->substituteName;
  if (rp->tag == winfs::IO_REPARSE_TAG_MOUNT_POINT) {
    auto n = NormaliseLinkPath(l.raw);
    if (!n.ok()) return n.error();
    l.normalised = *n;
    return l;
  }
  if (rp->tag != winfs::IO_REPARSE_TAG_SYMLINK) return winfs::NewWinError(winfs::ERROR_FILE_NOT_FOUND);
  l.symlink = true;
  if (rp->relative) {
    l.normalised = l.raw;
    return l;
  }
  auto n = NormaliseLinkPath(l.raw);
  if (!n.ok()) return n.error();
  l.normalised = *n;
  return l;
}

// Go's filepath.Rel for Windows paths: elements compared without regard to case.
std::optional<std::string> WindowsRel(std::string_view base_path, std::string_view target) {
  // From C:\a\b to c:\A\c the first elements match, one ".." climbs out of b and the result is
  // ..\c. Equal paths give ".", and different volumes give nothing because no relative path joins
  // them.
  std::string b = ::norvak::platform::WindowsClean(base_path), t = ::norvak::platform::WindowsClean(target);
  std::string bv = ::norvak::platform::WindowsVolumeName(b), tv = ::norvak::platform::WindowsVolumeName(t);
  if (!base::EqualFold(bv, tv)) return std::nullopt;
  auto split = [](std::string_view s) {
    std::vector<std::string> out;
    for (auto& e : base::Split(s, "\\")) {
      if (!e.empty()) out.push_back(e);
    }
    return out;
  };
  auto be = split(std::string_view(b).substr(bv.size())), te = split(std::string_view(t).substr(tv.size()));
  size_t i = 0;
  while (i < be.size() && i < te.size() && base::EqualFold(be[i], te[i])) ++i;
  std::vector<std::string> out;
  for (size_t k = i; k < be.size(); ++k) out.push_back("..");
  for (size_t k = i; k < te.size(); ++k) out.push_back(te[k]);
  return out.empty() ? std::string(".") : base::Join(out, "\\");
}

std::string Slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Tries up to ten random names, going on only when the name is taken. After success, moved holds
// the new name, which Rename then removes.
base::Error RenameToTmp(const std::string& path, std::string& moved) {
  base::Error err;
  for (int i = 0; i < 10; ++i) {
    moved = base::Sprintf("%s.%d.deleted", path, base::RandomInt63());
    err = winfs::MoveFileEx(LongPath(path), LongPath(moved), winfs::MOVEFILE_REPLACE_EXISTING);
    if (!err) return {};
    if (!IsExistClass(err)) return err;
  }
  return err;
}

// A junction or directory link carries the directory bit too but does not count: it is an entry of
// its own, not a folder to look into.
bool IsDirectory(uint32_t attributes) {
  return (attributes & winfs::FILE_ATTRIBUTE_DIRECTORY) && !(attributes & winfs::FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

const base::Error ErrDirNotEmpty = base::Error::New("directory not empty");

// The host root has no handle, so closing it succeeds and does nothing.
base::Error File::Close() { return handle_ ? handle_->Close() : base::Error(); }

std::string LongPath(std::string_view path) {
  if (path == kEmptyPath) return std::string(path);
  if (path.size() > kEmptyPath.size() && path.starts_with(kEmptyPath)) {
    std::string rest(path.substr(kEmptyPath.size() + 1));
    if (size_t i = rest.find('\\'); i != std::string::npos) rest.replace(i, 1, ":\\");
    if (!::norvak::platform::WindowsIsAbs(rest)) rest += ":\\";
    return R"(\\?\)" + rest;
  }
  if (path.starts_with(R"(\\?\)")) return std::string(path);
  return R"(\\?\)" + std::string(path);
}

// The returned File owns the handle. When the case check refuses the name, the handle is closed on
// return.
base::Result<std::shared_ptr<File>> Open(std::string_view path, int32_t flags) {
  if (path == kEmptyPath) return HostRoot();
  auto h = OpenHandle(path, flags);
  if (!h.ok()) return h.error();
  if (base::Error err = EnsureCanonicalCase(path, **h)) return err;
  return std::make_shared<File>(std::move(*h), LongPath(path));
}

base::Error Access(std::string_view path) {
  if (path == kEmptyPath) return {};
  // Asks for no read or write access, so this tests only that the path can be reached. Without the
  // reparse flag a link is followed, and a dangling one fails, unlike in Open.
  auto h = winfs::CreateFile(LongPath(path), 0, winfs::OPEN_EXISTING, winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return base::NewPathError("CreateFile", std::string(path), h.error());
  return {};
}

namespace {
// The innermost scope on this thread, or null when no request asked for its results to be kept.
thread_local ResolveOnce* t_resolveOnce = nullptr;
// What one request keeps: its paths and the shared folders its approval names. A listing
// that judges each of its entries by name resolves each once anyway, and must not hold a
// descriptor for each.
constexpr size_t kResolvedPerRequest = 8;

// The form of a path in which two texts name one object exactly when they open it alike:
// separators as one and a drive path cleaned as winfs walks it (".." stops at the drive's
// root); any other text stands for itself.
std::string ResolveKey(std::string_view path) {
  std::string p = LongPath(path);
  std::string_view v = p;
  if (v.starts_with(R"(\\?\)")) v.remove_prefix(4);
  const bool drive = v.size() >= 3 && ((v[0] | 0x20) >= 'a' && (v[0] | 0x20) <= 'z') && v[1] == ':' &&
                     (v[2] == '\\' || v[2] == '/');
  // Shares and other names are left uncleaned; at worst two spellings of one object are then
  // resolved twice.
  if (!drive) return p;
  // Without the long prefix, C:/a/../b and \\?\C:\b both give the key C:\b. Letter case is kept,
  // so c:\b is another key.
  std::string s(v);
  std::replace(s.begin(), s.end(), '/', '\\');
  return ::norvak::platform::WindowsClean(s);
}
}  // namespace

// Scopes nest on one thread: each remembers the one it covers and puts it back when it ends. They
// must therefore end in reverse order, on the thread that made them.
ResolveOnce::ResolveOnce() : saved_(std::exchange(t_resolveOnce, this)) {}
ResolveOnce::~ResolveOnce() { t_resolveOnce = saved_; }

// Looks in this scope and then in the ones around it, by the name asked for or by the final path
// it led to. The second lets the result of one call be passed to CanonicalizePath again without
// another open. The entry belongs to its scope and ends with it.
const ResolveOnce::Entry* ResolveOnce::Find(const std::string& key) const {
  for (const ResolveOnce* s = this; s; s = s->saved_) {
    for (const auto& e : s->entries_) {
      if (e.key == key || (!e.finalKey.empty() && e.finalKey == key)) return &e;
    }
  }
  return nullptr;
}

// Gives the open itself where Find's callers take only the path; null means nothing suitable was
// kept. A kept failure is found by the name that failed, as it has no final path.
const base::Result<std::shared_ptr<File>>* ResolveOnce::Opened(std::string_view path) const {
  if (path == kEmptyPath) return nullptr;
  const std::string key = ResolveKey(path);
  for (const ResolveOnce* s = this; s; s = s->saved_) {
    for (const auto& e : s->entries_) {
      // A success serves its final path only: opened by another name, the open would also
      // judge that name's letter case.
      if (e.answer.ok() ? e.finalKey == key : e.key == key) return &e.opened;
    }
  }
  return nullptr;
}

// Resolves a path to its name on disk by opening it and asking the handle. Within a ResolveOnce
// scope, both successes and failed opens are remembered, so one request asking again gets the same
// answer. The case of the name is not judged here, only in Open.
base::Result<std::string> CanonicalizePath(std::string_view path) {
  if (path == kEmptyPath) return std::string(path);
  ResolveOnce* once = t_resolveOnce;
  std::string key;
  if (once) {
    key = ResolveKey(path);
    if (const auto* e = once->Find(key)) return e->answer;
  }
  auto h = OpenHandle(path, 0);
  // A full scope still answers from what it has; further paths are resolved and not kept.
  if (once && once->entries_.size() >= kResolvedPerRequest) once = nullptr;
  if (!h.ok()) {
    // The error is stored twice, as the answer for Find and as the open for Opened.
    if (once) once->entries_.push_back({std::move(key), {}, h.error(), h.error()});
    return h.error();
  }
  auto final_path = winfs::GetFinalPathNameByHandle(**h);
  if (!final_path.ok() && winfs::WinErrorCodeOf(final_path.error()) == winfs::ERROR_INVALID_FUNCTION) {
    Log().Warnf("GetFinalPathName(%s) returned ERROR_INVALID_FUNCTION: unable to check for case-sensitivity problems.",
                path);
    // Returned as it was asked for, and not kept in the scope.
    return std::string(path);
  }
  if (once && final_path.ok()) {
    std::string final_key = ResolveKey(*final_path);
    // The handle moves into the kept file and stays open until its last owner lets go. It is named
    // by the final path, the only name Opened serves it under.
    auto file = std::make_shared<File>(std::move(*h), LongPath(*final_path));
    once->entries_.push_back({std::move(key), std::move(final_key), *final_path, std::move(file)});
  }
  return final_path;
}

namespace {
std::mutex g_preventMu;
// Handles still held at exit stay open: closing them then would reach the file layer's own
// tables after they were destroyed.
base::NoDestructor<std::map<std::string, std::unique_ptr<winfs::Handle>, std::less<>>> g_prevented;
}  // namespace

// Keeps a handle on the directory until AllowDelete is called with the same text; the table is
// keyed by dir as given and not by its canonical form. A second call for the same text changes
// nothing and is not counted, so one AllowDelete releases it.
base::Error PreventDelete(std::string_view dir) {
  auto canonical = CanonicalizePath(dir);
  if (!canonical.ok()) return base::Wrap(canonical.error(), base::Sprintf("canonicalizing path %s", dir));
  // Held across the open as well, so two threads asking for the same directory end with a single
  // handle.
  std::lock_guard lock(g_preventMu);
  if (g_prevented->count(dir)) return {};
  // Not sharing delete access is what holds the directory.
  auto h = winfs::CreateFile(*canonical, winfs::GENERIC_READ | winfs::GENERIC_WRITE, winfs::OPEN_EXISTING,
                             winfs::FILE_FLAG_BACKUP_SEMANTICS, winfs::FILE_SHARE_READ | winfs::FILE_SHARE_WRITE);
  if (!h.ok()) return base::Wrap(h.error(), base::Sprintf("opening directory handle to %s", *canonical));
  g_prevented->emplace(std::string(dir), std::move(*h));
  return {};
}

// A directory that is not held is no error. The entry is taken out under the lock and closed
// outside it, so a slow close does not block other callers; a failed close is reported, but the
// entry is gone by then.
base::Error AllowDelete(std::string_view dir) {
  std::unique_ptr<winfs::Handle> h;
  {
    std::lock_guard lock(g_preventMu);
    auto it = g_prevented->find(dir);
    if (it == g_prevented->end()) return {};
    h = std::move(it->second);
    g_prevented->erase(it);
  }
  if (base::Error err = h->Close()) return base::Wrap(err, base::Sprintf("closing handle of %s", dir));
  return {};
}

// Only errors wrapped as path or link errors count; a bare Windows error gives false. For a link
// error, access denied counts as well. Rename relies on this to decide whether a second attempt
// makes sense.
bool IsSharingViolation(const base::Error& err) {
  if (dynamic_cast<const base::PathError*>(err.get()))
    return winfs::WinErrorCodeOf(err.Unwrap()) == winfs::ERROR_SHARING_VIOLATION;
  if (dynamic_cast<const winfs::LinkError*>(err.get())) {
    uint32_t c = winfs::WinErrorCodeOf(err.Unwrap());
    return c == winfs::ERROR_SHARING_VIOLATION || c == winfs::ERROR_ACCESS_DENIED;
  }
  return false;
}

bool IsNotSupportedOnWindows(const base::Error& err) {
  // Matched by the message, so changing that wording where it is made breaks this check.
  return err && base::Contains(err.Message(), "not supported by windows");
}

bool IsNotExistClass(const base::Error& err) {
  uint32_t c = CodeOf(err);
  return IsOrWraps(err, base::ErrNotExist) || c == winfs::ERROR_FILE_NOT_FOUND || c == winfs::ERROR_PATH_NOT_FOUND ||
         c == winfs::ERROR_BAD_NETPATH;
}

bool IsExistClass(const base::Error& err) {
  uint32_t c = CodeOf(err);
  return IsOrWraps(err, base::ErrExist) || c == winfs::ERROR_FILE_EXISTS || c == winfs::ERROR_DIR_NOT_EMPTY ||
         c == winfs::ERROR_ALREADY_EXISTS;
}

bool IsPermissionClass(const base::Error& err) {
  return IsOrWraps(err, base::ErrPermission) || CodeOf(err) == winfs::ERROR_ACCESS_DENIED;
}

namespace {
// Windows keeps only a read-only mark: with it a plain file becomes 0100555, without it 0100755.
// PlainMode leaves it aside for directories, which are 040777.
uint32_t PermOf(uint32_t attributes) { return (attributes & winfs::FILE_ATTRIBUTE_READONLY) ? 0555 : 0755; }
// The mode of what is neither a link nor a junction.
uint32_t PlainMode(uint32_t attributes) {
  return (attributes & winfs::FILE_ATTRIBUTE_DIRECTORY) ? 040777 : 0100000 | PermOf(attributes);
}
}  // namespace

// Gives the mode from a directory listing alone, without opening the entry. The answer 0 means the
// listing cannot tell: reparse points and devices need a handle, and with mf_symlinks a file of
// exactly 1067 bytes may be a link whose content must be read. A 1066-byte file is answered at
// once.
uint32_t ListedMode(const DirEntry& e, bool mf_symlinks) {
  if (!e.listed || (e.attributes & (winfs::FILE_ATTRIBUTE_REPARSE_POINT | winfs::FILE_ATTRIBUTE_DEVICE))) return 0;
  if (mf_symlinks && !(e.attributes & winfs::FILE_ATTRIBUTE_DIRECTORY) && e.size == mfsymlink::kFileSize) return 0;
  return PlainMode(e.attributes);
}

base::Result<Attributes> GetAttr(std::string_view path, const pb::Owner* owner, bool mf_symlinks,
                                 const ResolveOnce* once) {
  if (path == kEmptyPath) return HostRootAttributes(owner);
  // Uses the handle that CanonicalizePath opened, or repeats its failure, instead of opening the
  // path a second time.
  if (const auto* opened = once ? once->Opened(path) : nullptr) {
    if (!opened->ok()) return opened->error();
    return GetAttrFD(***opened, owner, mf_symlinks);
  }
  auto f = Open(LongPath(path), 0);
  if (!f.ok()) return f.error();
  return GetAttrFD(**f, owner, mf_symlinks);
}

// Reads everything from the open handle, so the answer describes this file even if its name has
// since moved to another. Link kinds come first, then the link files of mfsymlink, then the marks
// for devices and pipes.
base::Result<Attributes> GetAttrFD(const File& file, const pb::Owner* owner, bool mf_symlinks) {
  if (file.IsHostRoot()) return HostRootAttributes(owner);
  auto fi = winfs::GetFileInformationByHandle(file.handle());
  if (!fi.ok()) return fi.error();
  Attributes a;
  const uint32_t perm = PermOf(fi->attributes);
  uint32_t mode;
  if (fi->attributes & winfs::FILE_ATTRIBUTE_REPARSE_POINT) {
    auto link = ReadlinkHandle(file.handle());
    if (!link.ok()) return link.error();
    if (link->symlink) {
      mode = 0120000 | perm;
    } else if (JunctionTargetIsValid(link->normalised)) {
      // Shown as a directory so that the virtual machine can walk into it; the reply carries the
      // target beside the attributes for the caller.
      mode = 0040000 | perm;
      a.extra.Junction = link->normalised;
    } else {
      Log().Warnf("junction target %s is invalid so representing as a dangling symlink", link->normalised);
      mode = 0120000 | perm;
    }
  } else {
    mode = PlainMode(fi->attributes);
  }
  const uint64_t size = fi->size;
  // The size is tested first, so files of other sizes are not read. A handle opened only for
  // writing cannot be read and keeps its plain mode. On a regular file the added bits turn 0100755
  // into 0120755, a symbolic link.
  if (mf_symlinks && size == mfsymlink::kFileSize && file.handle().readable() && mfsymlink::ReadLink(file.handle(), size).ok())
    mode |= 0120000;
  auto type = winfs::GetFileType(file.handle());
  if (!type.ok()) return type.error();
  // Kept above the 16 bits of a Linux mode, as the Windows side has always marked them.
  if (*type == winfs::FILE_TYPE_CHAR) mode |= 0x4200000;
  if (*type == winfs::FILE_TYPE_PIPE) mode |= 0x2000000;
  auto* attr = a.reply.mutable_attr();
  attr->set_ino(fi->fileIndex);
  attr->set_mode(mode);
  attr->set_sizeattr(size);
  // Whole blocks of 512 bytes, rounded up: 1067 bytes take 3.
  attr->set_blocks((size + 511) / 512);
  attr->set_nlink(fi->numberOfLinks);
  uint64_t s;
  uint32_t ns;
  SetTime(fi->lastAccessTime, s, ns);
  attr->set_atime(s);
  attr->set_atimensec(ns);
  SetTime(fi->lastWriteTime, s, ns);
  attr->set_mtime(s);
  attr->set_mtimensec(ns);
  // The Linux change time is filled with the Windows creation time.
  SetTime(fi->creationTime, s, ns);
  attr->set_ctime(s);
  attr->set_ctimensec(ns);
  // Made present even without an owner, which leaves uid and gid at 0.
  auto* o = attr->mutable_owner();
  if (owner) {
    o->set_uid(owner->uid());
    o->set_gid(owner->gid());
  }
  a.reply.mutable_status();
  return a;
}

// At the host root the entries are the drives, as lower-case letters with no colon, the form
// LongPath turns back into a drive. Elsewhere each entry brings the attributes, size and
// identifier that ListedMode and other callers can use without opening it.
base::Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::vector<DirEntry> out;
  if (path == kEmptyPath) {
    for (char letter : winfs::LogicalDrives()) out.push_back({std::string(1, static_cast<char>(letter | 0x20))});
    return out;
  }
  auto entries = winfs::FindFiles(LongPath(path));
  if (!entries.ok()) return entries.error();
  out.reserve(entries->size());
  for (auto& e : *entries) {
    // System entries stay hidden. EnsureCanonicalCase lists through here too, so it does not find
    // them either.
    if (e.attributes & winfs::FILE_ATTRIBUTE_SYSTEM) continue;
    out.push_back({std::move(e.name), e.attributes, e.size, e.fileId, true});
  }
  return out;
}

// Answers reparse points only; link files in mfsymlink's format are not looked into here. An
// absolute target is rewritten relative to the link's folder where both share a volume, because a
// Windows drive path means nothing inside the virtual machine: C:\a\b\l pointing to C:\a\c reads
// as ../c. A target on another drive stays absolute, with forward slashes.
base::Result<std::string> Readlink(std::string_view path) {
  if (path == kEmptyPath) return winfs::NewWinError(winfs::ERROR_FILE_NOT_FOUND);
  auto h = OpenHandle(path, 0);
  if (!h.ok()) return h.error();
  auto link = ReadlinkHandle(**h);
  if (!link.ok()) return link.error();
  const std::string& target = link->normalised;
  std::string link_path(path);
  // The prefix is dropped so that the link's volume compares equal to the target's, which comes
  // without it.
  if (link_path.starts_with(R"(\\?\)")) link_path.erase(0, 4);
  if (::norvak::platform::WindowsIsAbs(target) && ::norvak::platform::WindowsIsAbs(link_path)) {
    if (auto rel = WindowsRel(DirOf(link_path), target)) return Slashes(*rel);
  }
  return Slashes(target);
}

// Tries a plain replacing move first and goes further only on a sharing violation. If the target
// is then neither missing nor a directory with entries, it is moved aside under a temporary name,
// which frees its own name although the file is still open, and the move is tried once more.
base::Error Rename(std::string_view old_path, std::string_view new_path) {
  if (old_path == kEmptyPath || new_path == kEmptyPath) return base::ErrPermission;
  base::Error err = winfs::MoveFileEx(LongPath(old_path), LongPath(new_path), winfs::MOVEFILE_REPLACE_EXISTING);
  if (!err || !IsSharingViolation(err)) return err;
  // Moving a directory that still has entries aside would hide them behind a success:
  // POSIX answers ENOTEMPTY. A file onto such a directory keeps the refusal, which the
  // server answers by moving the file into the directory.
  auto attrs = winfs::GetFileAttributes(LongPath(new_path));
  // With no target in the way the refusal is the source's own (it is held): moving a
  // target aside cannot help, and would answer "not found" instead of "busy".
  if (!attrs.ok() && IsNotExistClass(attrs.error())) return err;
  if (attrs.ok() && IsDirectory(*attrs)) {
    auto entries = winfs::FindFiles(LongPath(new_path));
    if (!entries.ok()) return entries.error();
    if (!entries->empty()) {
      auto old_attrs = winfs::GetFileAttributes(LongPath(old_path));
      if (old_attrs.ok() && IsDirectory(*old_attrs)) return ErrDirNotEmpty;
      return err;
    }
  }
  std::string moved;
  if (base::Error tmp_err = RenameToTmp(std::string(new_path), moved)) return tmp_err;
  // The rename does not depend on this: a leftover temporary file is logged and the move goes on.
  if (base::Error rm = Remove(moved)) Log().Warnf("unable to remove %s: %v", moved, rm);
  return winfs::MoveFileEx(LongPath(old_path), LongPath(new_path), winfs::MOVEFILE_REPLACE_EXISTING);
}

// The file counts and name length are fixed figures, not measured. At the host root only these are
// given, since there is no single disk to report.
base::Result<pb::StatFsResponse> StatFs(std::string_view path) {
  pb::StatFsResponse out;
  auto* st = out.mutable_statfs();
  st->set_files(1048576);
  st->set_ffree(1048576);
  st->set_namelen(255);
  if (path == kEmptyPath) return out;
  auto h = winfs::CreateFile(LongPath(path), 0, winfs::OPEN_EXISTING, winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return base::NewPathError("CreateFile", std::string(path), h.error());
  auto fi = winfs::GetFileInformationByHandle(**h);
  if (!fi.ok()) return fi.error();
  std::string dir(path);
  // Free space is asked for a directory, so a file stands for the one that holds it.
  if (!(fi->attributes & winfs::FILE_ATTRIBUTE_DIRECTORY)) dir = DirOf(dir);
  auto space = winfs::GetDiskFreeSpaceEx(LongPath(dir));
  if (!space.ok() || space->totalBytes == 0) return base::Error::New("failed doing getDiskFreeSpaceExW");
  // Counted in 4096-byte blocks, cut down to whole ones: 10000 bytes give 2. bfree is all free
  // space, bavail what this user may take, which a quota can make smaller.
  st->set_blocks(space->totalBytes / 4096);
  st->set_bfree(space->totalFreeBytes / 4096);
  st->set_bavail(space->freeBytesAvailable / 4096);
  st->set_bsize(4096);
  st->set_frsize(4096);
  return out;
}

// Writes the pieces one after another from offset in a single system call, without joining them in
// memory first or moving the file's position. The result may be less than their sum; the caller
// must then go on from that byte.
base::Result<size_t> WriteFileGather(const winfs::Handle& h, const std::vector<std::string_view>& pieces,
                                     uint64_t offset) {
  if (!h.writable()) return winfs::NewWinError(winfs::ERROR_ACCESS_DENIED);
  std::vector<struct iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  for (std::string_view p : pieces) {
    if (iov.size() == IOV_MAX) break;  // a short write: the caller goes on from there
    // iovec has no const form, but pwritev only reads the memory. Empty pieces are left out so
    // they do not use up the limit.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  ssize_t r;
  do {
    r = ::pwritev(h.fd(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return winfs::FromErrno(errno);
  return static_cast<size_t>(r);
}

// Both times are nanoseconds since 1970. The host root has no handle to set them on and is
// refused.
base::Error Fchtimes(const File& file, int64_t atime, int64_t mtime) {
  if (file.IsHostRoot()) return winfs::NewWinError(winfs::ERROR_INVALID_HANDLE);
  return winfs::SetFileTime(file.handle(), winfs::UnixNanosToFiletime(atime), winfs::UnixNanosToFiletime(mtime));
}

// Makes an empty ordinary file, emptying one that is there; the device number is ignored. Among
// the Linux file types only a FIFO has bit 0010000.
base::Error Mknod(std::string_view path, uint32_t mode, uint32_t) {
  if (mode & 0010000) return base::Error::New("mknod " + std::string(path) + ": named pipes (FIFOs) cannot be made on Windows");
  // Both bits must be set: a directory has only 0040000 and a regular file only 0100000.
  if ((mode & 0140000) == 0140000) return base::Error::New("Unix domain sockets are not available on Windows");
  auto h = winfs::CreateFile(LongPath(path), winfs::GENERIC_READ | winfs::GENERIC_WRITE, winfs::CREATE_ALWAYS, 0);
  if (!h.ok()) return base::NewPathError("open", std::string(path), h.error());
  // Without the owner's write bit, as in 0444, the file becomes read-only, the one permission
  // Windows keeps here.
  if (!(mode & 0200)) return winfs::SetFileAttributesByHandle(**h, winfs::FILE_ATTRIBUTE_READONLY);
  return {};
}

// Does not know whether the path is a file or a directory, so it tries both ways of deleting. If
// both fail alike, either error will do; if not, the attributes tell which attempt was the fitting
// one, so that a full directory reports its own error and not that of the file attempt.
base::Error Remove(std::string_view path) {
  const std::string p = LongPath(path);
  base::Error file_err = winfs::DeleteFile(p);
  if (!file_err) return {};
  base::Error dir_err = winfs::RemoveDirectory(p);
  if (!dir_err) return {};
  if (CodeOf(file_err) == CodeOf(dir_err)) return file_err;
  auto attrs = winfs::GetFileAttributes(p);
  if (!attrs.ok()) return attrs.error();
  if (*attrs & winfs::FILE_ATTRIBUTE_DIRECTORY) return dir_err;
  // Windows refuses to delete a read-only file, Linux does not look at the file's own mode: the
  // mark is cleared and the delete repeated. If it cannot be cleared, the first refusal stands.
  if (*attrs & winfs::FILE_ATTRIBUTE_READONLY) {
    if (winfs::SetFileAttributes(p, *attrs & ~winfs::FILE_ATTRIBUTE_READONLY)) return file_err;
    return winfs::DeleteFile(p);
  }
  return file_err;
}

}  // namespace norvak::grpcfuse::platform
