#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/pkg/paths/filepath.h"

namespace norvak::corehost::settings {

namespace {

std::string Slashed(std::string path) { return base::ReplaceAll(path, "\\", "/"); }

// toStringSlice: the filter's inputs are always lists of strings.
std::vector<std::string> toStringSlice(const Any& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Any& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Whether folder equals root or lies below it; a root ending in a slash is a volume root.
bool Inside(std::string_view folder, std::string_view root) {
  if (folder == root) return true;
  if (!root.empty() && root.back() == '/') return base::HasPrefix(folder, root);
  return folder.size() > root.size() && base::HasPrefix(folder, root) && folder[root.size()] == '/';
}

}  // namespace

std::string resolveEnvironmentVarInPath(const sysenv::SystemEnvs* env, std::string_view path) {
  if (!env || path.size() <= 1 || path[0] != '$') return std::string(path);
  std::string_view rest = path.substr(1);
  if (rest[0] == '\\' || !paths::WindowsVolumeName(rest).empty()) return paths::WindowsJoin({"$", std::string(rest)});
  std::vector<std::string> elems = base::Split(Slashed(std::string(rest)), "/");
  auto [value, found] = env->Lookup(elems[0]);
  if (!found) return std::string(path);
  elems[0] = value;
  return paths::WindowsJoin(elems);
}

std::vector<std::string> normalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(Slashed(paths::WindowsClean(p)));
  return out;
}

std::string PrepareAdminPath(const sysenv::SystemEnvs& env, std::string_view path) {
  return Slashed(resolveEnvironmentVarInPath(&env, paths::WindowsClean(path)));
}

base::Result<Any> AllowedFilesharingDirectoriesFilter(const std::optional<Any>& allowed, const Any& value) {
  if (!allowed || allowed->is_null()) return value;
  std::vector<std::string> folders = toStringSlice(value);
  std::vector<std::string> roots = toStringSlice(*allowed);
  if (folders.empty()) return value;
  if (roots.empty()) return Any(folders);
  roots = normalizePaths(roots);
  Any kept = Any::array();
  for (const std::string& folder : normalizePaths(folders)) {
    if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return Inside(folder, r); })) {
      kept.push_back(folder);
    }
  }
  return kept;
}

}  // namespace norvak::corehost::settings
