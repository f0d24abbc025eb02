#include "common/pkg/volume/volume.h"

#include <algorithm>
#include <map>

namespace norvak::volume {

namespace {

// The text under which a directory is compared: the directory and one "/", so that "/a" is
// no prefix of "/ab". A directory that ends in "/" already ("/" itself) is its own key, or
// the root would hold nothing.
std::string Key(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + "/";
}

}  // namespace

base::Result<std::vector<std::string>> RemoveDirectoryOverlaps(std::vector<std::string> directories) {
  // Shorter first: a directory that holds another is always seen before it.
  std::stable_sort(directories.begin(), directories.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // Keys in byte order, each with the directory as it was given.
  std::map<std::string, std::string> kept;
  for (const auto& dir : directories) {
    std::string key = Key(dir);
    // A key that holds this one is empty or one of its prefixes that end in "/".
    bool inside = kept.contains("");
    for (size_t i = key.find('/'); !inside && i != std::string::npos; i = key.find('/', i + 1))
      inside = kept.contains(key.substr(0, i + 1));
    if (!inside) kept.emplace(std::move(key), dir);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& [_, dir] : kept) out.push_back(std::move(dir));
  return out;
}

}  // namespace norvak::volume
