/*
 * Orders '/'-separated relative paths and cuts the parent and the last name out of them as views
 * into the caller's text, which must outlive them.
 */
#include "sync/pkg/synchronization/core/fastpath/fastpath.h"

#include "base/panic.h"

namespace norvak::sync::core::fastpath {

bool Less(std::string_view first, std::string_view second) {
  if (first == second) return false;
  if (first.empty()) return true;
  if (second.empty()) return false;
  while (true) {
    auto a = first.find('/'), b = second.find('/');
    std::string_view ca = first.substr(0, a), cb = second.substr(0, b);
    // The first differing component decides: "a/b" against "a.b" compares "a" with "a.b", so the
    // directory's content comes first, although '.' sorts below '/' as a byte.
    if (ca != cb) return ca < cb;
    if (a == std::string_view::npos) return true;   // an ancestor of the second
    if (b == std::string_view::npos) return false;
    first.remove_prefix(a + 1);
    second.remove_prefix(b + 1);
  }
}

std::string Joinable(std::string_view path) { return path.empty() ? "" : std::string(path) + "/"; }

std::string_view Dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // A lone leading slash leaves no parent name, and "" already means the root.
  if (slash == 0) base::ThrowPanic("empty parent path");
  return path.substr(0, slash);
}

std::string_view Base(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  if (slash == path.size() - 1) base::ThrowPanic("empty base name");
  return path.substr(slash + 1);
}

}  // namespace norvak::sync::core::fastpath
