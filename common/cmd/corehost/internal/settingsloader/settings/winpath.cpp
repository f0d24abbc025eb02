#include "common/cmd/corehost/internal/settingsloader/settings/winpath.h"

namespace norvak::corehost::settings::winpath {

namespace {
bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string_view VolumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return path.substr(0, 2);
  // \\host\share: two separators, a host, a separator, a share.
  if (path.size() >= 5 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !IsSep(path[n])) ++n;
    if (n + 1 < path.size() && !IsSep(path[n + 1])) {
      ++n;
      while (n < path.size() && !IsSep(path[n])) ++n;
      return path.substr(0, n);
    }
  }
  return {};
}

std::string Clean(std::string_view path) {
  const std::string_view volume = VolumeName(path);
  std::string vol(volume);
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volume.size());
  if (rest.empty()) {
    // A UNC volume stands for its root; a bare drive is relative.
    return vol.size() > 2 ? vol : vol + ".";
  }
  const bool rooted = IsSep(rest[0]);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSep(rest[i])) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = vol;
  if (rooted) result += '\\';
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '\\';
    result += out[k];
  }
  if (result == vol) result += '.';
  return result;
}

std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += e;
  }
  return joined.empty() ? std::string() : Clean(joined);
}

}  // namespace norvak::corehost::settings::winpath
