#include "platform/pipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/no_destructor.h"

namespace norvak::platform {

namespace {

// Creates the parents of `path` (not checked: they may be shared folders such as /tmp).
base::Error MakeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string parent = path.substr(0, i);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErrno("mkdir", parent, errno);
  }
  return {};
}

// Creates `path` 0700 when missing (with its parents when asked) and makes sure that only
// we (or root) control it: the sockets inside rely on the folder to keep other users out.
// Every dial checks the folder: when it exists, one lstat is all it costs.
base::Error EnsurePrivateDir(const std::string& path, bool make_parents = false) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathErrno("lstat", path, errno);
    if (make_parents) NORVAK_RETURN_IF_ERROR(MakeParents(path));
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErrno("mkdir", path, errno);
    if (lstat(path.c_str(), &st) != 0) return base::PathErrno("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return base::NewPathError("pipe folder", path, base::Error::New("not a directory"));
  if (st.st_uid != geteuid()) {
    return base::NewPathError("pipe folder", path,
                              base::Error::New("owned by uid " + std::to_string(st.st_uid) + ", not by us"));
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::NewPathError("pipe folder", path,
                              base::Error::New(std::string("permissions ") + mode + " are open to other users"));
  }
  return {};
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

namespace {

// Where the pipe folder is, and the folder of our own above it that must be private too.
struct PipeFolder {
  std::string path;
  std::string parent;  // empty when the folder was named by NORVAK_PIPE_DIR
};

PipeFolder FindPipeFolder() {
  if (const char* dir = std::getenv("NORVAK_PIPE_DIR"); dir != nullptr && *dir != '\0') {
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return {path, ""};
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    base = std::string(xdg) + "/norvak";
  } else {
    base = "/tmp/norvak-" + std::to_string(geteuid());
  }
  return {base + "/pipes", base};
}

base::Error EnsurePipeFolder(const PipeFolder& f) {
  if (f.parent.empty()) return EnsurePrivateDir(f.path, true);
  NORVAK_RETURN_IF_ERROR(EnsurePrivateDir(f.parent));
  return EnsurePrivateDir(f.path);
}

// The pipe name of a pipe path, or why it is none.
base::Result<std::string_view> PipeName(std::string_view pipe_path) {
  std::string_view rest = pipe_path;
  if (HasPrefixFold(rest, "npipe://")) rest.remove_prefix(8);
  std::string_view name;
  for (std::string_view prefix : {R"(\\.\pipe\)", "//./pipe/"}) {
    if (HasPrefixFold(rest, prefix)) {
      name = rest.substr(prefix.size());
      break;
    }
  }
  auto invalid = [&](std::string_view why) {
    return base::Error::New("invalid pipe path " + std::string(pipe_path) + ": " + std::string(why));
  };
  if (name.empty()) return invalid("expected \\\\.\\pipe\\NAME");
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") {
    return invalid("the name must not contain path separators");
  }
  return name;
}

// The folders that a dial of this process found private: a dial that checks its server's
// credentials needs the folder for nothing else, so it looks at each folder once, not at
// every call.
std::mutex& CheckedMutex() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}
std::set<std::string>& CheckedFolders() {
  static base::NoDestructor<std::set<std::string>> folders;
  return *folders;
}

}  // namespace

base::Result<std::string> PipeDir() {
  PipeFolder f = FindPipeFolder();
  NORVAK_RETURN_IF_ERROR(EnsurePipeFolder(f));
  return f.path;
}

base::Result<std::string> PipeSocketPath(std::string_view pipe_path) {
  auto name = PipeName(pipe_path);
  if (!name.ok()) return name.error();
  auto dir = PipeDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/" + std::string(*name);
}

base::Result<std::unique_ptr<netconn::SocketListener>> ListenPipe(std::string_view pipe_path, const PipeSecurity& security) {
  auto path = PipeSocketPath(pipe_path);
  if (!path.ok()) return path.error();
  return ListenUnix(*path, security.mode, AllowUIDs(security.allowed_uids));
}

base::Result<std::unique_ptr<netconn::FdConn>> DialPipe(const base::Context& ctx, std::string_view pipe_path,
                                             const DialPipeOptions& options) {
  auto name = PipeName(pipe_path);
  if (!name.ok()) return name.error();
  PipeFolder f = FindPipeFolder();
  bool checked = false;
  if (!options.skip_server_check) {
    std::lock_guard lock(CheckedMutex());
    checked = CheckedFolders().contains(f.path);
  }
  if (!checked) {
    NORVAK_RETURN_IF_ERROR(EnsurePipeFolder(f));
    if (!options.skip_server_check) {
      std::lock_guard lock(CheckedMutex());
      CheckedFolders().insert(f.path);
    }
  }
  // Named as the pipe's listener names its connections.
  auto conn = DialUnix(ctx, f.path + "/" + std::string(*name), "pipe");
  if (!conn.ok() || options.skip_server_check) return conn;
  if (auto err = AllowUIDs({})((*conn)->Fd())) {
    return base::Wrap(err, "dial pipe " + std::string(pipe_path) + ": untrusted server");
  }
  return conn;
}

}  // namespace norvak::platform
