/*
 * Reads groups from colon-separated text. LookupGroup opens the file through GetGroup, lets
 * ParseGroupFilter keep the entries with the wanted name and returns the first.
 */
#include "osmason/pkg/common/user/user.h"

#include <cerrno>
#include <charconv>
#include <fstream>

#include "base/strings.h"

namespace norvak::osmason::common::user {
namespace {

constexpr const char* kGroupFile = "/etc/group";

// "adm:x:4:ann,bob" gives Name "adm", Pass "x", Gid 4 and two members. Fields missing at the end
// keep their defaults.
Group parseLine(std::string_view line) {
  Group g;
  const auto parts = base::Split(line, ":");
  if (parts.size() > 0) g.Name = parts[0];
  if (parts.size() > 1) g.Pass = parts[1];
  if (parts.size() > 2) {
    std::string_view id = parts[2];
    // from_chars accepts no plus sign, so "+12" is read as 12 only because the sign is removed.
    if (!id.empty() && id[0] == '+') id.remove_prefix(1);
    int v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // Requires the whole field to be a number that fits an int: "12x" leaves Gid at 0.
    if (ec == std::errc() && end == id.data() + id.size()) g.Gid = v;
  }
  if (parts.size() > 3 && !parts[3].empty()) g.List = base::Split(parts[3], ",");
  return g;
}

}  // namespace

base::Result<std::unique_ptr<std::istream>> GetGroup() {
  auto in = std::make_unique<std::ifstream>(kGroupFile);
  if (!*in) return base::PathErrno("open", kGroupFile, errno);
  return std::unique_ptr<std::istream>(std::move(in));
}

base::Result<std::vector<Group>> ParseGroupFilter(std::istream* r, const std::function<bool(const Group&)>& filter) {
  if (!r) return base::Error::New("nil source for group-formatted data");
  std::vector<Group> out;
  std::string raw;
  while (std::getline(*r, raw)) {
    // line points into raw, so it is valid only until the next getline.
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    Group g = parseLine(line);
    if (!filter || filter(g)) out.push_back(std::move(g));
  }
  // Reaching the end of the text does not set bad(); a read error does.
  if (r->bad()) return base::Error::New("reading group-formatted data failed");
  return out;
}

base::Result<Group> LookupGroup(std::string_view name) {
  auto in = GetGroup();
  if (!in.ok()) return in.error();
  auto groups = ParseGroupFilter(in->get(), [name](const Group& g) { return g.Name == name; });
  if (!groups.ok()) return groups.error();
  if (groups->empty()) return base::Error::New("no matching entries in group file");
  return std::move(groups->front());
}

}  // namespace norvak::osmason::common::user
