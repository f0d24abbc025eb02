// What is mounted where, as the kernel's per-process mount table says. Every question reads the
// table anew: nothing is kept between calls.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::mountinfo {

// One line of the table. Fields keep the kernel's escapes ("\040" for a blank).
struct Entry {
  int ID = 0;
  int ParentID = 0;
  std::string StDev;  // "major:minor"
  std::string Root;
  std::string MountPoint;
  std::set<std::string> MountOptions;
  std::map<std::string, std::string> OptionalFields;
  std::string FileSystemType;
  std::string MountSource;
  std::map<std::string, std::string> SuperOptions;
  std::string Raw;
  // What was mounted on the same mount point before this one (hidden by it), if anything.
  std::shared_ptr<const Entry> Previous;
  int RowIndex = 0;  // the line's number, from 1
};

// The 9p mounts by their source, in the table's order.
using WSL9PMounts = std::map<std::string, std::vector<Entry>>;

// Mount point -> the topmost entry on it.
class Table : public std::map<std::string, Entry> {
 public:
  // Every entry, the hidden ones included, in the table's order.
  std::vector<Entry> flatten() const;
  // The 9p mounts other than WSL's own "tools".
  WSL9PMounts GetWSL9PMounts() const;
  // The entry of the mount point that holds the absolute path; nullptr when none does (a
  // relative path is held by none). The entry lives as long as the table.
  const Entry* FindMountPoint(std::string_view path) const;
};

// The table of this process ("/proc/self/mountinfo").
base::Result<Table> Read();
// The table of any text in the kernel's format. An empty line ends it; a line without a mount
// source or without the "-" separator fails it with "malformed intput".
base::Result<Table> parse(std::istream& in);

}  // namespace norvak::mountinfo
