#include "common/pkg/pathcontroller/pathcontroller.h"

#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/paths/filepath.h"
#include "platform/env.h"

namespace norvak::pathcontroller {

namespace {

const errordef::Helper kErrs = errordef::NewHelper("pathcontroller", {});

// A byte read as a Latin-1 character: letter test and its upper case in UTF-8.
bool IsLatin1Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}
std::string UpperLetter(unsigned char c) {
  char32_t r = base::ToUpperRune(c);
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

std::string_view TrimBackslashes(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

// Where path leaves folder, when path lies in folder's tree by element-wise comparison with
// letter case ignored; nullopt when it does not (other volume, other rooting, other name).
std::optional<std::string_view> RelativeRest(std::string_view folder, std::string_view path) {
  std::string_view fvol = folder.substr(0, paths::WindowsVolumeName(folder).size());
  std::string_view pvol = path.substr(0, paths::WindowsVolumeName(path).size());
  if (!base::EqualFold(fvol, pvol)) return std::nullopt;
  std::string_view f = folder.substr(fvol.size());
  std::string_view p = path.substr(pvol.size());
  if (f == ".") f = {};
  // A share's volume is its root: everything on it is inside.
  if (f.empty() && paths::WindowsIsAbs(fvol)) return p.empty() ? p : TrimBackslashes(p);
  if ((!f.empty() && f[0] == '\\') != (!p.empty() && p[0] == '\\')) return std::nullopt;
  size_t fi = 0, pi = 0;
  while (fi < f.size()) {
    size_t fe = f.find('\\', fi), pe = p.find('\\', pi);
    if (fe == std::string_view::npos) fe = f.size();
    if (pe == std::string_view::npos) pe = p.size();
    if (pi > p.size() || !base::EqualFold(f.substr(fi, fe - fi), p.substr(pi, pe - pi))) return std::nullopt;
    fi = fe + 1;
    pi = pe + 1;
  }
  return pi >= p.size() ? std::string_view() : p.substr(pi);
}

}  // namespace

std::string RefinePath(std::string_view input) {
  std::string path(input);
  if (path.starts_with("~")) path = platform::Getenv("HOME") + "/" + path.substr(1);
  std::string drive;
  std::string_view rest = path;
  const bool letter = !path.empty() && IsLatin1Letter(static_cast<unsigned char>(path[0]));
  if (letter && path.size() >= 3 && path[1] == ':') {
    drive = UpperLetter(static_cast<unsigned char>(path[0])) + ":\\";
    rest = TrimBackslashes(rest.substr(2));
  } else if (letter && (path.size() == 1 || path[1] == '\\')) {
    // A drive written without its colon ("c\Users\x"). Only a lone letter counts: a
    // relative path that merely begins with a letter ("src\x") is no drive.
    drive = UpperLetter(static_cast<unsigned char>(path[0])) + ":\\";
    rest = TrimBackslashes(rest.substr(1));
  }
  // Alternate data streams ("file.txt:stream") name the file itself.
  rest = rest.substr(0, rest.find(':'));
  return drive + std::string(rest);
}

std::string CanonicalThroughExisting(const CanonicalizeFunc& canonicalize, const std::string& path) {
  std::string head = path, tail;
  while (true) {
    if (auto canonical = canonicalize(head); canonical.ok()) {
      std::string out = *canonical;
      if (out.starts_with(R"(\\?\)")) out.erase(0, 4);
      return paths::WindowsClean(tail.empty() ? out : out + "\\" + tail);
    }
    const size_t cut = head.find_last_of('\\');
    if (cut == std::string::npos || cut + 1 >= head.size() || head.size() <= paths::WindowsVolumeName(head).size() + 1)
      return path;
    tail = tail.empty() ? head.substr(cut + 1) : head.substr(cut + 1) + "\\" + tail;
    head = head.substr(0, cut == paths::WindowsVolumeName(head).size() ? cut + 1 : cut);
  }
}

std::string TrimWindowsNames(std::string_view path) {
  if (path.starts_with(R"(\\?\)")) return std::string(path);
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    if (name != "." && name != "..") {
      while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    }
    out.append(name);
    if (j < path.size()) out += path[j];
    i = j + 1;
  }
  return out;
}

bool IsInDirectories(std::string_view path, const std::vector<std::string>& folders) {
  // Element by element on cleaned paths, never by text prefix: sharing C:\Users\me does not
  // share C:\Users\me-other, and C:\Users\me\..\other is not inside C:\Users\me.
  const std::string clean_path = paths::WindowsClean(path);
  for (const auto& folder : folders) {
    if (RelativeRest(paths::WindowsClean(folder), clean_path)) return true;
  }
  return false;
}

DesktopPathController::DesktopPathController(std::vector<std::string> protected_directories, SettingsFunc get_settings,
                                             CanonicalizeFunc canonicalize)
    : protectedDirectories_(std::move(protected_directories)),
      getSettings_(std::move(get_settings)),
      canonicalize_(std::move(canonicalize)) {}

base::Result<std::string> DesktopPathController::GetServerPath(std::string_view base, std::string_view path) const {
  return ServerPath(base, path, nullptr);
}

base::Result<std::string> DesktopPathController::ServerPath(std::string_view base, std::string_view path,
                                                            bool* canonical) const {
  std::string server = RefinePath(paths::WindowsJoin({std::string(base), std::string(path)}));
  if (canonical) *canonical = false;
  if (canonicalize_) {
    // A path that cannot be canonicalised (not created yet) is judged by its refined form.
    if (auto c = canonicalize_(server); c.ok()) {
      server = *c;
      if (server.starts_with(R"(\\?\)")) server.erase(0, 4);
      if (canonical) *canonical = true;
    }
  }
  for (char& c : server) {
    if (c == '/') c = '\\';
  }
  server = paths::WindowsClean(server);
  if (!paths::WindowsIsAbs(server)) return base::Error(kErrs.New("reconstructed path hould be absolute: " + server));
  return server;
}

std::string DesktopPathController::CanonicalForm(const std::string& server) const {
  if (!canonicalize_) return server;
  // A path that does not exist yet (a file about to be created) is judged through its
  // deepest existing folder, so that a link in a parent folder cannot lead outside a share.
  return CanonicalThroughExisting(canonicalize_, server);
}

base::Result<std::vector<std::string>> DesktopPathController::SharedDirectories(const Settings& settings) const {
  std::vector<std::string> out;
  for (const auto& dir : settings.FilesharingDirectories) {
    auto server = GetServerPath("", dir);
    if (!server.ok()) return server.error();
    out.push_back(std::move(*server));
  }
  return out;
}

base::Result<std::string> DesktopPathController::JudgedForm(std::string_view path) const {
  bool canonical = false;
  auto refined = ServerPath("", path, &canonical);
  if (!refined.ok()) return refined.error();
  return canonical ? *refined : CanonicalForm(*refined);
}

bool DesktopPathController::IsProtected(std::string_view path) const {
  if (path == kEmptyPathMarker) return false;
  auto server = JudgedForm(path);
  return server.ok() && IsInDirectories(*server, protectedDirectories_);
}

base::Error DesktopPathController::Approve(std::string_view path) const {
  if (path == kEmptyPathMarker) return {};
  auto judged = JudgedForm(path);
  if (!judged.ok()) return judged.error();
  return Judge(*judged);
}

base::Error DesktopPathController::ApproveFinal(std::string_view path) const {
  return Judge(paths::WindowsClean(path));
}

bool DesktopPathController::IsProtectedFinal(std::string_view path) const {
  return IsInDirectories(paths::WindowsClean(path), protectedDirectories_);
}

base::Error DesktopPathController::Judge(const std::string& server) const {
  if (IsInDirectories(server, protectedDirectories_)) return base::ErrNotExist;
  auto settings = getSettings_();
  if (!settings.ok()) return settings.error();
  auto shared = SharedDirectories(*settings);
  if (!shared.ok()) return shared.error();
  if (!IsInDirectories(server, *shared)) return base::ErrPermission;
  return {};
}

base::Result<std::string> DesktopPathController::ApprovedPath(std::string_view host_path) const {
  auto settings = getSettings_();
  if (!settings.ok()) return base::Error(kErrs.Wrap(settings.error(), "checking wsl mode"));
  // The WSL 2 engine reaches host drives through WSL's own sharing unless gRPC FUSE is on.
  const bool unrestricted = settings->WslEngineEnabled && !settings->WslEnableGrpcfuse;
  if (!unrestricted) {
    auto shared = SharedDirectories(*settings);
    if (!shared.ok()) return base::Error(kErrs.Wrap(shared.error(), "querying paths shared from the host"));
    if (!IsInDirectories(host_path, *shared)) return base::ErrPermission;
  }
  return paths::Join(kHostMountRoot, host_path);
}

}  // namespace norvak::pathcontroller
