/*
 * Converts between text and the values the engine uses for modes, owners and paths, and implements
 * the file lock. Ownership texts are classified by ParseOwnershipIdentifier, resolved to numbers
 * directly or through the system's user and group databases, and then applied by
 * SetPermissionsByPath. Syncwright and Normalize both build a path with Join and finish it with
 * Clean. The process-wide data directory is the one piece of shared mutable state and has its own
 * mutex; a Locker keeps its state in its descriptor and a flag.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "sync/pkg/filesystem/filesystem.h"

namespace norvak::sync::filesystem {

namespace {

base::Result<std::string> HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error::New("$HOME is not defined");
  return std::string(home);
}

// An empty b leaves a as it is, while an empty a gains a slash: "" and "x" give "/x".
std::string Join(std::string a, std::string_view b) {
  if (b.empty()) return a;
  if (a.empty() || a.back() != '/') a += '/';
  a += b;
  return a;
}

// Lexical clean as Go's filepath.Clean does for absolute paths.
std::string Clean(const std::string& path) {
  // Works on the text alone, so ".." removes the name before it even if that name is a link:
  // "/a/l/../b" gives "/a/b". The result can keep a trailing slash, which the next step strips.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Gives each number a single accepted spelling: "0" and "1000" pass, "01", "-1" and "" do not.
bool IsDecimalWithoutLeadingZero(std::string_view s) {
  if (s == "0") return true;
  if (s.empty() || s[0] < '1' || s[0] > '9') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers pass digits that are already checked, so what remains to fail is size; hence the one
// ERANGE answer. 99999999999 parses as 64 bits but exceeds UINT32_MAX.
base::Result<int64_t> ParseID(std::string_view digits, std::string_view what) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || v > UINT32_MAX)
    return base::Wrap(base::Errno(ERANGE), "unable to convert " + std::string(what) + " ID to numeric value");
  return v;
}

}  // namespace

std::string MarshalModeText(Mode m) {
  char buf[16];
  // A 32-bit value needs at most 11 octal digits, so the 16-byte buffer cannot overflow and ec
  // needs no check.
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), m, 8);
  (void)ec;
  return "0" + std::string(buf, p);
}

base::Error UnmarshalModeText(std::string_view text, Mode& m) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  // Parsing stops at the first non-octal character, so p must have reached the end: "64x" is
  // EINVAL. Eleven sevens need 33 bits and give ERANGE.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return base::Wrap(base::Errno(ec == std::errc::result_out_of_range ? ERANGE : EINVAL), "unable to parse numeric value");
  if ((v & ~ModePermissionsMask) != 0) return base::Error::New("mode contains disallowed bits");
  // Written only on success; after an error the caller's value is unchanged.
  m = v;
  return {};
}

base::Error MarkHidden(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // Only the name is checked and nothing on disk changes. For "/" the last component is empty,
  // which counts as not hidden.
  if (!last.empty() && last[0] == '.') return {};
  return base::Error::New("only dot-prefixed files are hidden on POSIX");
}

namespace {
std::mutex dataDirectoryLock;
// No value means that SetDataDirectory was not called and the environment is consulted. A stored
// empty string counts as given, and Syncwright refuses it.
std::optional<std::string> dataDirectory;  // under dataDirectoryLock
}  // namespace

void SetDataDirectory(std::string path) {
  std::lock_guard l(dataDirectoryLock);
  dataDirectory = std::move(path);
}

base::Result<std::string> Syncwright(bool create, const std::vector<std::string>& components) {
  std::string root;
  // Also true for a directory set through SetDataDirectory: it marks a given root as opposed to
  // the default one under home.
  bool fromEnvironment = false;
  std::optional<std::string> given;
  {
    std::lock_guard l(dataDirectoryLock);
    given = dataDirectory;
  }
  if (!given) {
    if (const char* env = std::getenv("SYNCWRIGHT_DATA_DIRECTORY"); env != nullptr) given = env;
  }
  if (given) {
    if (given->empty()) return base::Error::New("provided data directory path is empty");
    if ((*given)[0] != '/') return base::Error::New("provided data directory path is not absolute");
    root = *given;
    fromEnvironment = true;
  } else {
    auto home = HomeDirectory();
    if (!home.ok()) return base::Wrap(home.error(), "unable to compute path to home directory");
    root = Join(*home, ".syncwright");
  }
  std::string result = root;
  for (const auto& c : components) result = Join(result, c);
  result = Clean(result);
  if (create) {
    // Every missing folder on the way is made private; existing ones are left as they are.
    for (size_t slash = 1; slash != std::string::npos;) {
      // The search starts past the leading slash and yields growing prefixes: "/home/u/x" gives
      // "/home", "/home/u", then the whole path, when find returns npos and the loop ends.
      slash = result.find('/', slash + 1);
      const std::string prefix = result.substr(0, slash);
      // Accepting EEXIST also lets two processes create the same folders at once.
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Wrap(base::Errno(errno), "unable to create subpath");
    }
    if (!fromEnvironment) {
      if (auto err = MarkHidden(root)) return base::Wrap(err, "unable to hide Syncwright data directory");
    }
  }
  return result;
}

base::Result<std::string> Normalize(const std::string& path) {
  std::string expanded = path;
  if (!path.empty() && path[0] == '~') {
    auto slash = path.find('/');
    // For "~root/x" the slash is at 5, so the user is the 4 characters "root" and the rest is "x".
    // A plain "~" leaves both empty and uses $HOME.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    std::string home;
    if (user.empty()) {
      auto h = HomeDirectory();
      if (!h.ok())
        return base::Wrap(base::Wrap(h.error(), "unable to compute path to home directory"),
                          "unable to perform tilde expansion");
      home = *h;
    } else {
      struct passwd pw, *found = nullptr;
      // The strings in pw point into this buffer, so pw_dir has to be copied out before it goes
      // away.
      std::vector<char> buf(16384);
      int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
      // An unknown user can come back with rc 0 and a null result, so found decides and rc only
      // picks the message.
      if (found == nullptr) {
        base::Error cause = rc != 0 ? base::Errno(rc) : base::Error::New("user: unknown user " + user);
        return base::Wrap(base::Wrap(cause, "unable to lookup user"), "unable to perform tilde expansion");
      }
      home = pw.pw_dir;
    }
    expanded = Join(home, rest);
  }
  // A relative $HOME also ends up here and is resolved against the working directory.
  if (expanded.empty() || expanded[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base::Wrap(base::Errno(ec.value()), "unable to compute absolute path");
    expanded = Join(cwd.string(), expanded);
  }
  return Clean(expanded);
}

std::pair<OwnershipIdentifierKind, std::string> ParseOwnershipIdentifier(std::string_view text) {
  if (text.empty()) return {OwnershipIdentifierKindInvalid, ""};
  if (text.starts_with("id:")) {
    std::string_view rest = text.substr(3);
    if (IsDecimalWithoutLeadingZero(rest)) return {OwnershipIdentifierKindPOSIXID, std::string(rest)};
    return {OwnershipIdentifierKindInvalid, ""};
  }
  if (text.starts_with("sid:")) {
    if (text.size() > 4) return {OwnershipIdentifierKindWindowsSID, std::string(text.substr(4))};
    return {OwnershipIdentifierKindInvalid, ""};
  }
  return {OwnershipIdentifierKindName, std::string(text)};
}

namespace {

// The texts of one side of an ownership specification (owner or group).
struct IdentifierSide {
  const char* invalid;
  const char* what;  // "user" or "group"
  const char* lookupFailed;
  // The numeric identifier of a name, or the lookup's failure.
  base::Result<int64_t> (*lookup)(const std::string& name);
};

base::Result<int64_t> LookupUser(const std::string& name) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) return rc != 0 ? base::Errno(rc) : base::Error::New("user: unknown user " + name);
  return static_cast<int64_t>(pw.pw_uid);
}

base::Result<int64_t> LookupGroup(const std::string& name) {
  struct group gr, *found = nullptr;
  std::vector<char> buf(16384);
  int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (found == nullptr) return rc != 0 ? base::Errno(rc) : base::Error::New("group: unknown group " + name);
  return static_cast<int64_t>(gr.gr_gid);
}

base::Result<int64_t> ResolveIdentifier(std::string_view text, const IdentifierSide& side) {
  // Has to come before parsing, which calls empty text invalid. Here it means "not specified", and
  // -1 tells chown to keep the current ID.
  if (text.empty()) return int64_t{-1};
  auto [kind, value] = ParseOwnershipIdentifier(text);
  switch (kind) {
    case OwnershipIdentifierKindInvalid: return base::Error::New(side.invalid);
    case OwnershipIdentifierKindWindowsSID: return base::Error::New("Windows SIDs not supported on POSIX systems");
    case OwnershipIdentifierKindPOSIXID: return ParseID(value, side.what);
    case OwnershipIdentifierKindName: {
      auto id = side.lookup(value);
      if (!id.ok()) return base::Wrap(id.error(), side.lookupFailed);
      return id;
    }
  }
  return base::Error::New(side.invalid);
}

}  // namespace

base::Result<OwnershipSpecification> NewOwnershipSpecification(std::string_view owner, std::string_view group) {
  static const IdentifierSide user{"invalid user specification", "user", "unable to lookup user by ID", LookupUser};
  static const IdentifierSide grp{"invalid group specification", "group", "unable to lookup group by ID", LookupGroup};
  auto ownerID = ResolveIdentifier(owner, user);
  if (!ownerID.ok()) return ownerID.error();
  auto groupID = ResolveIdentifier(group, grp);
  if (!groupID.ok()) return groupID.error();
  return OwnershipSpecification{*ownerID, *groupID};
}

base::Error SetPermissionsByPath(const std::string& path, const OwnershipSpecification* ownership, Mode mode) {
  // Cast to uid_t or gid_t, -1 is the value chown takes as "leave unchanged", so one side can be
  // set alone. A change made here stays if the chmod below fails.
  if (ownership != nullptr && (ownership->ownerID != -1 || ownership->groupID != -1)) {
    if (::chown(path.c_str(), static_cast<uid_t>(ownership->ownerID), static_cast<gid_t>(ownership->groupID)) != 0)
      return base::Wrap(base::Errno(errno), "unable to set ownership information");
  }
  // Mode 0 means "leave the bits alone", so this function cannot clear all permissions.
  if ((mode & ModePermissionsMask) != 0) {
    if (::chmod(path.c_str(), mode & ModePermissionsMask) != 0)
      return base::Wrap(base::Errno(errno), "unable to set permission bits");
  }
  return {};
}

// ---- Windows path form ----

namespace {
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Returns the length of the drive or of the server and share part, 0 without either: 2 for "C:\x",
// 14 for "\\server\share\x".
size_t VolumeNameLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalnum(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n])) n++;
    if (n + 1 < p.size() && !IsSeparator(p[n + 1]) && p[n + 1] != '.') {
      n++;
      while (n < p.size() && !IsSeparator(p[n])) n++;
      return n;
    }
  }
  return 0;
}
}  // namespace

std::string FixLongPath(const std::string& path) {
  if (path.size() < 248) return path;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return path;
  size_t vol = VolumeNameLength(path);
  // A separator must follow the drive: "C:x" is relative to that drive's current directory and has
  // no long form.
  if (vol == 0 || vol >= path.size() || !IsSeparator(path[vol])) return path;
  std::string out = "\\\\?\\" + path.substr(0, vol);
  for (size_t i = vol; i < path.size();) {
    while (i < path.size() && IsSeparator(path[i])) i++;
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) j++;
    std::string_view component(path.data() + i, j - i);
    // Windows does not normalise paths after the "\\?\" prefix, so "." and doubled separators are
    // dropped here, and a ".." returns the original path whole.
    if (component == "..") return path;
    if (!component.empty() && component != ".") {
      out += '\\';
      out += component;
    }
    i = j;
  }
  // Six characters are "\\?\" plus "C:" with no component added; the drive root needs its
  // backslash.
  if (out.size() == 6) out += '\\';
  return out;
}

// ---- lock file ----

base::Result<std::unique_ptr<Locker>> Locker::New(const std::string& path, Mode permissions) {
  // Write access is required for an exclusive lock. O_CLOEXEC keeps the descriptor out of executed
  // programs, where an inherited copy would keep the lock alive. The permissions matter only when
  // the file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, permissions & 0777);
  if (fd < 0) return base::Wrap(base::Errno(errno), "unable to open lock file");
  return std::unique_ptr<Locker>(new Locker(fd));
}

Locker::~Locker() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Locker::Lock(bool block) {
  // The kernel would grant a second request on the same descriptor, so this flag is what reports
  // it.
  if (held_) return base::Error::New("lock already held");
  // An open-file-description lock on the first byte: excludes other descriptors and
  // processes, and ends with the file.
  struct flock fl {};
  // The zeroed l_pid matters too: the kernel refuses these lock commands when it is not 0.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd_, block ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::Errno(errno);
  held_ = true;
  return {};
}

base::Error Locker::Unlock() {
  if (!held_) return base::Error::New("lock not held");
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // On failure held_ stays true, so Unlock can be called again.
  if (::fcntl(fd_, F_OFD_SETLK, &fl) < 0) return base::Errno(errno);
  held_ = false;
  return {};
}

}  // namespace norvak::sync::filesystem
