/*
 * Resolves VM paths through symbolic links, one element at a time. Both public resolvers share one
 * walk and differ only in the lookup handed to it: a search of the fixed tables, or readlink on
 * the running tree. A link's target goes back onto the stack of elements still to walk, so links
 * inside the target are met too.
 */
#include "osmason/pkg/common/vmpaths/vmlinks.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace norvak::osmason::common::vmpaths {

namespace {

// As the kernel does: a path that meets more links than this is not followed any further.
constexpr int kMaxLinks = 40;

constexpr auto kAll = [] {
  std::array<VMLink, std::size(kRunLinks) + std::size(kDevLinks) + std::size(kImageLinks)> all{};
  size_t n = 0;
  for (const auto& l : kRunLinks) all[n++] = l;
  for (const auto& l : kDevLinks) all[n++] = l;
  for (const auto& l : kImageLinks) all[n++] = l;
  return all;
}();

// The elements of a path, last first, onto the stack of what is still to walk.
void pushElements(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
}

std::string joined(const std::vector<std::string>& done) {
  std::string out;
  for (const auto& d : done) out += "/" + d;
  return out.empty() ? "/" : out;
}

}  // namespace

std::span<const VMLink> VMLinks() { return kAll; }

namespace {

// A link's target by where it lies; none when no link lies there.
using LinkAt = std::optional<std::string> (*)(const std::string& path);

// "/bin/../run" shows the order: "/bin" gives way to "usr/bin", whose elements are walked before
// the rest, ".." then drops "bin", and "run" lands at "/usr/run".
std::string resolveWith(std::string_view path, LinkAt linkAt) {
  std::vector<std::string> todo, done;
  pushElements(todo, path);
  int followed = 0;
  while (!todo.empty()) {
    std::string element = std::move(todo.back());
    todo.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(element));
    // Past the limit the lookup is skipped and the remaining elements are kept as written, which
    // ends the walk of a link that points to itself.
    auto target = followed < kMaxLinks ? linkAt(joined(done)) : std::nullopt;
    if (!target) continue;
    ++followed;
    done.pop_back();
    // A relative target continues from the link's own folder, which is what done holds once the
    // link's name is popped.
    if (target->starts_with('/')) done.clear();
    pushElements(todo, *target);
  }
  return joined(done);
}

std::optional<std::string> tableLink(const std::string& path) {
  for (const auto& l : kAll)
    if (l.path == path) return std::string(l.target);
  return std::nullopt;
}

std::optional<std::string> liveLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  // Fails for an ordinary file or folder as well as for a missing one, and the walk then keeps the
  // element. The count returned is the only mark of the target's end, since readlink writes no
  // terminator.
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

std::string ResolveVMPath(std::string_view path) { return resolveWith(path, tableLink); }

std::string ResolveLiveVMPath(std::string_view path) { return resolveWith(path, liveLink); }

}  // namespace norvak::osmason::common::vmpaths
