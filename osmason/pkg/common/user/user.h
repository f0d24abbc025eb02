// The group database of a Linux distribution, read from its file rather than through the C
// library, so that a program sees the distribution's own groups whatever its name service.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::osmason::common::user {

struct Group {
  std::string Name;
  std::string Pass;
  int Gid = 0;
  std::vector<std::string> List;  // members
};

// The first group of "/etc/group" named exactly name; "no matching entries in group file"
// when there is none.
base::Result<Group> LookupGroup(std::string_view name);
// "/etc/group", open for reading.
base::Result<std::unique_ptr<std::istream>> GetGroup();
// The groups of group-file text that filter accepts (all without one). Blank lines and lines
// starting with "#" are skipped; a group id that is no number is 0.
base::Result<std::vector<Group>> ParseGroupFilter(std::istream* r, const std::function<bool(const Group&)>& filter);

}  // namespace norvak::osmason::common::user
