/*
 * Cleans, joins and splits host and Windows paths as plain text, and creates folder chains on
 * disk. Only MkdirAll touches the file system, so ".." is resolved by dropping the element before
 * it, without regard to symbolic links. The Windows functions first split off the volume and then
 * treat the rest as elements between slashes of either kind.
 */
#include "platform/filepath.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

namespace norvak::platform {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  // r is the read position; dotdot is the length of out that a ".." may not cut into: the root
  // slash, or leading ".." elements already kept. For "a/../../b" the first ".." removes "a", the
  // second finds nothing to remove and is kept with dotdot = 2, and the result is "../b".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator (a rooted path's first one stays).
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string JoinParts(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  // Clean turns an empty path into ".", so the case without any part has to be answered before it.
  return any ? Clean(joined) : std::string();
}

std::string Dir(std::string_view path) {
  auto i = path.rfind('/');
  // The slash stays in the part handed to Clean, so that "/f" gives "/" and not ".". A trailing
  // slash counts as ending the last element: "/a/b/" gives "/a/b".
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSlash(prefix[i])) {
      if (!IsSlash(s[i])) return false;
    } else if (std::toupper(static_cast<unsigned char>(prefix[i])) != std::toupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  // The prefix must end at a separator or the end of s.
  return s.size() == prefix.size() || IsSlash(s[prefix.size()]);
}

// Index of the separator that ends the second element after prefix_len, or the length.
size_t UncLen(std::string_view path, size_t prefix_len) {
  // Counts separators after the prefix: in \\server\share\x with prefix_len 2 they stand at 8 and
  // 14, so the volume is 14 characters long.
  int count = 0;
  for (size_t i = prefix_len; i < path.size(); ++i) {
    if (IsSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

size_t VolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsSlash(path[0])) return 0;
  // The order of these tests matters. The general device test below would end the volume right
  // after UNC, and the share test at the end would take "." or "?" for a server name.
  if (HasPrefixFold(path, "\\\\.\\UNC")) return UncLen(path, 8);
  if (HasPrefixFold(path, "\\\\.") || HasPrefixFold(path, "\\\\?") || HasPrefixFold(path, "\\??")) {
    // With only three characters, substr(4) would throw. Any longer path has a separator at index
    // 3, which HasPrefixFold has checked.
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    size_t i = 0;
    while (i < rest.size() && !IsSlash(rest[i])) ++i;
    if (i == rest.size()) return path.size();
    return 4 + i;
  }
  if (path.size() >= 2 && IsSlash(path[1])) return UncLen(path, 2);
  return 0;
}

}  // namespace

std::string WindowsVolumeName(std::string_view path) {
  std::string vol(path.substr(0, VolumeNameLen(path)));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  return vol;
}

namespace {
bool IsWindowsSep(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::string WindowsClean(std::string_view path) {
  const std::string vol = WindowsVolumeName(path);
  // Changing slashes in the volume keeps its length, so vol.size() is also the offset in path.
  std::string_view rest = path.substr(vol.size());
  // A share stands for its root; a bare drive is relative.
  if (rest.empty()) return vol.size() > 2 ? vol : vol + ".";
  const bool rooted = IsWindowsSep(rest[0]);
  std::vector<std::string_view> out;
  for (size_t i = 0; i < rest.size();) {
    while (i < rest.size() && IsWindowsSep(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !IsWindowsSep(rest[i])) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." is kept only in a path without a root, where later ones must not cancel it. At a
      // root it is dropped: C:\..\x becomes C:\x.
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
  // Only a path without a root can end up here, when its elements cancel out: C:a\.. becomes
  // "C:.".
  if (result == vol) result += '.';
  return result;
}

std::string WindowsJoin(const std::vector<std::string>& elems) {
  std::string joined;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += e;
  }
  return joined.empty() ? std::string() : WindowsClean(joined);
}

bool WindowsIsAbs(std::string_view path) {
  const std::string vol = WindowsVolumeName(path);
  if (vol.empty()) return false;
  // A non-empty volume has at least two characters, so both indexes are in range.
  if (IsWindowsSep(path[0]) && IsWindowsSep(path[1])) return true;  // shares and device paths
  return path.size() > vol.size() && IsWindowsSep(path[vol.size()]);
}

bool IsBelow(std::string_view path, std::string_view root, char separator) {
  // root must come without a trailing separator, since the character right after it is compared.
  // Neither path is cleaned and case matters.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == separator;
}

base::Error MkdirAll(std::string_view path, mode_t perm) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathErrno("mkdir", p, ENOTDIR);
  }
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  // For "a/b/c/" j is 4 and the parent is "a/b". The recursion ends at an existing path, a single
  // relative element or a child of "/".
  if (j > 1) NORVAK_RETURN_IF_ERROR(MkdirAll(p.substr(0, j - 1), perm));
  if (::mkdir(p.c_str(), perm) != 0) {
    // The lstat below may overwrite errno, and the error to report is the one from mkdir.
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathErrno("mkdir", p, err);
  }
  return {};
}

}  // namespace norvak::platform
