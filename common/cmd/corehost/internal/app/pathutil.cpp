/*
 * Works out whether one folder lies inside another and thins a list of folders down to the
 * outermost ones. relPath computes the path leading from a base to a target, isSubPath reads
 * containment from whether that result starts by climbing out, and getUniquePaths asks isSubPath
 * about pairs of entries. The functions share no state, and windowsRules picks the separator for
 * both relPath and isSubPath, so the two agree on it.
 */
#include "common/cmd/corehost/internal/app/pathutil.h"

#include <algorithm>

#include "base/strings.h"
#include "common/cmd/corehost/internal/app/grouped.h"
#include "common/pkg/paths/filepath.h"

namespace norvak::corehost::app {
namespace {

bool sameElement(std::string_view a, std::string_view b, bool windows) {
  return windows ? base::EqualFold(a, b) : a == b;
}

// Windows rules apply when either path names a drive or share.
bool windowsRules(std::string_view a, std::string_view b) {
  return !paths::WindowsVolumeName(a).empty() || !paths::WindowsVolumeName(b).empty();
}

}  // namespace

base::Result<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string baseVol = paths::WindowsVolumeName(basePath);
  std::string targetVol = paths::WindowsVolumeName(targetPath);
  bool windows = windowsRules(basePath, targetPath);
  char sep = windows ? '\\' : '/';
  std::string b = windows ? paths::WindowsClean(basePath) : paths::Clean(basePath);
  std::string t = windows ? paths::WindowsClean(targetPath) : paths::Clean(targetPath);
  // Equal paths must leave here: in the loop below two used-up paths would match as empty elements
  // forever.
  if (sameElement(b, t, windows)) return std::string(".");
  b.erase(0, baseVol.size());
  t.erase(0, targetVol.size());
  // A base of "." adds no element, so the target a/b comes back as a/b without a climb.
  if (b == ".") b.clear();
  bool baseRooted = !b.empty() && b[0] == sep;
  bool targetRooted = !t.empty() && t[0] == sep;
  auto cannot = [&] {
    std::string msg = "Rel: can't make ";
    msg.append(targetPath).append(" relative to ").append(basePath);
    return base::Error::New(msg);
  };
  if (baseRooted != targetRooted || !sameElement(baseVol, targetVol, windows)) return cannot();
  // Step over the leading elements both share.
  size_t bl = b.size(), tl = t.size(), b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != sep) bi++;
    while (ti < tl && t[ti] != sep) ti++;
    if (!sameElement(std::string_view(t).substr(t0, ti - t0), std::string_view(b).substr(b0, bi - b0), windows)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // A leftover .. in base has no known name to come back down through: from ../x to a there is no
  // answer.
  if (std::string_view(b).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    std::string out = "..";
    // One .. already stands for the first leftover element and each separator adds one more:
    // /a/b/c to /a/d leaves b/c, giving ../../d.
    for (size_t i = b0; i < bl; i++) {
      if (b[i] == sep) out.append(1, sep).append("..");
    }
    if (t0 != tl) out.append(1, sep).append(t.substr(t0));
    return out;
  }
  return t.substr(t0);
}

bool isSubPath(std::string_view path, std::string_view base) {
  auto rel = relPath(base, path);
  if (!rel.ok()) return false;
  // Only a leading ".." element leaves base; a name such as "..cache" stays inside.
  if (*rel == "..") return false;
  return !base::HasPrefix(*rel, windowsRules(path, base) ? "..\\" : "../");
}

std::vector<std::string> getUniquePaths(const std::vector<Fileshare>& entries) {
  std::vector<std::string> all;
  all.reserve(entries.size());
  for (const auto& e : entries) all.emplace_back(base::Trim(e.Path, " "));
  std::vector<std::string> kept;
  for (size_t i = 0; i < all.size(); i++) {
    // Looks at kept and later entries only, so of equal folders the last one stays: C:\X before
    // c:/x leaves c:/x.
    auto covers = [&](const std::string& other) { return other == all[i] || isSubPath(all[i], other); };
    bool drop = std::any_of(kept.begin(), kept.end(), covers) ||
                std::any_of(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(), covers);
    if (!drop) kept.push_back(all[i]);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace norvak::corehost::app
