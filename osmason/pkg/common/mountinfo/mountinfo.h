// The kernel's mount table as the container-runtime client reads it in the VM, and whether
// this process runs in a user namespace of its own.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvak::osmason::common::mountinfo {

struct Info {
  int ID = 0, Parent = 0, Major = 0, Minor = 0;
  std::string Root, Mountpoint, Options, Optional, FSType, Source, VFSOptions;
};

// Answers (skip, stop) for a record: skip leaves it out, stop ends the reading after it.
using FilterFunc = std::function<std::pair<bool, bool>(const Info&)>;

// Every record of a mount table (the filter, when given, chooses); a malformed line fails
// the whole reading.
base::Result<std::vector<Info>> GetMountsFromReader(std::istream& in, const FilterFunc& filter = nullptr);
// The mount table of the calling thread's mount namespace.
base::Result<std::vector<Info>> parseMountTable(const FilterFunc& filter = nullptr);
// Undoes the kernel's octal escapes ("\040" for a blank).
base::Result<std::string> unescape(std::string_view path);

// True when this process runs in a user namespace other than the initial one (computed once).
bool RunningInUserNS();
// The same test on the text of a uid map.
bool UserNSFromUIDMap(std::string_view uid_map, bool readable);

}  // namespace norvak::osmason::common::mountinfo
