/*
 * Decides whether an archive entry or link destination stays below the unpacking root.
 * CheckSymlink turns a link into a path seen from root and hands it to CheckRelative, which joins
 * it, resolves it where it exists and asks Rel for its position relative to root. Rel itself
 * compares text only and never looks at the disk.
 */
#include "common/pkg/archive/archive.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "platform/filepath.h"

namespace norvak::archive {
namespace {

// The resolved form of an existing path, as the kernel sees it.
base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return base::PathErrno("lstat", path, errno);
  return std::string(buf);
}

// Empty pieces are skipped, so a leading slash yields no element. The views point into p, whose
// text must outlive them.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

base::Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = platform::Clean(basepath);
  std::string targ = platform::Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base = "";
  bool baseAbs = base.starts_with("/"), targAbs = targ.starts_with("/");
  if (baseAbs != targAbs)
    return base::Error::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  auto b = Elements(base), t = Elements(targ);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) i++;
  // A ".." left in the base names a folder whose own name is unknown, so no path back down can be
  // written.
  for (size_t k = i; k < b.size(); k++)
    if (b[k] == "..")
      return base::Error::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  std::string out;
  // One step up for each base element not shared, then down the target: from "/a/b" to "/c" gives
  // "../../c".
  for (size_t k = i; k < b.size(); k++) out += out.empty() ? ".." : "/..";
  for (size_t k = i; k < t.size(); k++) {
    if (!out.empty()) out += "/";
    out += t[k];
  }
  return out.empty() ? std::string(".") : out;
}

base::Result<std::string> CheckRelative(std::string_view root, std::string_view name) {
  if (name.starts_with("/")) return base::Errorf("archive path has absolute path: %q", name);
  std::string joined = platform::Join(root, name);
  std::string target = joined, base(root);
  if (auto resolved = RealPath(joined); resolved.ok()) {
    target = *resolved;
    // Root is resolved together with the target. If root itself lay behind a link, a resolved
    // target compared with the unresolved root would seem to be outside.
    if (auto r = RealPath(std::string(root)); r.ok()) base = *r;
  }
  auto rel = Rel(base, target);
  if (!rel.ok()) return rel.error();
  if (rel->starts_with("..")) return base::Errorf("archive file %q escapes %q", target, base);
  return target;
}

base::Error CheckSymlink(std::string_view root, std::string_view name, std::string_view link) {
  if (link.starts_with("/")) return base::Errorf("archive path has absolute link: %q", link);
  auto r = CheckRelative(root, platform::Join(platform::Dir(name), link));
  return r.ok() ? base::Error() : r.error();
}

}  // namespace norvak::archive
